/*
 * Pins down which archive entry paths ValidateArchiveEntryPath accepts, the cleaned form it
 * returns, and the exact message for each path it refuses.
 */
#include "core/remote_registry/entrypath.h"

#include <gtest/gtest.h>

#include "core/remote_registry/registry.h"

namespace zv::remote_registry {
namespace {

TEST(ArchiveEntryPath, AcceptsAndCleans) {
  EXPECT_EQ(ValidateArchiveEntryPath("skills/a/SKILL.md").value(), "skills/a/SKILL.md");
  EXPECT_EQ(ValidateArchiveEntryPath("a//b/./c").value(), "a/b/c");
  // Going up is allowed while the path stays inside the root: "a/../b" cleans to "b", but
  // "a/../.." is refused below.
  EXPECT_EQ(ValidateArchiveEntryPath("a/../b").value(), "b");
  // Near misses of Windows device names must pass, since com0, lpt10 and console are not reserved.
  EXPECT_EQ(ValidateArchiveEntryPath("com0/lpt10/console.txt").value(), "com0/lpt10/console.txt");
  // 512 bytes is the longest path accepted; 513 is refused below.
  EXPECT_TRUE(ValidateArchiveEntryPath(std::string(512, 'a')).ok());
}

TEST(ArchiveEntryPath, Refusals) {
  struct Case {
    std::string path;
    std::string want;
  };
  // Device names match in any case and with an extension, so "nul.txt" is refused like "CON".
  // Messages quote the path with escapes, which keeps control characters out of the text.
  const Case cases[] = {
      {"", "empty entry path"},
      {" \t", "empty entry path"},
      {std::string(513, 'a'), "entry path too long"},
      {"a\\b", "backslash in entry path \"a\\\\b\""},
      {"C:/x", "colon in entry path \"C:/x\""},
      {"a\x01", "control char in entry path \"a\\x01\""},
      {"a\x7f", "control char in entry path \"a\\x7f\""},
      {".", "path escape entry \".\""},
      {"/etc/x", "path escape entry \"/etc/x\""},
      {"../x", "path escape entry \"../x\""},
      {"a/../..", "path escape entry \"a/../..\""},
      {"a/b.", "Windows-unsafe path segment \"b.\""},
      {"a /b", "Windows-unsafe path segment \"a \""},
      {"CON", "Windows reserved path segment \"CON\""},
      {"x/nul.txt", "Windows reserved path segment \"nul.txt\""},
      {"Lpt1", "Windows reserved path segment \"Lpt1\""},
      {"conout$", "Windows reserved path segment \"conout$\""},
  };
  for (const Case& c : cases) {
    Result<std::string> r = ValidateArchiveEntryPath(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_TRUE(errors::Is(r.error(), ErrUnsafeArchive())) << c.path;
    EXPECT_EQ(r.error().Message(), "unsafe kit package archive: " + c.want) << c.path;
  }
}

}  // namespace
}  // namespace zv::remote_registry
