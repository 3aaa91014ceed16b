// Taking a removed native install's hook and status line registrations out
// of settings.json, and nothing else.
#include "adapters/claude_code/native_settings_strip.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "adapters/claude_code/hookmerge.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

const std::string kProj = "/w/proj/.claude";

// Builds the sets most tests share from five installed files: two hook scripts, one status line
// entrypoint, and two files that must not become something to look for. The final true marks a
// project install, which lets the ${CLAUDE_PROJECT_DIR} spelling of a path match.
NativeSettingsStripSets ProjectSets() {
  return NativeSettingsStripSetsFor(
      kProj,
      {kProj + "/hooks/session.cjs", kProj + "/hooks/hooks.json", kProj + "/skills/a/SKILL.md",
       kProj + "/hooks/guard.sh", kProj + "/zv-demo-statusline.cjs"},
      true);
}

TEST(NativeSettingsStripSets, HookScriptsAndStatuslineEntrypointsOnly) {
  NativeSettingsStripSets s = ProjectSets();
  // hooks.json lies in the hooks folder too but is missing here, so the folder alone does not make
  // a file a hook script. The scripts keep the order in which they were passed in.
  EXPECT_EQ(s.hookScripts,
            (std::vector<std::string>{kProj + "/hooks/session.cjs", kProj + "/hooks/guard.sh"}));
  EXPECT_EQ(s.statuslineEntrypoints, std::vector<std::string>{kProj + "/zv-demo-statusline.cjs"});
  // An install with nothing but a skill gives empty sets, the state in which the strip returns
  // before it parses the settings.
  EXPECT_TRUE(NativeSettingsStripSetsFor(kProj, {kProj + "/skills/a/SKILL.md"}, true).empty());
}

// Removal works from the inside out: the entry goes, then a group left with nothing worth keeping,
// then an event without groups, then the hooks member itself. That is how the letter case example
// ends as {}. A group that also carries a member such as timeoutNote stops this climb and stays
// with an empty list.
TEST(StripClaudeNativeSettingsContent, TakesOutOnlyTheKitsRegistrations) {
  struct Case {
    const char* name;
    std::string in;
    // Because "" means unchanged, a case whose settings end up empty has to say {} instead.
    std::string out;  // compact form after the strip; "" when unchanged
    // Counts hook entries alone. The status line case with the project token does change the text,
    // yet expects 0 here.
    size_t removed;
  } cases[] = {
      {"the kit's sole group goes, and its event with it",
       R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"node \"${CLAUDE_PROJECT_DIR}\"'/.claude/hooks/session.cjs'"}]}],"Stop":[{"hooks":[{"type":"command","command":"echo mine"}]}]},"theme":"dark"})",
       R"({"hooks":{"Stop":[{"hooks":[{"command":"echo mine","type":"command"}]}]},"theme":"dark"})",
       1},
      {"a group with another member stays with an empty list",
       R"({"hooks":{"Stop":[{"matcher":"x","timeoutNote":"t","hooks":[{"command":"/w/proj/.claude/hooks/guard.sh"}]}]}})",
       R"({"hooks":{"Stop":[{"hooks":[],"matcher":"x","timeoutNote":"t"}]}})", 1},
      {"the user's entry keeps its place in a shared group",
       R"({"hooks":{"Stop":[{"matcher":"x","hooks":[{"command":"mine.sh"},{"command":"node","args":["${CLAUDE_PROJECT_DIR}/.claude/hooks/session.cjs"]},{"command":"also-mine.sh"}]}]}})",
       R"({"hooks":{"Stop":[{"hooks":[{"command":"mine.sh"},{"command":"also-mine.sh"}],"matcher":"x"}]}})",
       1},
      {"the bare script path in another letter case",
       R"({"hooks":{"Stop":[{"hooks":[{"command":"/W/Proj/.Claude/Hooks/Guard.SH"}]}]}})",
       R"({})", 1},
      {"a script of the same name outside a hooks folder stays",
       R"({"hooks":{"Stop":[{"hooks":[{"command":"node /home/me/scripts/session.cjs"}]}]}})", "",
       0},
      {"the hooks manifest is not a script",
       R"({"hooks":{"Stop":[{"hooks":[{"command":"cat /w/proj/.claude/hooks/hooks.json"}]}]}})",
       "", 0},
      {"members of shapes the strip does not read stay",
       R"({"hooks":{"Odd":"node","Stop":[{"hooks":[{"command":"node '/w/proj/.claude/hooks/session.cjs'"}]},"x",{"nohooks":1}]},"n":1.50})",
       R"({"hooks":{"Odd":"node","Stop":["x",{"nohooks":1}]},"n":1.50})", 1},
      {"the project token form of the status line goes",
       R"({"statusLine":{"type":"command","command":"node ${CLAUDE_PROJECT_DIR}/.claude/zv-demo-statusline.cjs"},"a":1})",
       R"({"a":1})", 0},
      {"a status line with an extra argument stays",
       R"({"statusLine":{"type":"command","command":"node /w/proj/.claude/zv-demo-statusline.cjs --x"}})",
       "", 0},
  };
  for (const auto& c : cases) {
    auto r = StripClaudeNativeSettingsContent(c.in, ProjectSets());
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    // The expected flag is derived from out, so a case cannot claim a result and no change at
    // once.
    EXPECT_EQ(r->changed, !c.out.empty()) << c.name;
    EXPECT_EQ(r->hooks.size(), c.removed) << c.name;
    if (c.out.empty()) continue;
    // Decoding and compacting again takes the indentation out of the comparison. Keys come out
    // sorted, which is why the expected texts put command before type even where the input has
    // them the other way round. Numbers keep their spelling, so 1.50 stays 1.50.
    auto decoded = json::Decode(r->bytes);
    ASSERT_TRUE(decoded.ok()) << c.name;
    EXPECT_EQ(json::Compact(*decoded), c.out) << c.name;
  }
}

TEST(StripClaudeNativeSettingsContent, StatusLineTokenFormOnlyForAProjectAndAGlobalPathMatches) {
  const std::string global = "/home/me/.claude";
  // With false as the last argument this is a global install. The same entrypoint then matches by
  // its literal path, while the ${CLAUDE_PROJECT_DIR} spelling belongs to some project's settings
  // and must stay.
  auto sets = NativeSettingsStripSetsFor(global, {global + "/zv-demo-statusline.cjs"}, false);
  auto token = StripClaudeNativeSettingsContent(
      R"({"statusLine":{"command":"node ${CLAUDE_PROJECT_DIR}/.claude/zv-demo-statusline.cjs"}})",
      sets);
  ASSERT_TRUE(token.ok());
  EXPECT_FALSE(token->changed);
  auto path = StripClaudeNativeSettingsContent(
      R"({"statusLine":{"command":"node /home/me/.claude/zv-demo-statusline.cjs"}})", sets);
  ASSERT_TRUE(path.ok());
  EXPECT_TRUE(path->changed);
  // A removed status line is reported by its own flag, apart from the list of removed hooks.
  EXPECT_TRUE(path->statusLine);
  // Taking out the last member leaves an empty object and a final newline, not an empty file, so
  // the result still parses as settings.
  EXPECT_EQ(path->bytes, "{}\n");
}

TEST(StripClaudeNativeSettingsContent, WritesSortedIndentedAndKeepsNumbersAsWritten) {
  auto r = StripClaudeNativeSettingsContent(
      R"({"z":12345678901234567890.000,"hooks":{"Stop":[{"hooks":[{"command":"/w/proj/.claude/hooks/guard.sh"}]}]},"a":"<&>"})",
      ProjectSets());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->bytes, "{\n  \"a\": \"\\u003c\\u0026\\u003e\",\n  \"z\": 12345678901234567890.000\n}\n");
}

TEST(StripClaudeNativeSettingsContent, RefusesWhatIsNotOneJSONObject) {
  auto two = StripClaudeNativeSettingsContent("{} {}", ProjectSets());
  ASSERT_FALSE(two.ok());
  // The first object parses here, so the error speaks of trailing content. A failure inside the
  // first value has a different prefix, checked further down.
  EXPECT_EQ(two.error().Message(),
            "kit uninstall: parse claude settings trailing content: multiple JSON values");
  // What follows the object is no second value: the message says what it is
  // instead of claiming one.
  struct Trailing {
    const char* text;
    // The part of the message that follows the common prefix.
    const char* error;
  };
  for (const Trailing& t : std::vector<Trailing>{
           {"{}\n  []\n", "multiple JSON values"},
           {"{} xyz", "json: invalid character 'x' looking for beginning of value"},
           {"{} {\"a\":", "json: unexpected end of JSON input"},
       }) {
    auto r = StripClaudeNativeSettingsContent(t.text, ProjectSets());
    ASSERT_FALSE(r.ok()) << t.text;
    // rfind with position 0 can match at the start alone, so a result of 0 means the message
    // begins with this text. Whatever follows it is left open.
    EXPECT_EQ(r.error().Message().rfind(
                  std::string("kit uninstall: parse claude settings trailing content: ") + t.error,
                  0),
              0u)
        << r.error().Message();
  }
  // The input ends inside the first object, so the message lacks the words about trailing content.
  auto bad = StripClaudeNativeSettingsContent("{\"hooks\":", ProjectSets());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("kit uninstall: parse claude settings: ", 0), 0u);
  // Without anything of the kit's to look for, the text is not even read.
  auto none = StripClaudeNativeSettingsContent("{} {}", NativeSettingsStripSets{});
  ASSERT_TRUE(none.ok());
  // This is the text that was refused at the top of this test; with empty sets it is accepted and
  // reported as unchanged.
  EXPECT_FALSE(none->changed);
}

TEST(StripClaudeNativeSettings, RewritesTheFileInPlaceKeepingItsMode) {
  TempDir dir;
  const std::string claude = dir.Join(".claude");
  const std::string settings = claude + "/settings.json";
  // The script itself is never created in this test: the strip matches on the path in the sets,
  // not on a file being there.
  auto sets = NativeSettingsStripSetsFor(claude, {claude + "/hooks/session.cjs"}, false);
  // A missing file is left alone.
  auto missing = StripClaudeNativeSettings(ctx::Context::Background(), settings, sets);
  ASSERT_TRUE(missing.ok()) << missing.error().Message();
  EXPECT_FALSE(missing->changed);
  // The call must not create an empty settings file as a side effect.
  EXPECT_FALSE(zv::testing::PathExists(settings));

  // Compact text, unlike the indented form the strip writes, so even a rewrite without any removal
  // would show in the byte comparison below.
  const std::string mine = "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"command\":\"echo mine\"}]}]}}\n";
  WriteFile(settings, mine);
  ASSERT_EQ(::chmod(settings.c_str(), 0640), 0);
  auto untouched = StripClaudeNativeSettings(ctx::Context::Background(), settings, sets);
  ASSERT_TRUE(untouched.ok());
  EXPECT_FALSE(untouched->changed);
  EXPECT_EQ(ReadFile(settings), mine);

  WriteFile(settings, "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"command\":\"node " + claude +
                          "/hooks/session.cjs\"}]}]},\"theme\":\"dark\"}");
  // The mode is set again after the second write, so the check at the end does not depend on what
  // that write did to it.
  ASSERT_EQ(::chmod(settings.c_str(), 0640), 0);
  auto r = StripClaudeNativeSettings(ctx::Context::Background(), settings, sets);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(ReadFile(settings), "{\n  \"theme\": \"dark\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// An entry the user changed after the install is never dropped or left
// behind without a word: one still ending in the kit's script is removed and
// named, one that names the script inside a longer command stays and is
// named; the install's own form goes quietly.
TEST(ChangedNativeHookRemovalWarnings, NamesEntriesTheInstallDidNotWrite) {
  // The manifest names the script through ${CLAUDE_PLUGIN_ROOT}, while settings.json holds the
  // project form of it. The warnings need the manifest to tell an entry the install would have
  // written from one that was edited.
  auto manifest = ParseStrictHookManifest(
      R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"node","args":["${CLAUDE_PLUGIN_ROOT}/hooks/session.cjs"]}]}]}})");
  ASSERT_TRUE(manifest.ok()) << manifest.error().Message();
  // Three variants of one registration: the node command of the install, the same script run by
  // bun, and the node command with --verbose after the script. The first two end in the script and
  // are removed, the third is kept.
  const std::string in =
      R"({"hooks":{"SessionStart":[{"hooks":[)"
      R"({"type":"command","command":"node \"${CLAUDE_PROJECT_DIR}\"'/.claude/hooks/session.cjs'","timeout":30},)"
      R"({"type":"command","command":"bun \"${CLAUDE_PROJECT_DIR}\"'/.claude/hooks/session.cjs'"},)"
      R"({"type":"command","command":"node \"${CLAUDE_PROJECT_DIR}\"'/.claude/hooks/session.cjs' --verbose"}]}]}})";
  auto strip = StripClaudeNativeSettingsContent(in, ProjectSets());
  ASSERT_TRUE(strip.ok()) << strip.error().Message();
  ASSERT_EQ(strip->hooks.size(), 2u);
  ASSERT_EQ(strip->keptHooks.size(), 1u);
  // The entry spells the path with the project token, but the report gives the full path of the
  // script.
  EXPECT_EQ(strip->keptHooks[0].script, kProj + "/hooks/session.cjs");
  auto decoded = json::Decode(strip->bytes);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(json::Compact(*decoded),
            R"({"hooks":{"SessionStart":[{"hooks":[{"command":"node \"${CLAUDE_PROJECT_DIR}\"'/.claude/hooks/session.cjs' --verbose","type":"command"}]}]}})");

  auto w = ChangedNativeHookRemovalWarnings(kProj, true, *manifest, *strip);
  // Two warnings for three entries: the node entry is removed without one, although it carries a
  // timeout that the manifest does not have.
  ASSERT_EQ(w.size(), 2u) << ::testing::PrintToString(w);
  // Kept entries are reported before removed ones, although the kept one stands last in the
  // settings. The group has no matcher, which the message shows as "*".
  EXPECT_EQ(w[0].rfind("claude-code native hooks: kept settings.json registration SessionStart "
                       "[matcher \"*\"]: node \"${CLAUDE_PROJECT_DIR}\"'/.claude/hooks/"
                       "session.cjs' --verbose: it names the kit's hook script " +
                           kProj + "/hooks/session.cjs",
                       0),
            0u)
      << w[0];
  EXPECT_EQ(w[1].rfind("claude-code native hooks: removed settings.json registration SessionStart "
                       "[matcher \"*\"]: bun ",
                       0),
            0u)
      << w[1];
  EXPECT_NE(w[1].find("differs from the registration the install wrote"), std::string::npos);
}

// The registrations the install's own record says it wrote go, also when
// their commands carry arguments and when their scripts are already gone; a
// user's registration of the same script with other arguments, or the same
// command under another event, stays.
TEST(StripClaudeNativeSettingsContent, RecordedRegistrationsGoWhateverTheirArguments) {
  // The two commands spell the plugin root with and without braces. Both must turn into the same
  // quoted project form for the settings below to match.
  auto manifest = ParseStrictHookManifest(R"({"hooks":{
    "PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"${CLAUDE_PLUGIN_ROOT}/hooks/check.sh --fast"}]}],
    "PostToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"$CLAUDE_PLUGIN_ROOT/hooks/check.sh post"}]}]}})");
  ASSERT_TRUE(manifest.ok()) << manifest.error().Message();
  // No script of the kit is left on disk: only the record knows them.
  NativeSettingsStripSets sets = NativeSettingsStripSetsFor(kProj, {}, true);
  // Checked before the recorded forms are added, so what is removed below can be due to those
  // forms alone.
  ASSERT_TRUE(sets.empty());
  sets.recordedForms = RecordedNativeHookForms(kProj, true, *manifest);
  // Of these four entries two are recorded: --fast under PreToolUse and post under PostToolUse.
  // The --mine entry differs in its argument, and the Stop entry has a recorded command under an
  // event the record does not list for it.
  const std::string in = R"({"hooks":{
    "PreToolUse":[{"matcher":"Bash","hooks":[
      {"type":"command","command":"\"${CLAUDE_PROJECT_DIR}\"/.claude/hooks/check.sh --fast"},
      {"type":"command","command":"\"${CLAUDE_PROJECT_DIR}\"/.claude/hooks/check.sh --mine"}]}],
    "PostToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"\"${CLAUDE_PROJECT_DIR}\"/.claude/hooks/check.sh post"}]}],
    "Stop":[{"hooks":[{"type":"command","command":"\"${CLAUDE_PROJECT_DIR}\"/.claude/hooks/check.sh --fast"}]}]}})";
  auto strip = StripClaudeNativeSettingsContent(in, sets);
  ASSERT_TRUE(strip.ok()) << strip.error().Message();
  EXPECT_EQ(strip->hooks.size(), 2u);
  auto decoded = json::Decode(strip->bytes);
  ASSERT_TRUE(decoded.ok());
  // PostToolUse disappears although its group had a matcher, so a matcher alone does not keep an
  // emptied group. The PreToolUse group survives because of the --mine entry.
  EXPECT_EQ(json::Compact(*decoded),
            R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"\"${CLAUDE_PROJECT_DIR}\"/.claude/hooks/check.sh --mine","type":"command"}],"matcher":"Bash"}],"Stop":[{"hooks":[{"command":"\"${CLAUDE_PROJECT_DIR}\"/.claude/hooks/check.sh --fast","type":"command"}]}]}})");
  // Both were in the form the install wrote: no warning about them.
  EXPECT_TRUE(ChangedNativeHookRemovalWarnings(kProj, true, *manifest, *strip).empty());
}

}  // namespace
}  // namespace zv::claude_code
