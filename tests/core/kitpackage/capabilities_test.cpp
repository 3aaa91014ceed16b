/*
 * Tests the table that ties each runtime id to its required archive entries and its emitter. The
 * built table must pass its own validation and list the ids of the remote registry; lookups must
 * match exactly and callers must get copies. The validation rules are then run on small made-up
 * tables through ValidateCapabilityRows, which takes the rows and the registry ids as arguments.
 */
#include "core/kitpackage/capabilities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors/error.h"
#include "core/remote_registry/registry.h"

namespace zv::kitpackage {
namespace {

// An Error that converts to false means success. Comparing vectors makes the order of the ids
// count, not just the set.
TEST(RuntimeCapabilitiesTest, BuiltTableMatchesTheRegistry) {
  EXPECT_FALSE(ValidateRuntimeCapabilities());
  std::vector<std::string> ids;
  for (const RuntimeCapability& row : RuntimeCapabilities()) ids.push_back(row.ID);
  EXPECT_EQ(ids, remote_registry::SupportedRuntimes());
}

TEST(RuntimeCapabilitiesTest, LookupIsExact) {
  auto claude = RuntimeCapabilityFor("claude-code");
  ASSERT_TRUE(claude.ok());
  EXPECT_EQ(claude->RequiredArchiveEntries, std::vector<std::string>{".claude-plugin/plugin.json"});
  EXPECT_NE(claude->emit, nullptr);
  auto codex = RuntimeCapabilityFor("codex");
  ASSERT_TRUE(codex.ok());
  EXPECT_EQ(codex->RequiredArchiveEntries,
            (std::vector<std::string>{".codex/config.toml", ".codex-plugin/plugin.json"}));
  // No case folding and no trimming: a different case, a leading or trailing space and the empty
  // id all fail, and the message quotes the id as given.
  for (const char* bad : {"Claude-Code", " codex", "codex ", "portable", ""}) {
    auto r = RuntimeCapabilityFor(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "unsupported runtime \"" + std::string(bad) + "\"");
  }
}

// Edits to the returned rows must not reach later lookups. The index 2 needs a table of at least
// three rows.
TEST(RuntimeCapabilitiesTest, CopyDoesNotChangeTheTable) {
  auto copy = RuntimeCapabilities();
  copy[0].ID = "changed";
  copy[2].RequiredArchiveEntries.clear();
  EXPECT_TRUE(RuntimeCapabilityFor("claude-code").ok());
  EXPECT_EQ(RuntimeCapabilityFor("codex")->RequiredArchiveEntries.size(), 2u);
}

// A non-null emitter for made-up rows; the default Error it returns stands for success.
Error noop(const ctx::Context&, const std::string&, const std::string&, const std::string&,
           const PackageEmitRequest&, const PackageServices&) {
  return {};
}

// Expected texts show names in quoted, escaped form: a tab appears as \t and a backslash is
// doubled.
TEST(RuntimeCapabilitiesTest, ValidationRules) {
  const std::vector<std::string> reg = {"a", "b"};
  auto row = [](std::string id, std::vector<std::string> entries,
                packageRuntimeEmitter e = noop) { return RuntimeCapability{id, entries, e}; };
  struct Case {
    std::vector<RuntimeCapability> rows;
    std::vector<std::string> registry;
    std::string want;
  } cases[] = {
      {{row(" ", {"x"})}, reg, "package runtime capability id is required"},
      {{row("a", {"x"}), row("a", {"y"})}, reg, "duplicate package runtime capability \"a\""},
      {{row("a", {"x"}, nullptr)}, reg, "package runtime capability \"a\" has no emitter"},
      {{row("a", {})}, reg, "package runtime capability \"a\" has no archive requirements"},
      {{row("a", {"x/./y"})}, reg, "package runtime capability \"a\" has invalid archive requirement \"x/./y\""},
      {{row("a", {"x//y"})}, reg, "package runtime capability \"a\" has invalid archive requirement \"x//y\""},
      {{row("a", {"x/"})}, reg, "package runtime capability \"a\" has invalid archive requirement \"x/\""},
      {{row("a", {"x\\y"})}, reg, "package runtime capability \"a\" has invalid archive requirement \"x\\\\y\""},
      {{row("a", {"/x"})}, reg, "package runtime capability \"a\" has invalid archive requirement \"/x\""},
      {{row("a", {"../x"})}, reg, "package runtime capability \"a\" has invalid archive requirement \"../x\""},
      {{row("a", {"x/../y"})}, reg, "package runtime capability \"a\" has invalid archive requirement \"x/../y\""},
      {{row("a", {"."})}, reg, "package runtime capability \"a\" has invalid archive requirement \".\""},
      {{row("a", {"x\ty"})}, reg, "package runtime capability \"a\" has invalid archive requirement \"x\\ty\""},
      {{row("a", {"x", "x"})}, reg, "package runtime capability \"a\" repeats archive requirement \"x\""},
      {{row("a", {"x"}), row("b", {"x"})}, {"a", "b", "a"}, "remote registry repeats runtime capability \"a\""},
      {{row("a", {"x"})}, reg,
       "package and remote-registry runtime capabilities differ (missing=[b] unexpected=[])"},
      {{row("a", {"x"}), row("b", {"x"}), row("c", {"x"})}, reg,
       "package and remote-registry runtime capabilities differ (missing=[] unexpected=[c])"},
  };
  // Several rows break two rules, which fixes the order of the checks. The table with only "a" and
  // the entry "x/./y" also lacks "b", yet the entry is what gets reported; the missing id shows up
  // only once the rows themselves are in order.
  for (const Case& c : cases) EXPECT_EQ(ValidateCapabilityRows(c.rows, c.registry).Message(), c.want);
  EXPECT_FALSE(ValidateCapabilityRows({row("a", {"x/y"}), row("b", {"z"})}, reg));
}

}  // namespace
}  // namespace zv::kitpackage
