/*
 * Exercises the planning half of an uninstall for three kinds of shared file: a hooks JSON, a
 * plugin catalog and a text file with fenced rules. Each planner returns a plan holding new
 * content, change and remove flags and warnings, and the tests read that plan without applying it.
 * The hook planner reads its files from disk, so its tests first write hooks.json and an ownership
 * record; the other two get their text as an argument. Ownership is decided per entry, and what
 * cannot be shown to be this install's stays.
 */
#include "adapters/codex/strips.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "adapters/codex/hooksdoc.h"
#include "base/json/json.h"
#include "support/testenv.h"

namespace zv::codex {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// Bad JSON records a failure that prints the text, then yields a default value so that the test
// runs on.
json::Value Parse(const std::string& text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

const char* kMine = R"({"type": "command", "command": "/h/a.sh"})";
const char* kTheirs = R"({"type": "command", "command": "/h/b.sh"})";

class HookStripTest : public ::testing::Test {
 protected:
  HookStripTest() : lifecycle_(dir_.Join("codex/guard")), hooks_(dir_.Join("hooks.json")) {}

  // This install claims kMine with the hash of claimed.
  void ClaimMine(const std::string& claimed, const std::string& dir) {
    // The key comes from kMine whatever is passed in; only the hash follows claimed. Passing other
    // JSON thus produces a claim whose key matches the entry in the file while its hash does not.
    const std::string key = CodexHookOwnershipKey("Stop", "", Parse(kMine));
    WriteFile(dir + "/codex-ownership.json",
              "{\"paths\": [], \"hook_ids\": [" + json::Quote(key) + "], \"hook_hashes\": {" +
                  json::Quote(key) + ": \"" + *CodexHookContentHash(Parse(claimed)) + "\"}}");
  }

  // Must stay declared above the two paths: members are built in declaration order, and both paths
  // are joined onto this folder.
  TempDir dir_;
  std::string lifecycle_, hooks_;
};

TEST_F(HookStripTest, OnlyThisInstallsUnchangedEntriesGo) {
  WriteFile(hooks_, std::string(R"({"hooks": {"Stop": [{"hooks": [)") + kMine + "]}]}}");
  ClaimMine(kMine, lifecycle_);
  // The last argument says whether the install created the file. With true and nothing left over,
  // the plan is to delete it.
  auto created = PlanCodexHookStrip(hooks_, lifecycle_, true);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_TRUE(created->Changed);
  EXPECT_TRUE(created->Remove);
  EXPECT_TRUE(created->ReleaseOrigin);
  // A file the user had first is emptied, not removed.
  auto users = PlanCodexHookStrip(hooks_, lifecycle_, false);
  ASSERT_TRUE(users.ok());
  EXPECT_FALSE(users->Remove);
  // The group, the Stop list and the hooks object all became empty, so each is dropped and only
  // the bare object remains.
  EXPECT_EQ(users->Content, "{}\n");

  // An edited entry, a foreign one and one a sibling also registered stay.
  WriteFile(hooks_, std::string(R"({"hooks": {"Stop": [{"x": 1, "hooks": [)") + kMine + "]}, {\"hooks\": [" +
                        kTheirs + "]}]}}");
  // The claimed hash covers a timeout of 9 that the entry in the file lacks, so key and hash
  // disagree and the entry counts as edited. The b.sh entry has no claim at all, which gives the
  // other warning.
  ClaimMine(R"({"type": "command", "command": "/h/a.sh", "timeout": 9})", lifecycle_);
  auto kept = PlanCodexHookStrip(hooks_, lifecycle_, true);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->Warnings,
            (std::vector<std::string>{
                "codex hooks: preserving modified hook (event=Stop command=\"/h/a.sh\")",
                "codex hooks: preserving unowned hook registration (event=Stop "
                "command=\"/h/b.sh\"); not claimed by any installed Zolvane kit"}));
  ClaimMine(kMine, lifecycle_);
  // The second record sits in codex/other, beside this install's codex/guard, and claims the same
  // entry. Only the lifecycle folder is passed in, so the planner has to look at its neighbours to
  // notice.
  ClaimMine(kMine, dir_.Join("codex/other"));
  auto shared = PlanCodexHookStrip(hooks_, lifecycle_, true);
  ASSERT_TRUE(shared.ok());
  EXPECT_FALSE(shared->ReleaseOrigin);
  // Nothing is taken out: the file stays as it is.
  EXPECT_FALSE(shared->Changed);

  // Removing the last entry of a group with a member of its own keeps the group.
  std::filesystem::remove_all(dir_.Join("codex/other"));
  // Only this install's claim is left now, so the entry may go. Its group also holds "x": 1, and
  // therefore stays with an empty hooks list.
  auto emptied = PlanCodexHookStrip(hooks_, lifecycle_, true);
  ASSERT_TRUE(emptied.ok());
  EXPECT_EQ(Parse(emptied->Content).Get("hooks")->Get("Stop")->as_array()[0].Get("hooks")->as_array().size(), 0u);
  EXPECT_EQ(emptied->Content.find("/h/a.sh"), std::string::npos);

  // A file in the user's own spacing with nothing of the kit's stays as the
  // user spaced it.
  WriteFile(hooks_, std::string(R"({"hooks":{"Stop":[{"hooks":[)") + kTheirs + "]}]}}");
  auto respaced = PlanCodexHookStrip(hooks_, lifecycle_, true);
  ASSERT_TRUE(respaced.ok());
  // Encoding the document again would alter these compact bytes, so Changed has to mean that an
  // entry was taken out, not that the output differs.
  EXPECT_FALSE(respaced->Changed);
  // Stays false although the install created the file, because the foreign entry is still in it.
  EXPECT_FALSE(respaced->Remove);
}

TEST(MarketplaceStrip, TakesOutOnlyThisInstallsEntry) {
  struct Case {
    const char* name;
    std::string catalog;
    bool removed, remove_file;
    std::string content_has;  // part of the new content
    std::string warning;      // part of the one warning
  };
  // The source is relative to the project root: under /p it resolves to /p/.zolvane/codex/guard,
  // the install folder passed below.
  const std::string mine = R"({"name": "zv-guard", "source": "./.zolvane/codex/guard"})";
  // The file goes only when the catalog has the name zolvane-local and no other member or plugin
  // is left; an owner member or another name keeps it. Entries match by resolved source, so
  // backslashes, a trailing separator and a NAME key still match, while the same plugin name with
  // source ./elsewhere stays and is warned about.
  const std::vector<Case> cases = {
      {"only ours", R"({"name": "zolvane-local", "plugins": [)" + mine + "]}", true, true, "", ""},
      {"a third member", R"({"name": "zolvane-local", "owner": {"n": 1}, "plugins": [)" + mine + "]}",
       true, false, "\"owner\"", ""},
      {"renamed catalog", R"({"name": "mine", "plugins": [)" + mine + "]}", true, false, "\"mine\"", ""},
      {"same source spelled otherwise and a foreign one",
       R"({"name": "zolvane-local", "plugins": [{"NAME": "zv-guard", "source": ".\\.zolvane\\codex\\guard\\"}, {"name": "zv-guard", "source": "./elsewhere"}]})",
       true, false, "./elsewhere", "points at \"./elsewhere\" instead of this install's"},
      {"plugins not a list", R"({"name": "zolvane-local", "plugins": {}})", false, false, "",
       "\"plugins\" is not an array"},
      {"repeated key", R"({"name": "a", "name": "b", "plugins": []})", false, false, "",
       "not a valid marketplace catalog"},
      {"trailing text", R"({"plugins": []} x)", false, false, "", "not a valid marketplace catalog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PlanMarketplaceEntryStrip(c.catalog, "/p", "/p/.zolvane/codex/guard", "guard");
    // Even a catalog that cannot be parsed gives an ok result; the trouble is reported as a
    // warning and nothing is removed.
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Removed, c.removed);
    EXPECT_EQ(got->RemoveFile, c.remove_file);
    if (!c.content_has.empty()) {
      EXPECT_NE(got->Content.find(c.content_has), std::string::npos) << got->Content;
    }
    if (c.removed && !c.remove_file) {
      // The leading dot matters: the catalog name zolvane-local may remain and does not match,
      // while any leftover source path would.
      EXPECT_EQ(got->Content.find(".zolvane"), std::string::npos);
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(got->Warnings.empty());
    } else {
      ASSERT_EQ(got->Warnings.size(), 1u);
      // rfind with position 0 can match only at the start, so this checks a prefix.
      EXPECT_EQ(got->Warnings[0].rfind("codex: /p/.agents/plugins/marketplace.json: ", 0), 0u);
      EXPECT_NE(got->Warnings[0].find(c.warning), std::string::npos) << got->Warnings[0];
    }
  }
  // An install folder outside the project root is an error, not a warning.
  EXPECT_FALSE(PlanMarketplaceEntryStrip("{}", "/p", "/q/guard", "guard").ok());
}

TEST(RulesStrip, RemovesEveryCompleteBlockOfTheKit) {
  const std::string block = "<!-- zv-managed-rules-guard-start -->\nrule\n<!-- zv-managed-rules-guard-end -->\n";
  struct Case {
    const char* name;
    std::string text;
    bool changed, remove;
    std::string content;
    bool warned;
  };
  // A marker counts only at the start of a line, or right after a byte order mark. Blank lines
  // around a block are kept when user text remains, so "mine", a blank, the block, a blank and
  // "after" leave two blanks in a row. If only blank lines remain, the file goes. A start without
  // an end is left in place with a warning, even when an earlier complete block was removed.
  const std::vector<Case> cases = {
      {"only the block", "\n" + block + "\n\n", true, true, "", false},
      {"user text around", "mine\n\n" + block + "\nafter\n", true, false, "mine\n\n\nafter\n", false},
      {"marker with text before", "x <!-- zv-managed-rules-guard-start -->\nrule\n<!-- zv-managed-rules-guard-end -->\n",
       false, false, "", false},
      {"two blocks", "a\n" + block + "b\n" + block, true, false, "a\nb\n", false},
      {"no end marker", "a\n<!-- zv-managed-rules-guard-start -->\nrule\n", false, false, "", true},
      {"complete then incomplete", block + "a\n<!-- zv-managed-rules-guard-start -->\n", true, false,
       "a\n<!-- zv-managed-rules-guard-start -->\n", true},
      {"byte order mark", "\xEF\xBB\xBF" + block + "keep\n", true, false, "\xEF\xBB\xBFkeep\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RulesStrip got = StripRulesBlock(c.text, "guard");
    EXPECT_EQ(got.Changed, c.changed);
    EXPECT_EQ(got.RemoveFile, c.remove);
    // An unchanged plan hands back the input text, so rows with changed false leave their content
    // field empty.
    EXPECT_EQ(got.Content, c.changed ? c.content : c.text);
    EXPECT_EQ(!got.Warning.empty(), c.warned);
  }
}

}  // namespace
}  // namespace zv::codex
