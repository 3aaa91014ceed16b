#include "adapters/codex/hookrelocate.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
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

CodexDesiredHookRegistration Desired(const std::string& event, const json::Value& entry,
                                     const std::string& matcher = "") {
  return {event, matcher, entry, CodexHookOwnershipKey(event, matcher, entry),
          *CodexHookContentHash(entry)};
}

std::string Member(const json::Value& e, const char* key) {
  const json::Value* v = e.Get(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// A registration as the emitter writes a script's command.
json::Value Node(const std::string& path) { return Entry("node '" + path + "'"); }

// The entries of one of an event's groups, encoded, in order.
std::vector<std::string> Encoded(const json::Value& doc, const std::string& event, size_t group) {
  std::vector<std::string> out;
  for (const json::Value& e :
       doc.Get("hooks")->Get(event)->as_array()[group].Get("hooks")->as_array())
    out.push_back(json::Encode(e));
  return out;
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
  claims.Hooks.Hashed[CodexHookOwnershipKey("Stop", "", copy)].insert(*CodexHookContentHash(copy));
  const std::string before = json::Encode(kept);
  auto none = RelocateCodexProjectHookEntries(&kept, root, "", {Desired("Stop", want)}, claims);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(json::Encode(kept), before);
}

// The desired entry finds its project at run time; what an earlier release
// wrote with this project's path, or a moved copy's path, gives way to it.
TEST(CodexHookRelocation, PortableEntriesReplaceAbsoluteSpellings) {
  const std::string root = "/new/p/.codex";
  const json::Value want = Entry(
      PortableProjectHookCommand("node '/new/p/.codex/hooks/a.cjs'", "/new/p"),
      "node /new/p/.codex/hooks/a.cjs");
  ASSERT_NE(Member(want, "command"), "node '/new/p/.codex/hooks/a.cjs'");
  EXPECT_TRUE(IsRelocatedCodexHookCopy(
      Entry("node '/new/p/.codex/hooks/a.cjs'", "node /new/p/.codex/hooks/a.cjs"), want, root, ""));
  EXPECT_TRUE(IsRelocatedCodexHookCopy(
      Entry("node '/old/p/.codex/hooks/a.cjs'", "node /old/p/.codex/hooks/a.cjs"), want, root, ""));
  // The portable entry a copied project brings, with its old Windows line.
  EXPECT_TRUE(IsRelocatedCodexHookCopy(Entry(Member(want, "command"), "node /old/p/.codex/hooks/a.cjs"),
                                       want, root, ""));
  EXPECT_FALSE(IsRelocatedCodexHookCopy(want, want, root, ""));

  json::Value doc = Parse(R"({"hooks": {"Stop": [{"hooks": [
      {"type": "command", "command": "user"},
      {"type": "command", "command": "node '/new/p/.codex/hooks/a.cjs'", "commandWindows": "node /new/p/.codex/hooks/a.cjs"},
      {"type": "command", "command": "node '/old/p/.codex/hooks/a.cjs'", "commandWindows": "node /old/p/.codex/hooks/a.cjs"}]}]}})");
  auto placed = RelocateCodexProjectHookEntries(&doc, root, "", {Desired("Stop", want)}, {});
  ASSERT_TRUE(placed.ok());
  EXPECT_EQ(placed->size(), 1u);
  EXPECT_EQ(Encoded(doc, "Stop", 0),
            (std::vector<std::string>{R"({"type":"command","command":"user"})", json::Encode(want)}));
}

TEST(CodexHookRelocation, EachRegistrationIsRelocatedOnlyInItsOwnEventAndMatcher) {
  const std::string root = "/new/p/.codex";
  const json::Value a = Node("/new/p/.codex/hooks/a.cjs"), b = Node("/new/p/.codex/hooks/b.cjs"),
                    c = Node("/new/p/.codex/hooks/c.cjs");
  const json::Value a_old = Node("/old/p/.codex/hooks/a.cjs"),
                    b_old = Node("/old/p/.codex/hooks/b.cjs"),
                    b_older = Node("/older/p/.codex/hooks/b.cjs"),
                    c_old = Node("/old/p/.codex/hooks/c.cjs");
  const json::Value user = Entry("make lint");
  // a's stale copy stands under the same command in another matcher and
  // another event too, and a is already registered under the other
  // matcher; b has two stale copies; c stands in a later group of the same
  // matcher beside its stale copy.
  json::Array stop{json::Value(json::Object{{"hooks", json::Array{user, a_old, b_old, b_older}}}),
                   json::Value(json::Object{{"matcher", "Bash"}, {"hooks", json::Array{a_old, a}}}),
                   json::Value(json::Object{{"hooks", json::Array{c, c_old}}})};
  json::Array pre{json::Value(json::Object{{"hooks", json::Array{a_old}}})};
  json::Value doc(json::Object{{"hooks", json::Object{{"Stop", stop}, {"PreToolUse", pre}}}});
  const std::vector<CodexDesiredHookRegistration> desired = {
      Desired("Stop", a), Desired("Stop", b), Desired("Stop", c), Desired("Stop", a)};
  auto placed = RelocateCodexProjectHookEntries(&doc, root, "", desired, {});
  ASSERT_TRUE(placed.ok()) << placed.error().Message();

  EXPECT_EQ(*placed, (std::map<std::string, std::string>{
                         {desired[0].Key, desired[0].Hash}, {desired[1].Key, desired[1].Hash}}));
  EXPECT_EQ(Encoded(doc, "Stop", 0),
            (std::vector<std::string>{json::Encode(user), json::Encode(a), json::Encode(b)}));
  EXPECT_EQ(Encoded(doc, "Stop", 1),
            (std::vector<std::string>{json::Encode(a_old), json::Encode(a)}));
  EXPECT_EQ(Encoded(doc, "Stop", 2), (std::vector<std::string>{json::Encode(c)}));
  EXPECT_EQ(Encoded(doc, "PreToolUse", 0), (std::vector<std::string>{json::Encode(a_old)}));

  // A tail that follows the root's name straight on ends a copy in
  // another last element than the registration's: it is still found.
  const json::Value odd = Node("/new/p/.codexa.cjs");
  const json::Value odd_old = Node("/old/p/.codex/a.cjs");
  ASSERT_TRUE(IsRelocatedCodexHookCopy(odd_old, odd, root, ""));
  json::Value odd_doc(json::Object{
      {"hooks", json::Object{{"Stop", json::Array{json::Value(
                                          json::Object{{"hooks", json::Array{user, odd_old}}})}}}}});
  auto odd_placed = RelocateCodexProjectHookEntries(&odd_doc, root, "", {Desired("Stop", odd)}, {});
  ASSERT_TRUE(odd_placed.ok()) << odd_placed.error().Message();
  EXPECT_EQ(odd_placed->size(), 1u);
  EXPECT_EQ(Encoded(odd_doc, "Stop", 0),
            (std::vector<std::string>{json::Encode(user), json::Encode(odd)}));
}

TEST(CodexHookRelocation, ACopiedProjectHoldsEachRegistrationOnce) {
  // A kit's many registrations under two events and two matchers, as an
  // install at /old/p wrote them, with the user's own entries among them.
  const std::vector<std::pair<std::string, std::string>> slots = {
      {"Stop", ""}, {"PreToolUse", "Bash"}, {"PreToolUse", "Read"}};
  std::vector<CodexDesiredHookRegistration> desired;
  json::Object events;
  for (const auto& [event, matcher] : slots) {
    json::Array list{Entry("make " + matcher)};
    for (int i = 0; i < 40; ++i) {
      const std::string name = "/.codex/hooks/" + event + matcher + std::to_string(i) + ".cjs";
      list.push_back(Node("/old/p" + name));
      desired.push_back(Desired(event, Node("/new/p" + name), matcher));
    }
    json::Object group{{"hooks", std::move(list)}};
    if (!matcher.empty()) group.Set("matcher", matcher);
    json::Value* groups = events.Find(event);
    if (!groups) {
      events.Set(event, json::Array{});
      groups = events.Find(event);
    }
    groups->as_array().push_back(json::Value(std::move(group)));
  }
  json::Value doc(json::Object{{"hooks", std::move(events)}});
  auto placed = RelocateCodexProjectHookEntries(&doc, "/new/p/.codex", "", desired, {});
  ASSERT_TRUE(placed.ok()) << placed.error().Message();
  EXPECT_EQ(placed->size(), desired.size());

  const std::string text = json::Encode(doc);
  EXPECT_EQ(text.find("/old/p"), std::string::npos);
  for (const CodexDesiredHookRegistration& d : desired) {
    SCOPED_TRACE(d.Key);
    int seen = 0;
    for (const json::Value& g : doc.Get("hooks")->Get(d.Event)->as_array())
      for (const json::Value& e : g.Get("hooks")->as_array())
        if (GroupMatcher(g) == d.Matcher && json::Encode(e) == json::Encode(d.Entry)) ++seen;
    EXPECT_EQ(seen, 1);
  }
  for (const auto& [event, matcher] : slots)
    EXPECT_NE(text.find(json::Encode(Entry("make " + matcher))), std::string::npos);

  // Installed again where it now stands, nothing moves.
  auto again = RelocateCodexProjectHookEntries(&doc, "/new/p/.codex", "", desired, {});
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(json::Encode(doc), text);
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
  claims.Hooks.Bare.insert(CodexHookOwnershipKey("Stop", "", *first));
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

TEST(CodexHookLegacyDuplicates, SpellingsAreTakenOnlyUnderTheirOwnEventAndMatcher) {
  const std::string root = "/home/u/.codex";
  const json::Value a = Node("/home/u/.codex/hooks/a.cjs"), b = Node("/home/u/.codex/hooks/b.cjs");
  // Spellings of a and b in several groups of their matcher (one emptied
  // group goes, one with more than its registrations stays), the same
  // spellings under another matcher and another event, a Windows-only
  // spelling, and a user's entry.
  json::Value doc = Parse(R"({"hooks": {"Stop": [
      {"hooks": [{"type": "command", "command": "node /HOME/U/.codex/hooks/A.cjs"},
                 {"type": "command", "command": "make lint"},
                 {"type": "command", "command": "node /home/u/.codex/hooks/b.cjs"}]},
      {"matcher": "Bash", "hooks": [{"type": "command", "command": "node /home/u/.codex/hooks/a.cjs"}]},
      {"hooks": [{"type": "command", "command": "node \"/home/u/.codex/hooks/B.cjs\""},
                 {"type": "command", "commandWindows": "node \\home\\u\\.codex\\hooks\\b.cjs"}]},
      {"hooks": [{"type": "command", "command": "node /home/u/.codex/hooks/a.cjs"}], "note": 1}],
    "PreToolUse": [{"hooks": [{"type": "command", "command": "node /home/u/.codex/hooks/a.cjs"}]}]}})");
  auto removed = RemoveLegacyCodexHookDuplicates(&doc, root, {Desired("Stop", a), Desired("Stop", b)},
                                                 {}, {});
  EXPECT_EQ(removed, (std::vector<std::string>{
                         "event=Stop command=\"node /HOME/U/.codex/hooks/A.cjs\"",
                         "event=Stop command=\"node /home/u/.codex/hooks/a.cjs\"",
                         "event=Stop command=\"node /home/u/.codex/hooks/b.cjs\"",
                         "event=Stop command=\"node \\\"/home/u/.codex/hooks/B.cjs\\\"\"",
                         "event=Stop command=\"\""}));
  EXPECT_EQ(json::Encode(doc), json::Encode(Parse(R"({"hooks": {"Stop": [
      {"hooks": [{"type": "command", "command": "make lint"}]},
      {"matcher": "Bash", "hooks": [{"type": "command", "command": "node /home/u/.codex/hooks/a.cjs"}]},
      {"hooks": [], "note": 1}],
    "PreToolUse": [{"hooks": [{"type": "command", "command": "node /home/u/.codex/hooks/a.cjs"}]}]}})")));
}

}  // namespace
}  // namespace zv::codex
