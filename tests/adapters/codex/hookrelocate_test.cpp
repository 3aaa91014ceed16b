#include "adapters/codex/hookrelocate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/codex/hookcommand.h"
#include "base/json/json.h"

namespace zv::codex {
namespace {

json::Value Parse(const std::string& text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

json::Value Entry(const std::string& command, const std::string& windows = "",
                  const std::string& extra = "") {
  std::string s = "{\"type\": \"command\", \"command\": " + json::Quote(command);
  if (!windows.empty()) s += ", \"commandWindows\": " + json::Quote(windows);
  return Parse(s + extra + "}");
}

CodexDesiredHookRegistration Desired(const std::string& event, const json::Value& entry) {
  return {event, "", entry, CodexHookOwnershipKey(event, "", entry),
          *CodexHookContentHash(entry)};
}

TEST(CodexHookCommandSplit, ReadsBackWhatTheQuotingWrote) {
  std::vector<std::string> t;
  ASSERT_TRUE(SplitPOSIXHookCommand("node '/p/it'\\''s/a.cjs' x  ''", &t));
  EXPECT_EQ(t, (std::vector<std::string>{"node", "/p/it's/a.cjs", "x", ""}));
  EXPECT_FALSE(SplitPOSIXHookCommand("node '/p/a.cjs", &t));
  ASSERT_TRUE(SplitWindowsHookCommand("node \"C:\\p q\\a.cjs\" \"x\\\\\"y", &t));
  EXPECT_EQ(t, (std::vector<std::string>{"node", "C:\\p q\\a.cjs", "x\\", "y"}));
  EXPECT_FALSE(SplitWindowsHookCommand("node \"C:\\p", &t));
}

TEST(CodexHookRelocation, OnlyCopiesRootedAtAnotherCodexFolderAreMoved) {
  const std::string root = "/new/p/.codex";
  // As the emitter writes them on this platform: the Windows line names
  // the same path, unquoted.
  const json::Value want =
      Entry("node '/new/p/.codex/hooks/a.cjs'", "node /new/p/.codex/hooks/a.cjs");
  struct Case {
    const char* name;
    json::Value entry;
    bool copy;
  };
  const std::vector<Case> cases = {
      {"moved project",
       Entry("node '/old/p/.codex/hooks/a.cjs'", "node /old/p/.codex/hooks/a.cjs"), true},
      {"moved project, Windows line in backslashes",
       Entry("node '/old/p/.codex/hooks/a.cjs'", "node \\old\\p\\.codex\\hooks\\a.cjs"), true},
      {"roots disagree",
       Entry("node '/old/p/.codex/hooks/a.cjs'", "node /third/.codex/hooks/a.cjs"), false},
      {"same root", want, false},
      {"user's Codex home",
       Entry("node '/home/u/.codex/hooks/a.cjs'", "node /home/u/.codex/hooks/a.cjs"), false},
      {"other timeout",
       Entry("node '/old/p/.codex/hooks/a.cjs'", "node /old/p/.codex/hooks/a.cjs",
             ", \"timeout\": 5"),
       false},
      {"not a .codex folder",
       Entry("node '/old/p/.Codex/hooks/a.cjs'", "node /old/p/.Codex/hooks/a.cjs"), false},
      {"no Windows line", Entry("node '/old/p/.codex/hooks/a.cjs'"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsRelocatedCodexHookCopy(c.entry, want, root, "/home/u/.codex"), c.copy);
  }
}

TEST(CodexHookRelocation, StaleCopiesGiveWayToOneDesiredEntry) {
  const std::string root = "/new/p/.codex";
  const json::Value want = Entry("node '/new/p/.codex/hooks/a.cjs'");
  json::Value doc = Parse(R"({"hooks": {"Stop": [{"hooks": [
      {"type": "command", "command": "user"},
      {"type": "command", "command": "node '/old/p/.codex/hooks/a.cjs'"},
      {"type": "command", "command": "node '/older/p/.codex/hooks/a.cjs'"}]}]}})");
  auto placed = RelocateCodexProjectHookEntries(&doc, root, "", {Desired("Stop", want)}, {});
  ASSERT_TRUE(placed.ok());
  EXPECT_EQ(placed->size(), 1u);
  EXPECT_EQ(placed->at(CodexHookOwnershipKey("Stop", "", want)), *CodexHookContentHash(want));
  EXPECT_EQ(json::Encode(doc), json::Encode(Parse(R"({"hooks": {"Stop": [{"hooks": [
      {"type": "command", "command": "user"},
      {"type": "command", "command": "node '/new/p/.codex/hooks/a.cjs'"}]}]}})")));

  // A copy a sibling kit claims stays where it is.
  json::Value kept = Parse(R"({"hooks": {"Stop": [{"hooks": [
      {"type": "command", "command": "node '/old/p/.codex/hooks/a.cjs'"}]}]}})");
  const json::Value copy = Entry("node '/old/p/.codex/hooks/a.cjs'");
  CodexSiblingClaims claims;
  claims.HookHashes[CodexHookOwnershipKey("Stop", "", copy)].insert(*CodexHookContentHash(copy));
  const std::string before = json::Encode(kept);
  auto none = RelocateCodexProjectHookEntries(&kept, root, "", {Desired("Stop", want)}, claims);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(json::Encode(kept), before);
}

TEST(CodexHookLegacyDuplicates, OtherSpellingsOfTheKitsScriptGoUnlessClaimed) {
  const std::string root = "/home/u/.codex";
  const json::Value want = Entry("node '/home/u/.codex/hooks/a.cjs'");
  const std::string legacy_text = R"({"hooks": {"Stop": [
      {"hooks": [{"type": "command", "command": "node \"\\HOME\\U\\.codex\\hooks\\A.cjs\""}]},
      {"hooks": [{"type": "command", "command": "node /home/u/.codex/hooks/b.cjs"}], "note": 1}]}})";
  json::Value doc = Parse(legacy_text);
  // Backslashes and letter case are not a different script on Windows.
  auto removed = RemoveLegacyCodexHookDuplicates(&doc, root, {Desired("Stop", want)}, {}, {});
  EXPECT_EQ(removed.size(), 1u);
  EXPECT_EQ(json::Encode(doc), json::Encode(Parse(R"({"hooks": {"Stop": [
      {"hooks": [{"type": "command", "command": "node /home/u/.codex/hooks/b.cjs"}], "note": 1}]}})")));

  // A sibling install listing the spelling keeps it.
  json::Value claimed = Parse(legacy_text);
  const json::Value* first = &claimed.Get("hooks")->Get("Stop")->as_array()[0].Get("hooks")->as_array()[0];
  CodexSiblingClaims claims;
  claims.UnhashedHooks.insert(CodexHookOwnershipKey("Stop", "", *first));
  EXPECT_TRUE(RemoveLegacyCodexHookDuplicates(&claimed, root, {Desired("Stop", want)}, {}, claims)
                  .empty());
}


TEST(CodexHookLegacyDuplicates, EachRegistrationTakesOnlyItsOwnUnownedSpellings) {
  const std::string root = "/home/u/.codex";
  const json::Value a = Entry("node '/home/u/.codex/hooks/a.cjs'");
  const json::Value b = Entry("node '/home/u/.codex/hooks/b.cjs'");
  // The document holds both registrations as written, a legacy spelling of
  // each, a spelling of b this install's record owns, and a user's entry.
  json::Value doc = Parse(R"({"hooks": {"Stop": [
      {"hooks": [{"type": "command", "command": "node '/home/u/.codex/hooks/a.cjs'"},
                 {"type": "command", "command": "node '/home/u/.codex/hooks/b.cjs'"},
                 {"type": "command", "command": "node /HOME/U/.codex/hooks/A.cjs"},
                 {"type": "command", "command": "node \"/home/u/.codex/hooks/b.cjs\"", "timeout": 5},
                 {"type": "command", "command": "node /home/u/.codex/hooks/B.CJS", "timeout": 7},
                 {"type": "command", "command": "node /home/u/tools/a.cjs"}]}]}})");
  const json::Value& owned_b = doc.Get("hooks")->Get("Stop")->as_array()[0].Get("hooks")->as_array()[4];
  CodexOwnershipIndex index;
  index.HookIDs.push_back(CodexHookOwnershipKey("Stop", "", owned_b));
  auto removed = RemoveLegacyCodexHookDuplicates(&doc, root, {Desired("Stop", a), Desired("Stop", b)},
                                                 index, {});
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_EQ(json::Encode(doc), json::Encode(Parse(R"({"hooks": {"Stop": [
      {"hooks": [{"type": "command", "command": "node '/home/u/.codex/hooks/a.cjs'"},
                 {"type": "command", "command": "node '/home/u/.codex/hooks/b.cjs'"},
                 {"type": "command", "command": "node /home/u/.codex/hooks/B.CJS", "timeout": 7},
                 {"type": "command", "command": "node /home/u/tools/a.cjs"}]}]}})")));
}

}  // namespace
}  // namespace zv::codex
