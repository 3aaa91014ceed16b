/*
 * Turns kit hook manifests into Cursor's hooks.json form and merges them with whatever a project
 * already holds. The first tests call the translation functions directly for event names,
 * matchers, commands and keys. The fixture tests emit a whole kit, then read back hooks.json, the
 * copied scripts and the ownership index. Several of them emit, change the kit, the exports or the
 * stored file, and emit again, because what a later pass may replace or remove depends on the
 * hook_ids and hook_hashes recorded by the earlier one.
 */
#include "adapters/cursor/hooks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "adapters/cursor/emission.h"
#include "emitter_fixture.h"

namespace zv::cursor {
namespace {

using testfixture::Contains;
using testfixture::CursorProject;
using testfixture::Entry;
using testfixture::List;

// Bad text marks the test as failed but does not stop it: the caller carries on with a default
// value, since a fatal assertion cannot be used in a function that returns something.
json::Value Parse(const std::string& text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

TEST(CursorHookTranslation, EventNames) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // A name comes back for a kit event with a Cursor counterpart, for the alias onCursorStop, and
  // for a native name such as afterFileEdit, which passes unchanged. The rest give nullopt, which
  // the merge reports as a skipped event.
  std::vector<Case> cases = {
      {"PreToolUse", "preToolUse"},
      {"UserPromptSubmit", "beforeSubmitPrompt"},
      {"Stop", "stop"},
      {"Notification", std::nullopt},
      {"onCursorStop", "stop"},
      {"afterFileEdit", "afterFileEdit"},
      {"Unknown", std::nullopt},
      {"_x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CursorHookEvent(c.in), c.out) << c.in;
}

TEST(CursorHookTranslation, Matchers) {
  struct Case {
    json::Value in;
    std::optional<std::string> out;
  };
  std::vector<Case> cases = {
      {json::Value("Bash|Bash|Edit"), "Shell|Write"},
      {json::Value("Bash|Edit|MultiEdit"), "Shell|Write"},
      {json::Value("WebFetch"), std::nullopt},
      {json::Value(" * "), std::nullopt},
      {json::Value(""), std::nullopt},
      {json::Value(3), std::nullopt},
      {json::Value("Agent | TodoWrite | Read"), "Task|Read"},
      {json::Value("MCP:|MCP:fs|mcp:x"), "MCP:fs"},
  };
  for (const Case& c : cases) EXPECT_EQ(NativeHookMatcher(c.in), c.out) << json::Compact(c.in);
}

TEST(CursorHookTranslation, CommandsAndArguments) {
  struct Case {
    const char* name;
    std::string in;
    bool global;
    std::string out;
  };
  // Arguments are folded into the command, each in double quotes with inner quotes escaped, and
  // args then disappears. The plugin root is replaced only in front of hooks/, by ".cursor/" for a
  // project and "./" for the global root, so /bin/x keeps its variable. Without a command the list
  // stays a list, but its non-string 3 is dropped.
  std::vector<Case> cases = {
      {"project hooks folder, quoted arguments",
       R"({"command":"${CLAUDE_PLUGIN_ROOT}/hooks/run.sh","args":["a","say \"hi\""],"timeout":5})",
       false, R"({"command":".cursor/hooks/run.sh \"a\" \"say \\\"hi\\\"\"","timeout":5})"},
      {"global root", R"({"command":"${CLAUDE_PLUGIN_ROOT}/hooks/run.sh"})", true,
       R"({"command":"./hooks/run.sh"})"},
      {"bare variable form", R"({"command":"node $CLAUDE_PLUGIN_ROOT/hooks/x.js"})", false,
       R"({"command":"node .cursor/hooks/x.js"})"},
      {"plugin root outside hooks stays",
       R"({"command":"${CLAUDE_PLUGIN_ROOT}/bin/x","matcher":"*"})", false,
       R"({"command":"${CLAUDE_PLUGIN_ROOT}/bin/x"})"},
      {"arguments without a command stay",
       R"({"args":["${CLAUDE_PLUGIN_ROOT}/hooks/a",3]})", false,
       R"({"args":[".cursor/hooks/a"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are printed with sorted members, so the order in which the rewrite sets them does
    // not matter.
    EXPECT_EQ(CompactSorted(RewriteHookEntryPaths(Parse(c.in), c.global)),
              CompactSorted(Parse(c.out)));
  }
}

TEST(CursorHookTranslation, GroupsFlattenWithTheirMatcher) {
  std::vector<std::string> warnings;
  json::Value groups = Parse(R"([
    {"matcher":"Bash","hooks":[{"type":"command","command":"a"},{"type":"prompt","prompt":"p"}]},
    {"command":"flat","matcher":"Edit"},
    {"matcher":"Read","hooks":"nope"},
    7
  ])");
  // The group's matcher is copied onto its nested command, so "a" gets Shell, and the flat entry
  // has its own matcher translated to Write. The prompt hook is skipped with a warning, while the
  // "nope" group and the bare 7 add just one more warning between them.
  std::vector<json::Value> flat = FlattenDesiredHookEntries(groups, false, &warnings);
  ASSERT_EQ(flat.size(), 2u);
  EXPECT_EQ(CompactSorted(flat[0]), R"({"command":"a","matcher":"Shell","type":"command"})");
  EXPECT_EQ(CompactSorted(flat[1]), R"({"command":"flat","matcher":"Write"})");
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "cursor: unsupported nested hook type \"prompt\"; skipped",
                          "cursor: skipped malformed nested hook group"}));
}

TEST(CursorHookTranslation, KeysIgnoreMatcherButNotEvent) {
  json::Value a = Parse(R"({"command":"x","args":["<1>"],"matcher":"Shell"})");
  json::Value b = Parse(R"({"command":"x","args":["<1>"]})");
  // The command key covers command and args but not the matcher, whereas HookHash below covers the
  // matcher too. Together they let the merge recognise an entry as the same hook and still notice
  // that it was edited.
  EXPECT_EQ(HookCommandKey(a), HookCommandKey(b));
  EXPECT_EQ(HookCommandKey(a), R"(v2:["x",["\u003c1\u003e"]])");
  EXPECT_EQ(HookOwnershipKey("stop", b), R"(v2:["stop","x",["\u003c1\u003e"]])");
  EXPECT_NE(HookHash(a), HookHash(b));
  // The form HookOwnershipKey gives comes first, followed by the pipe-joined spellings with and
  // without the event, then the alias onCursorStop. The spelling without an event, "x|<1>", would
  // be the same for the alias and so appears once.
  std::vector<std::string> keys = HookOwnershipKeys("stop", b);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      R"(v2:["stop","x",["\u003c1\u003e"]])", "stop|x|<1>", "x|<1>",
                      R"(v2:["onCursorStop","x",["\u003c1\u003e"]])", "onCursorStop|x|<1>"}));
}

// Starts each test with a kit of two scripts and three events: one hook with arguments, one with a
// matcher, and one whose event Cursor lacks. A plain emit therefore yields two owned entries.
// Tests replace the manifest or the exports before emitting when they need another shape.
class CursorHooksMerge : public CursorProject {
 protected:
  void SetUp() override {
    // Overriding SetUp replaces the base version, so it must be called explicitly before any kit
    // files are written.
    CursorProject::SetUp();
    Manifest(R"({"hooks":{
      "SessionStart":[{"hooks":[{"type":"command","command":"node","args":["${CLAUDE_PLUGIN_ROOT}/hooks/start.cjs"]}]}],
      "PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"${CLAUDE_PLUGIN_ROOT}/hooks/guard.sh"}]}],
      "Notification":[{"hooks":[{"type":"command","command":"say"}]}]
    }})");
    Kit("hooks/start.cjs", "console.log(1)\n");
    Kit("hooks/guard.sh", "#!/bin/sh\n");
    exports = {{"hooks", List({Entry("hooks/hooks.json"), Entry("hooks/start.cjs"),
                               Entry("hooks/guard.sh")})}};
  }
  void Manifest(const std::string& text) { Kit("hooks/hooks.json", text); }
  json::Value HooksJSON() { return Parse(Read(cursor + "/hooks.json")); }
  // Dereferences the hooks member unchecked, so hooks.json must already hold one.
  std::string Events() { return CompactSorted(*HooksJSON().Get("hooks")); }
};

TEST_F(CursorHooksMerge, FirstInstallWritesEntriesScriptsAndClaims) {
  framework::EmitReport r = MustEmit();
  json::Value doc = HooksJSON();
  EXPECT_EQ(doc.Get("version")->number_text(), "1");
  EXPECT_EQ(Events(),
            R"({"preToolUse":[{"command":".cursor/hooks/guard.sh","matcher":"Shell","type":"command"}],)"
            R"("sessionStart":[{"command":"node \".cursor/hooks/start.cjs\"","type":"command"}]})");
  EXPECT_EQ(Read(cursor + "/hooks/start.cjs"), "console.log(1)\n");
  EXPECT_EQ(Read(cursor + "/hooks/guard.sh"), "#!/bin/sh\n");
  // The registered command runs the copied script itself.
  struct stat st {};
  ASSERT_EQ(::stat((cursor + "/hooks/guard.sh").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving read, write and execute for the owner
  // and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The manifest is an exported entry like the scripts, but it is consumed by the merge and not
  // copied.
  EXPECT_FALSE(Exists(cursor + "/hooks/hooks.json"));
  EXPECT_TRUE(Contains(r.Warnings,
                       "cursor: hook event \"Notification\" has no Cursor equivalent; skipped"));
  EXPECT_TRUE(Contains(r.WrittenPaths, cursor + "/hooks.json"));
  json::Value idx = Index();
  // Three manifest events give two claims, because Notification was skipped.
  ASSERT_EQ(idx.Get("hook_ids")->as_array().size(), 2u);
  // The key is built from the translated event and the rewritten command, not from the manifest's
  // text. The hash covers the entry as written, including matcher and type.
  std::string key = R"(v2:["preToolUse",".cursor/hooks/guard.sh",[]])";
  EXPECT_EQ(idx.Get("hook_hashes")->GetString(key),
            HookHash(Parse(R"({"command":".cursor/hooks/guard.sh","matcher":"Shell","type":"command"})")));
  // Emitting again changes nothing.
  std::string before = Read(cursor + "/hooks.json");
  framework::EmitReport again = MustEmit();
  EXPECT_EQ(Read(cursor + "/hooks.json"), before);
  EXPECT_FALSE(Contains(again.WrittenPaths, cursor + "/hooks.json"));
}

TEST_F(CursorHooksMerge, UserEntriesAndMembersSurvive) {
  // No index exists yet, so the stop entry counts as the user's. The unknown member "theme"
  // survives, and a stored version of 2 is kept; version 1 is filled in only when the member is
  // absent.
  zv::testing::WriteFile(cursor + "/hooks.json",
                         R"({"theme":"x","hooks":{"stop":[{"command":"mine"}]},"version":2})");
  MustEmit();
  json::Value doc = HooksJSON();
  EXPECT_EQ(doc.GetString("theme"), "x");
  EXPECT_EQ(doc.Get("version")->number_text(), "2");
  EXPECT_EQ(CompactSorted(*doc.Get("hooks")->Get("stop")), R"([{"command":"mine"}])");
}

TEST_F(CursorHooksMerge, IdenticalUnownedEntryIsNotClaimed) {
  zv::testing::WriteFile(
      cursor + "/hooks.json",
      R"({"hooks":{"preToolUse":[{"command":".cursor/hooks/guard.sh","matcher":"Shell","type":"command"}]}})");
  framework::EmitReport r = MustEmit();
  EXPECT_TRUE(Contains(r.Warnings,
                       R"(cursor: preserving unowned hook "v2:[\".cursor/hooks/guard.sh\",[]]")"));
  // The stored entry equals what the emit would write, yet nothing records it as installed, so
  // only the sessionStart hook is claimed. Claiming both would let a later emit delete an entry
  // the user wrote.
  EXPECT_EQ(Index().Get("hook_ids")->as_array().size(), 1u);
}

TEST_F(CursorHooksMerge, ChangedEntriesPreservedRemovedOnesRetired) {
  MustEmit();
  // The user edits the guard entry.
  json::Value doc = HooksJSON();
  // A timeout changes the entry's hash but not its key, which is what makes it a modified hook and
  // not an unknown one.
  doc.as_object().Find("hooks")->as_object().Find("preToolUse")->as_array()[0].as_object().Set(
      "timeout", json::Value(9));
  zv::testing::WriteFile(cursor + "/hooks.json", json::Compact(doc));
  std::string guardKey = R"(v2:["preToolUse",".cursor/hooks/guard.sh",[]])";
  std::string recorded = Index().Get("hook_hashes")->GetString(guardKey);

  framework::EmitReport r = MustEmit();
  EXPECT_TRUE(Contains(r.Warnings,
                       R"(cursor: preserving modified hook "v2:[\".cursor/hooks/guard.sh\",[]]")"));
  // The index must keep the hash of the entry as installed. Recording the edited one would make
  // the user's change look like the kit's own entry, and the next step would remove it.
  EXPECT_EQ(Index().Get("hook_hashes")->GetString(guardKey), recorded);
  EXPECT_TRUE(Contains(r.PreservedPaths, cursor + "/hooks.json"));

  // The kit drops both hooks: the unchanged one goes, the changed one stays.
  Manifest(R"({"hooks":{}})");
  MustEmit();
  EXPECT_EQ(Events(),
            R"({"preToolUse":[{"command":".cursor/hooks/guard.sh","matcher":"Shell","timeout":9,"type":"command"}]})");
  // Both claims are gone, including that of the edited entry, which stays in the file as the
  // user's.
  EXPECT_EQ(Index().Get("hook_ids")->as_array().size(), 0u);
}

TEST_F(CursorHooksMerge, MergeWithoutHooksExportRetiresOwnedEntriesAndScripts) {
  MustEmit();
  exports.clear();
  framework::EmitReport r = MustEmit();
  // The last entry's removal leaves an empty hooks object and does not delete the file.
  EXPECT_EQ(Events(), "{}");
  EXPECT_FALSE(Exists(cursor + "/hooks/guard.sh"));
  EXPECT_TRUE(Contains(r.Notices, "cursor: removed stale owned file \".cursor/hooks/guard.sh\""));
}

TEST_F(CursorHooksMerge, WithoutMergeHookFilesCarryOver) {
  MustEmit();
  exports.clear();
  framework::EmitRequest req = Request();
  // With merging off, the missing hooks export does not mean removal: the script and both claims
  // are carried forward, so the index still says what was installed.
  req.Merge = false;
  req.Force = true;
  MustEmit(req);
  EXPECT_TRUE(Exists(cursor + "/hooks/guard.sh"));
  EXPECT_TRUE(Contains(IndexPaths(), cursor + "/hooks/guard.sh"));
  EXPECT_EQ(Index().Get("hook_ids")->as_array().size(), 2u);
}

TEST_F(CursorHooksMerge, KitWithoutCursorEventsStillWritesTheFile) {
  // The events sit at the top level here, without the "hooks" wrapper that the fixture's manifest
  // uses; both shapes are accepted.
  Manifest(R"({"Notification":[{"hooks":[{"type":"command","command":"say"}]}]})");
  exports = {{"hooks", List({Entry("hooks/hooks.json")})}};
  MustEmit();
  EXPECT_EQ(CompactSorted(HooksJSON()), R"({"hooks":{},"version":1})");
}

TEST_F(CursorHooksMerge, KitWithoutHooksWritesNoHooksFile) {
  Kit("skills/a.md", "A\n");
  // The fixture's manifest is still in the kit, but without a hooks export it has no effect.
  exports = {{"skills", List({Entry("skills/a.md")})}};
  MustEmit();
  EXPECT_FALSE(Exists(cursor + "/hooks.json"));
}

TEST_F(CursorHooksMerge, LegacyStoredLayoutMovesUnderHooks) {
  zv::testing::WriteFile(cursor + "/hooks.json",
                         R"({"PreToolUse":[{"command":"a"}],"onCursorStop":[{"command":"b"}],"keep":1})");
  // An empty hooks list adds no entries but still runs the merge. Stored events move under "hooks"
  // with translated names, so onCursorStop becomes stop, while "keep" is no event and remains at
  // the top.
  exports = {{"hooks", List({})}};
  MustEmit();
  EXPECT_EQ(CompactSorted(HooksJSON()),
            R"({"hooks":{"preToolUse":[{"command":"a"}],"stop":[{"command":"b"}]},"keep":1,"version":1})");
}

TEST_F(CursorHooksMerge, StoredFilesTheMergeCannotUseAreLeftAlone) {
  struct Case {
    std::string stored, warning;
  };
  // The rows fail at different depths: the root is an array, or the root is an object whose hooks
  // member is an array. In both cases the emit succeeds with a warning and the stored text stays
  // exactly as it was.
  std::vector<Case> cases = {
      {"[1,2]",
       "cursor: existing hooks.json is invalid JSON \u2014 skipping merge: the document is array, "
       "not an object"},
      {R"({"hooks":[]})",
       "cursor: existing hooks.json has a non-object hooks field \u2014 skipping merge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    zv::testing::WriteFile(cursor + "/hooks.json", c.stored);
    framework::EmitReport r = MustEmit();
    EXPECT_EQ(Read(cursor + "/hooks.json"), c.stored);
    EXPECT_TRUE(Contains(r.Warnings, c.warning));
  }
}

TEST_F(CursorHooksMerge, LinkedHooksFileIsRefused) {
  zv::testing::TempDir outside;
  zv::testing::WriteFile(outside.path() + "/hooks.json", "{}");
  ::mkdir(cursor.c_str(), 0750);
  // Writing through this link would change a file outside the project, so the emit fails outright
  // and does not merely warn.
  ASSERT_EQ(::symlink((outside.path() + "/hooks.json").c_str(), (cursor + "/hooks.json").c_str()),
            0);
  auto r = Emit();
  ASSERT_FALSE(r.ok());
  // Searching backwards from position 0 matches only at the start, so this checks the prefix and
  // leaves the wording of the cause open.
  EXPECT_EQ(r.error().Message().rfind("cursor hooks: validate \"" + cursor + "/hooks.json\": ", 0),
            0u)
      << r.error().Message();
  EXPECT_EQ(Read(outside.path() + "/hooks.json"), "{}");
}

TEST_F(CursorHooksMerge, HookEntryPointsWithoutAManifestAreRefused) {
  ::unlink((kits + "/demo/hooks/hooks.json").c_str());
  exports = {{"hooks", List({Entry("hooks/start.cjs")})}};
  auto r = Emit();
  // A hooks export naming entry points without a manifest is refused by the
  // manifest loader.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("cursor hooks: load effective manifest for kit \"demo\": ", 0),
            0u)
      << r.error().Message();
}

}  // namespace
}  // namespace zv::cursor

namespace zv::cursor {
namespace {

using testfixture::Contains;
using testfixture::Entry;
using testfixture::List;

// Uses the base fixture directly, so each test supplies its own kit files and exports.
class CursorHookExports : public testfixture::CursorProject {};

TEST_F(CursorHookExports, ScriptsLandUnderHooksByTheirPlaceInTheKit) {
  Kit("hooks/hooks.json", R"({"Stop":[{"command":"${CLAUDE_PLUGIN_ROOT}/hooks/lib/a.sh"}]})");
  Kit("hooks/lib/a.sh", "a\n");
  Kit("tools/b.sh", "b\n");
  // A file below hooks/ keeps its subfolder, so hooks/lib/a.sh lands at the same relative place,
  // while tools/b.sh is reduced to hooks/b.sh. The entry ending in a slash is skipped, not
  // expanded.
  exports = {{"hooks", List({Entry("hooks/hooks.json"), Entry("hooks/lib/a.sh"),
                             Entry("tools/b.sh"), Entry("hooks/lib/")})}};
  framework::EmitReport r = MustEmit();
  EXPECT_EQ(Read(cursor + "/hooks/lib/a.sh"), "a\n");
  EXPECT_EQ(Read(cursor + "/hooks/b.sh"), "b\n");
  EXPECT_FALSE(Exists(cursor + "/hooks/hooks.json"));
  EXPECT_TRUE(Contains(r.Warnings, "cursor: directory hook export \"hooks/lib/\" skipped"));
  EXPECT_TRUE(Contains(r.NativePaths, cursor + "/hooks/b.sh"));
}

TEST_F(CursorHookExports, DestructiveForceReplacesAnEditedEntry) {
  Kit("hooks/hooks.json", R"({"Stop":[{"command":"done.sh"}]})");
  exports = {{"hooks", List({Entry("hooks/hooks.json")})}};
  MustEmit();
  const std::string edited = R"({"hooks":{"stop":[{"command":"done.sh","timeout":1}]},"version":1})";
  zv::testing::WriteFile(cursor + "/hooks.json", edited);
  framework::EmitRequest forced = Request();
  forced.Force = true;
  framework::EmitReport kept = MustEmit(forced);  // Force alone keeps the user's edit
  EXPECT_EQ(Read(cursor + "/hooks.json"), edited);
  EXPECT_TRUE(Contains(kept.Warnings, R"(cursor: preserving modified hook "v2:[\"done.sh\",[]]")"));
  // Replacing an edited entry takes both flags. The stop entry then loses its timeout, and the
  // file is written out again with indentation and a final newline.
  forced.DestructiveForceAuthorized = true;
  MustEmit(forced);
  EXPECT_EQ(Read(cursor + "/hooks.json"),
            "{\n  \"hooks\": {\n    \"stop\": [\n      {\n        \"command\": \"done.sh\"\n"
            "      }\n    ]\n  },\n  \"version\": 1\n}\n");
}

TEST_F(CursorHookExports, SameCommandUnderTwoMatchersIsWrittenTwiceAndClaimedOnce) {
  Kit("hooks/hooks.json",
      R"({"PreToolUse":[{"matcher":"Bash","hooks":[{"command":"g"}]},{"matcher":"Edit","hooks":[{"command":"g"}]}]})");
  exports = {{"hooks", List({Entry("hooks/hooks.json")})}};
  MustEmit();
  auto doc = json::Decode(Read(cursor + "/hooks.json"));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(CompactSorted(*doc->Get("hooks")),
            R"({"preToolUse":[{"command":"g","matcher":"Shell"},{"command":"g","matcher":"Write"}]})");
  auto idx = Index();
  ASSERT_EQ(idx.Get("hook_ids")->as_array().size(), 1u);
  // The two entries differ only in their matcher, which the ownership key leaves out, so they
  // share one claim. The recorded hash is that of the later entry, Write.
  EXPECT_EQ(idx.Get("hook_hashes")->GetString(R"(v2:["preToolUse","g",[]])"),
            HookHash(json::Decode(R"({"command":"g","matcher":"Write"})").value()));
}

}  // namespace
}  // namespace zv::cursor
