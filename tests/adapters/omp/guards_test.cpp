/*
 * Exercises the path guard, the content cleaner, the guarded lifecycle write and the observer
 * callbacks against real temporary folders. Paths built below a temp folder go through the guards,
 * and either the resulting path or the error words are compared. For the lifecycle write,
 * recording callbacks are hung on a context that is passed along, so both the order of calls and
 * the bytes on disk can be read back. An Error tests true when something failed, so ASSERT_FALSE
 * on one means success.
 */
#include "adapters/omp/guards.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "adapters/framework/sha.h"
#include "base/errors/error.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace zv::omp {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::TempDir;

TEST(OMPSafeDestination, Table) {
  TempDir dir;
  // The anchor is the folder directly above root, so a path can leave root and still lie below the
  // anchor.
  const std::string anchor = dir.path(), root = dir.Join(".omp");
  struct Case {
    const char* rel;
    std::string want;  // the destination, or the error
    bool ok;
  };
  // The last row goes into skills, back to root and then up to the anchor, so the error names the
  // cleaned path, anchor plus "/out.md". Backslashes count as separators and outer blanks are
  // trimmed.
  const std::vector<Case> cases = {
      {"skills/a/SKILL.md", root + "/skills/a/SKILL.md", true},
      {"skills\\a\\SKILL.md", root + "/skills/a/SKILL.md", true},
      {" rules/x.md ", root + "/rules/x.md", true},
      {"", "omp: invalid relative destination \"\"", false},
      {".", "omp: invalid relative destination \".\"", false},
      {"/etc/passwd", "omp: invalid relative destination \"/etc/passwd\"", false},
      {"skills/../../out.md",
       "omp: destination \"" + anchor + "/out.md\" escapes native root \"" + root + "\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    auto got = SafeDestination(anchor, root, c.rel);
    ASSERT_EQ(got.ok(), c.ok);
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want);
  }
  // The path that passed in the first row is refused once skills is a link out of root: the check
  // looks at the disk as well as at the text.
  fs::create_directories(dir.Join("elsewhere"));
  fs::create_directories(root);
  fs::create_directory_symlink(dir.Join("elsewhere"), root + "/skills");
  auto linked = SafeDestination(anchor, root, "skills/a/SKILL.md");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().Message().rfind(
                "omp: unsafe native destination \"" + root + "/skills/a/SKILL.md\": ", 0),
            0u)
      << linked.error().Message();
}

// The input literal is split before the b because b is a hex digit and would otherwise be read as
// part of the \x8B escape.
TEST(OMPNormalizeContent, TextIsCleanedBinaryIsNot) {
  // A decomposed é becomes one code point; a zero-width space and an
  // invalid byte go.
  EXPECT_EQ(NormalizeContent("e\xCC\x81 a\xE2\x80\x8B" "b\xFF"), "\xC3\xA9 ab");
  // A NUL at index 8000 still leaves the content text, while one at index 600 below makes it
  // binary, so the position of the NUL matters and not just its presence.
  std::string late(8000, 'a');
  late += '\0';
  late += "\xE2\x80\x8B";
  EXPECT_FALSE(LooksBinary(late));
  EXPECT_EQ(NormalizeContent(late).find("\xE2\x80\x8B"), std::string::npos);
  std::string early(600, '7');
  early += '\0';
  early += "\xE2\x80\x8B\xFF";
  EXPECT_TRUE(LooksBinary(early));
  // Binary content comes back byte for byte, including the zero-width space and the invalid byte
  // that text would lose.
  EXPECT_EQ(NormalizeContent(early), early);
  EXPECT_EQ(HashBytes("x"), framework::SHA256Hex("x"));
}

TEST(OMPLifecycleFiles, GuardedAndObserved) {
  TempDir dir;
  const std::string root = dir.Join("life");
  std::vector<std::string> seen;
  auto obs = WithMutationObserver(
      ctx::Context::Background(),
      [&](const std::string& p) {
        seen.push_back("before " + p);
        // An empty Error lets the write go on.
        return Error();
      },
      [&](const std::string& p, std::string_view data, uint32_t mode) {
        seen.push_back("after " + p + " " + std::string(data) + " " + std::to_string(mode));
        return Error();
      });
  ASSERT_FALSE(WriteLifecycleFile(obs, root, root + "/.zolvane/x.json", "{}", 0600));
  EXPECT_EQ(ReadFile(root + "/.zolvane/x.json"), "{}");
  // The mask drops the set-id and sticky bits, leaving the nine access bits to compare.
  EXPECT_EQ(fs::status(root + "/.zolvane/x.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The mode is printed in decimal: octal 0600 is 6 * 64 = 384.
  EXPECT_EQ(seen, (std::vector<std::string>{"before " + root + "/.zolvane/x.json",
                                            "after " + root + "/.zolvane/x.json {} 384"}));

  Error escape = WriteLifecycleFile(obs, root, dir.Join("x.json"), "{}", 0600);
  ASSERT_TRUE(escape);
  // The folder is checked first, so it is the one named.
  EXPECT_EQ(escape.Message(), "omp: lifecycle file \"" + dir.path() +
                                  "\" escapes metadata root \"" + root + "\"");

  // A refusing observer stops the write before anything lands.
  auto refusing = WithMutationObserver(
      ctx::Context::Background(), [](const std::string&) { return Error::New("no"); }, nullptr);
  Error refused = WriteLifecycleFile(refusing, root, root + "/y.json", "{}", 0600);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message(), "no");
  EXPECT_FALSE(zv::testing::PathExists(root + "/y.json"));

  // The path lies inside root as text, but its folder is a link leading out. The write must report
  // an error and also leave the link's target empty.
  fs::create_directories(dir.Join("elsewhere"));
  fs::create_directory_symlink(dir.Join("elsewhere"), root + "/linked");
  EXPECT_TRUE(WriteLifecycleFile(obs, root, root + "/linked/z.json", "{}", 0600));
  EXPECT_TRUE(fs::is_empty(dir.Join("elsewhere")));
}

TEST(OMPObservers, AbsentCallbacksAreSilent) {
  auto ctx = ctx::Context::Background();
  EXPECT_FALSE(BeforeMutation(ctx, "/a"));
  EXPECT_FALSE(AfterRemoval(ctx, "/a"));
  int writes = 0;
  auto obs = WithMutationObserver(ctx, nullptr, [&](const std::string&, std::string_view,
                                                    uint32_t) {
    ++writes;
    return Error();
  });
  // A removal must not reach the write callback: after one removal and one write the count is 1.
  EXPECT_FALSE(AfterRemoval(obs, "/a"));
  EXPECT_FALSE(AfterMutation(obs, "/a", "x", 0600));
  EXPECT_EQ(writes, 1);
  // A later observer hides an earlier one.
  std::vector<std::string> missing;
  auto m1 = WithMissingStaleObserver(ctx, [&](const std::string& p) { missing.push_back("1" + p); });
  auto m2 = WithMissingStaleObserver(m1, [&](const std::string& p) { missing.push_back("2" + p); });
  // The path arrives cleaned, "/a/b/../c" as "/a/c", and the "2" shows that just the later
  // callback ran.
  NoteMissingStale(m2, "/a/b/../c");
  EXPECT_EQ(missing, std::vector<std::string>{"2/a/c"});
}

}  // namespace
}  // namespace zv::omp
