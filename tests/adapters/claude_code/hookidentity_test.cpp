/*
 * Checks the values by which Claude Code hooks are compared: identity strings made from an entry's
 * or a group's JSON, and normalized script paths taken from command lines. Those paths feed a set
 * of managed scripts that can also answer for the project-variable spelling of a path. Settings
 * text of the wrong shape is read as absent rather than as an error. The last tests write a kit's
 * hook manifest through a policy, read it back under the kit's name and undo it by rollback, so
 * the read depends on an earlier write with the same kit name.
 */
#include "adapters/claude_code/hookidentity.h"

#include <gtest/gtest.h>

#include "adapters/claude_code/hookforms.h"
#include "adapters/hookrefs/manifest.h"
#include "install/harnessconfig/hooks.h"
#include "support/claude_home_fixture.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using testfixture::PolicyHome;
using zv::testing::ReadFile;
using zv::testing::ScopedEnv;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Bad JSON is recorded as a non-fatal failure and gives an empty object, because gtest's ASSERT
// macros cannot be used in a function that returns a value.
json::Object Obj(const std::string& text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v->as_object() : json::Object{};
}

TEST(HookIdentity, EntryIdentities) {
  const std::string plain = HookEntryIdentity(Obj(R"({"type":"command","command":"node x.cjs"})"));
  EXPECT_EQ(plain, R"({"command":"node x.cjs"})");
  // A missing or empty type counts as "command". The timeout is ignored, and so are args that are
  // empty, hold a number or are not a list, so these four spellings share one identity.
  for (const char* same : {R"({"type":"command","command":"node x.cjs","args":[]})",
                           R"({"type":"command","command":"node x.cjs","timeout":5})",
                           R"({"command":"node x.cjs","args":[1]})",
                           R"({"type":"","command":"node x.cjs","args":"a"})"})
    EXPECT_EQ(HookEntryIdentity(Obj(same)), plain) << same;
  EXPECT_EQ(HookEntryIdentity(Obj(R"({"command":"a<b","args":["&"]})")),
            R"({"command":"a\u003cb","args":["\u0026"]})");
  // A command entry is known by the identity hook disabling records.
  for (const char* entry :
       {R"({"type":"command","command":"node","args":["a b","c"],"timeout":5})",
        R"({"command":"a<b"})", R"({"type":"command","command":"x","args":[]})"})
    EXPECT_EQ(HookEntryIdentity(Obj(entry)),
              harnessconfig::ClaudeHookEntryIdentity(json::Value(Obj(entry))))
        << entry;
  // Another type is identified by all its members, sorted.
  EXPECT_EQ(HookEntryIdentity(Obj(R"({"type":"prompt","prompt":"p","timeout":5})")),
            R"({"prompt":"p","timeout":5,"type":"prompt"})");
  // For a non-command entry the timeout is part of the identity, so 5 and 6 give two different
  // hooks.
  EXPECT_NE(HookEntryIdentity(Obj(R"({"type":"prompt","prompt":"p","timeout":6})")),
            HookEntryIdentity(Obj(R"({"type":"prompt","prompt":"p","timeout":5})")));
  // A group is identified without its hooks member, and sorting reaches into nested objects:
  // {"z":1,"b":2} becomes {"b":2,"z":1}.
  EXPECT_EQ(HookGroupIdentity(Obj(R"({"matcher":"Bash","hooks":[{"x":1}],"a":{"z":1,"b":2}})")),
            R"({"a":{"b":2,"z":1},"matcher":"Bash"})");
}

TEST(HookIdentity, ScriptPaths) {
  ScopedEnv env;
  env.Set("HOME", "/Users/Me");
  // Either kind of quote holds a word together and is removed, while the other kind inside it
  // stays. Repeated blanks and the trailing tab give no empty words.
  EXPECT_EQ(SplitHookCommand("node \"/a b/c.cjs\" 'x\"y' --flag  z\t"),
            (std::vector<std::string>{"node", "/a b/c.cjs", "x\"y", "--flag", "z"}));
  // An open quote takes the rest of the line as one word instead of failing.
  EXPECT_EQ(SplitHookCommand("a \"unterminated b"),
            (std::vector<std::string>{"a", "unterminated b"}));
  // The words of a command folded for a POSIX shell, and a Windows path.
  EXPECT_EQ(
      SplitHookCommand(FoldSettingsHookCommand("/n/node", {"/h/it's a;b/hooks/g.cjs"}, false)),
      (std::vector<std::string>{"/n/node", "/h/it's a;b/hooks/g.cjs"}));
  // Backslashes before ordinary letters stay in the word; read as escapes they would leave
  // C:hg.cjs.
  EXPECT_EQ(SplitHookCommand("node C:\\h\\g.cjs"),
            (std::vector<std::string>{"node", "C:\\h\\g.cjs"}));
  EXPECT_EQ(NormalizeHookScriptPath(" \"C:\\Users\\Me\\.Claude\\hooks\\A.cjs\" "),
            "c:/users/me/.claude/hooks/a.cjs");
  // The home is put in first, then ".." removes x, then case is folded: /Users/Me/x/../hooks/a.cjs
  // ends as /users/me/hooks/a.cjs.
  EXPECT_EQ(NormalizeHookScriptPath("~/x/../hooks/a.cjs"), "/users/me/hooks/a.cjs");
  EXPECT_EQ(NormalizeHookScriptPath("${HOME}/a.cjs"), "/users/me/a.cjs");
  // The project variable is not expanded but is lower-cased with the rest, so lookups have to use
  // the lower-case spelling.
  EXPECT_EQ(NormalizeHookScriptPath("${CLAUDE_PROJECT_DIR}/.claude/hooks/a.cjs"),
            "${claude_project_dir}/.claude/hooks/a.cjs");
  // The extension matches in any case but must end the path, and an option such as --require=x.cjs
  // is refused although it ends in .cjs.
  EXPECT_TRUE(IsCJSRegistrationPath("a/b.CJS"));
  EXPECT_FALSE(IsCJSRegistrationPath("--require=x.cjs"));
  EXPECT_FALSE(IsCJSRegistrationPath("dir.cjs/file"));
  // Candidates come in the order command line, its words, args. A.cjs and a.cjs fold to one path,
  // and -x.cjs is dropped as an option.
  auto paths = HookEntryScriptPaths(
      Obj(R"({"command":"node \"/h/hooks/A.cjs\" /h/hooks/a.cjs","args":["/h/b.cjs","-x.cjs"]})"));
  // The whole command line ends in a script name, so it is a candidate too.
  EXPECT_EQ(paths, (std::vector<std::string>{"node \"/h/hooks/a.cjs\" /h/hooks/a.cjs",
                                             "/h/hooks/a.cjs", "/h/b.cjs"}));
  // With --fast at the end the whole line no longer ends in .cjs, which leaves just the script
  // word.
  EXPECT_EQ(HookEntryScriptPaths(Obj(R"({"command":"node /h/A.cjs --fast"})")),
            std::vector<std::string>{"/h/a.cjs"});
  // With both variables unset there is no home to put in, so "~" stays while the rest is still
  // lower-cased.
  env.Unset("HOME");
  env.Unset("USERPROFILE");
  EXPECT_EQ(NormalizeHookScriptPath("~/A.cjs"), "~/a.cjs");
  EXPECT_EQ(PluginHookScriptRelPath("node \"${CLAUDE_PLUGIN_ROOT}/hooks/./a.cjs\" x"),
            "hooks/a.cjs");
  // A script under the plugin root but outside hooks/ has no relative hook path.
  EXPECT_FALSE(PluginHookScriptRelPath("${CLAUDE_PLUGIN_ROOT}/lib/a.cjs").has_value());
  EXPECT_EQ(
      HookEntryScriptRelPaths(Obj(
          R"({"command":"node","args":["${CLAUDE_PLUGIN_ROOT}/hooks/a.cjs","${CLAUDE_PLUGIN_ROOT}/hooks/a.cjs"]})")),
      std::vector<std::string>{"hooks/a.cjs"});
}

TEST(HookIdentity, ManagedScriptsWithProjectTwins) {
  ManagedHookScriptPaths m("/P/.claude", true);
  m.Add("${CLAUDE_PROJECT_DIR}/.claude/hooks/a.cjs");
  // The script was added under the project variable and is found under the real directory, because
  // the true passed above links the two spellings.
  EXPECT_TRUE(m.Contains("/p/.claude/hooks/a.cjs"));
  m.AddIndexed({{"/P/.claude/hooks/b.cjs", "h"},
                {"/P/.claude/agents/x.cjs", "h"},
                {"/P/.claude/hooks/c.md", "h"}});
  EXPECT_TRUE(m.Contains("${claude_project_dir}/.claude/hooks/b.cjs"));
  // The indexed agents script is a .cjs file too, but it does not lie under hooks/ and so is not
  // managed.
  EXPECT_FALSE(m.Contains("/p/.claude/agents/x.cjs"));
  // Excluding one spelling has to drop its twin as well, or the script would still be found
  // through the variable.
  m.Exclude("/p/.claude/hooks/a.cjs");
  EXPECT_FALSE(m.Contains("${claude_project_dir}/.claude/hooks/a.cjs"));
  ManagedHookScriptPaths g("/h/.claude", false);
  g.Add("/h/.claude/hooks/a.cjs");
  EXPECT_FALSE(g.Contains("${claude_project_dir}/.claude/hooks/a.cjs"));
  // An empty matcher is shown as "*", and a quote inside a matcher is escaped.
  EXPECT_EQ((RemovedSettingsHook{"Stop", "", "node x"}).Describe(), "Stop [matcher \"*\"]: node x");
  EXPECT_EQ((RemovedSettingsHook{"PreToolUse", "Ba\"sh", "c"}).Describe(),
            "PreToolUse [matcher \"Ba\\\"sh\"]: c");
}

TEST(HookIdentity, SettingsHooksOfTheWrongShapeReadAsAbsent) {
  auto v = json::Decode(R"({"Stop":"x","Pre":[1,{"matcher":"m","hooks":[2,{"command":"c"}]}]})");
  ASSERT_TRUE(v.ok());
  HookEvents e = ParseClaudeSettingsHooks(&*v);
  EXPECT_TRUE(e["Stop"].empty());
  // The number 1 keeps its place as a group without entries, so the real group is still at index
  // 1.
  ASSERT_EQ(e["Pre"].size(), 2u);
  EXPECT_TRUE(GroupEntries(e["Pre"][0]).empty());
  EXPECT_EQ(GroupEntries(e["Pre"][1]).size(), 1u);
  EXPECT_TRUE(ParseClaudeSettingsHooks(nullptr).empty());
}

TEST(NativeHookExpectations, WrittenAndReadBack) {
  PolicyHome h;
  auto doc =
      hookrefs::Parse(R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"node"}]}]}})");
  ASSERT_TRUE(doc.ok());
  h.req.HookManifest = *doc;
  auto p = h.Policy();
  auto path = WriteNativeHookExpectations(h.lifecycle, *p, h.req);
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_EQ(*path, h.lifecycle + "/.zolvane/native-hook-expectations.json");
  // The manifest's member order is kept here, with type before command, unlike the sorted
  // identities above.
  EXPECT_EQ(ReadFile(*path),
            "{\n  \"version\": 1,\n  \"kit\": \"demo\",\n  \"manifest\": {\n    \"hooks\": {\n"
            "      \"Stop\": [\n        {\n          \"hooks\": [\n            {\n"
            "              \"type\": \"command\",\n              \"command\": \"node\"\n"
            "            }\n          ]\n        }\n      ]\n    }\n  }\n}\n");
  auto back = ReadNativeHookExpectations(*path, "demo");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_TRUE(back->read);
  EXPECT_EQ(back->events["Stop"].size(), 1u);
  // Rollback removes it again: it went through the policy's journal.
  ASSERT_FALSE(p->Rollback());
  EXPECT_FALSE(ReadNativeHookExpectations(*path, "demo")->read);

  // Without hooks the manifest is the empty object and reads back empty.
  h.req.HookManifest = nullptr;
  auto q = h.Policy();
  ASSERT_TRUE(WriteNativeHookExpectations(h.lifecycle, *q, h.req).ok());
  auto empty = ReadNativeHookExpectations(*path, "demo");
  ASSERT_TRUE(empty.ok());
  // The read flag tells an empty manifest from a missing file: both have no events, but here it is
  // true.
  EXPECT_TRUE(empty->read);
  EXPECT_TRUE(empty->events.empty());
  EXPECT_NE(ReadFile(*path).find("\"manifest\": {}"), std::string::npos);
}

TEST(NativeHookExpectations, ReadRefusals) {
  TempDir d;
  std::string p = d.Join("x.json");
  auto missing = ReadNativeHookExpectations(p, "demo");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->read);
  struct Case {
    std::string text, want;
  };
  // A wrong kit and a wrong version give the same message; a bad manifest adds the manifest
  // parser's own text.
  const Case cases[] = {
      {R"({"version":1,"kit":"other","manifest":{}})",
       "parse native hook expectations " + p + ": unsupported or mismatched metadata"},
      {R"({"version":2,"kit":"demo","manifest":{}})",
       "parse native hook expectations " + p + ": unsupported or mismatched metadata"},
      {R"({"version":1,"kit":"demo","manifest":{"hooks":[]}})",
       "parse native hook expectations " + p + ": parse hook manifest: hooks must be an object"},
  };
  for (const Case& c : cases) {
    WriteFile(p, c.text);
    auto r = ReadNativeHookExpectations(p, "demo");
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // A search with rfind from position 0 can match just at the start, so 0 means the message begins
  // with this prefix. The decoder's text after it is left unchecked.
  WriteFile(p, "{");
  EXPECT_EQ(ReadNativeHookExpectations(p, "demo").error().Message().rfind(
                "parse native hook expectations " + p + ": ", 0),
            0u);
  EXPECT_FALSE(BuildNativeHookExpectations("demo", "[1]").ok());
}

}  // namespace
}  // namespace zv::claude_code
