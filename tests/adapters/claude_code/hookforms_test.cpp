#include "adapters/claude_code/hookforms.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "adapters/hookrefs/manifest.h"
#include "support/claude_fake_node.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using testfixture::FakeNode;
using zv::testing::ReadFile;
using zv::testing::ScopedEnv;
using zv::testing::TempDir;
using zv::testing::WriteFile;

TEST(HookCommandForms, PluginRootRewrite) {
  EXPECT_EQ(
      RewriteClaudeNativeHookCommand("/h/.claude", "${CLAUDE_PLUGIN_ROOT}/hooks/a.cjs", false),
      "/h/.claude/hooks/a.cjs");
  EXPECT_EQ(
      RewriteClaudeNativeHookCommand(
          "C:\\u\\.claude", "x ${CLAUDE_PLUGIN_ROOT}/hooks/a.cjs ${CLAUDE_PLUGIN_ROOT}", false),
      "x C:/u/.claude/hooks/a.cjs C:/u/.claude");
  EXPECT_EQ(RewriteClaudeNativeHookCommand("/p/.claude", "${CLAUDE_PLUGIN_ROOT}/hooks/a.cjs", true),
            "${CLAUDE_PROJECT_DIR}/.claude/hooks/a.cjs");
  EXPECT_EQ(RewriteClaudeNativeHookCommand("C:\\u", "no variable \\ here", false),
            "no variable \\ here");
  // The unbraced spelling is the same variable; a longer name is not.
  EXPECT_EQ(RewriteClaudeNativeHookCommand("/h/.claude", "$CLAUDE_PLUGIN_ROOT/hooks/a.sh post", false),
            "/h/.claude/hooks/a.sh post");
  EXPECT_EQ(RewriteClaudeNativeHookCommand("/p/.claude", "$CLAUDE_PLUGIN_ROOT/a $CLAUDE_PLUGIN_ROOTX",
                                           true),
            "${CLAUDE_PROJECT_DIR}/.claude/a $CLAUDE_PLUGIN_ROOTX");
  EXPECT_EQ(RewriteClaudeNativeHookShellCommand("/p/.claude", "$CLAUDE_PLUGIN_ROOT/hooks/c.sh post",
                                                true, false),
            "\"${CLAUDE_PROJECT_DIR}\"/.claude/hooks/c.sh post");
}

TEST(HookCommandForms, PluginRootInACommandLineIsQuotedForTheShell) {
  struct Case {
    std::string root, command;
    bool project, windows;
    std::string want;
  };
  const Case cases[] = {
      // An ordinary root reads as from the plain rewrite.
      {"/h/.claude", "bash ${CLAUDE_PLUGIN_ROOT}/hooks/a.sh", false, false,
       "bash /h/.claude/hooks/a.sh"},
      // The project variable in double quotes of its own outside quotes, as
      // it is inside double quotes, spliced into single quotes; the plain
      // form on Windows.
      {"/p q/.claude", "${CLAUDE_PLUGIN_ROOT}/hooks/a.sh", true, false,
       "\"${CLAUDE_PROJECT_DIR}\"/.claude/hooks/a.sh"},
      {"/p/.claude", "bash \"${CLAUDE_PLUGIN_ROOT}/a.sh\" '${CLAUDE_PLUGIN_ROOT}/b c.sh' x", true,
       false,
       "bash \"${CLAUDE_PROJECT_DIR}/.claude/a.sh\" ''\"${CLAUDE_PROJECT_DIR}\"'/.claude/b c.sh' "
       "x"},
      {"/p/.claude", "cmd ${CLAUDE_PLUGIN_ROOT}\\hooks\\a.cmd", true, true,
       "cmd ${CLAUDE_PROJECT_DIR}/.claude\\hooks\\a.cmd"},
      {"/p/.claude", "bash /usr/lib/a.sh", true, false, "bash /usr/lib/a.sh"},
      // Outside quotes, inside double quotes, inside single quotes.
      {"/h/a b;c/.claude", "bash ${CLAUDE_PLUGIN_ROOT}/hooks/a.sh", false, false,
       "bash '/h/a b;c/.claude'/hooks/a.sh"},
      {"/h/it's $x", "bash \"${CLAUDE_PLUGIN_ROOT}/a.sh\" '${CLAUDE_PLUGIN_ROOT}/b.sh'", false,
       false, "bash \"/h/it's \\$x/a.sh\" '/h/it'\\''s $x/b.sh'"},
      // A quote escaped by a backslash opens nothing.
      {"/h/a b", "echo \\' ${CLAUDE_PLUGIN_ROOT}/a.sh", false, false, "echo \\' '/h/a b'/a.sh"},
      {"C:/Users/A B/.claude", "${CLAUDE_PLUGIN_ROOT}/hooks/a.cmd", false, true,
       "\"C:/Users/A B/.claude\"/hooks/a.cmd"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RewriteClaudeNativeHookShellCommand(c.root, c.command, c.project, c.windows), c.want)
        << c.command;
}

// A plugin's hook commands reach the shell with the plugin folder in
// ${CLAUDE_PLUGIN_ROOT}; each use of the variable outside double quotes is
// put in double quotes of its own, and nothing else of the command changes.
TEST(HookCommandForms, PluginRootInAPluginHookIsQuotedForTheShell) {
  struct Case {
    std::string command;
    bool windows;
    std::string want;
  };
  const Case cases[] = {
      {"${CLAUDE_PLUGIN_ROOT}/hooks/check.sh --fast", false,
       "\"${CLAUDE_PLUGIN_ROOT}\"/hooks/check.sh --fast"},
      // The unbraced spelling is the same variable.
      {"$CLAUDE_PLUGIN_ROOT/hooks/check.sh post", false,
       "\"${CLAUDE_PLUGIN_ROOT}\"/hooks/check.sh post"},
      {"${CLAUDE_PLUGIN_ROOT}/a.sh && ${CLAUDE_PLUGIN_ROOT}/b.sh > /tmp/x", false,
       "\"${CLAUDE_PLUGIN_ROOT}\"/a.sh && \"${CLAUDE_PLUGIN_ROOT}\"/b.sh > /tmp/x"},
      // Inside double quotes it stays; inside single quotes, where it never
      // expanded, it is spliced in.
      {"bash \"${CLAUDE_PLUGIN_ROOT}/a.sh\" '${CLAUDE_PLUGIN_ROOT}/b c.sh' x", false,
       "bash \"${CLAUDE_PLUGIN_ROOT}/a.sh\" ''\"${CLAUDE_PLUGIN_ROOT}\"'/b c.sh' x"},
      // Already one word, or no variable of its own: byte for byte as written.
      {"\"$CLAUDE_PLUGIN_ROOT/hooks/a.sh\" --x", false, "\"$CLAUDE_PLUGIN_ROOT/hooks/a.sh\" --x"},
      {"\"${CLAUDE_PLUGIN_ROOT}\"/hooks/a.sh", false, "\"${CLAUDE_PLUGIN_ROOT}\"/hooks/a.sh"},
      {"node", false, "node"},
      {"echo \\$CLAUDE_PLUGIN_ROOT", false, "echo \\$CLAUDE_PLUGIN_ROOT"},
      {"$CLAUDE_PLUGIN_ROOTX/a.sh", false, "$CLAUDE_PLUGIN_ROOTX/a.sh"},
      {"echo \\' ${CLAUDE_PLUGIN_ROOT}/a.sh", false, "echo \\' \"${CLAUDE_PLUGIN_ROOT}\"/a.sh"},
      // Windows keeps the command as the kit wrote it, as the native
      // project form does there.
      {"${CLAUDE_PLUGIN_ROOT}/hooks/a.cmd", true, "${CLAUDE_PLUGIN_ROOT}/hooks/a.cmd"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(QuotePluginHookShellCommand(c.command, c.windows), c.want) << c.command;
  // Quoting a quoted command changes nothing.
  for (const Case& c : cases)
    EXPECT_EQ(QuotePluginHookShellCommand(c.want, c.windows), c.want) << c.want;
}

// Run by a shell with the plugin folder in the environment, as Claude Code
// runs a plugin's hook, every quoted form reaches its script with its
// arguments, whatever blanks, quotes and shell characters the folder's path
// holds; the form the kit wrote breaks on the first blank.
TEST(HookCommandForms, AQuotedPluginHookRunsFromAFolderWithShellCharacters) {
  TempDir dir;
  const std::string root = dir.Join("my plugins $HOME;it's \"x\" `id` & more/zv-demo");
  const std::string out = dir.Join("out.txt");
  WriteFile(root + "/hooks/check.sh", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$ZV_OUT\"\n");
  ASSERT_EQ(::chmod((root + "/hooks/check.sh").c_str(), 0755), 0);
  ScopedEnv env;
  env.Set("CLAUDE_PLUGIN_ROOT", root);
  env.Set("ZV_OUT", out);
  const char* commands[] = {
      "${CLAUDE_PLUGIN_ROOT}/hooks/check.sh --fast",
      "$CLAUDE_PLUGIN_ROOT/hooks/check.sh --fast",
      "sh '${CLAUDE_PLUGIN_ROOT}/hooks/check.sh' --fast",
      "sh \"${CLAUDE_PLUGIN_ROOT}/hooks/check.sh\" --fast",
      "cd ${CLAUDE_PLUGIN_ROOT} && ./hooks/check.sh --fast",
  };
  for (const char* command : commands) {
    std::filesystem::remove(out);
    const std::string quoted = QuotePluginHookShellCommand(command, false);
    EXPECT_EQ(std::system((quoted + " 2>/dev/null").c_str()), 0) << quoted;
    EXPECT_EQ(ReadFile(out), "--fast\n") << quoted;
  }
  std::filesystem::remove(out);
  EXPECT_NE(std::system((std::string(commands[0]) + " 2>/dev/null").c_str()), 0);
}

// The manifest a plugin carries: its commands quoted, every other member as
// the kit wrote it, an argument list untouched; a manifest with nothing to
// quote keeps its bytes.
TEST(HookCommandForms, PluginManifestQuotesOnlyItsCommands) {
  const std::string kit =
      "{\"hooks\":{\"PreToolUse\":[{\"matcher\":\"Bash\",\"hooks\":[{\"type\":\"command\","
      "\"command\":\"${CLAUDE_PLUGIN_ROOT}/hooks/check.sh --fast && echo <ok>\",\"timeout\":5}]}],"
      "\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"node\",\"args\":"
      "[\"${CLAUDE_PLUGIN_ROOT}/hooks/log.cjs\",\"Stop\"]},{\"type\":\"prompt\",\"prompt\":"
      "\"$CLAUDE_PLUGIN_ROOT stays\"}]}]},\"description\":\"x\"}";
  auto got = QuotePluginHookManifest(kit, false);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  auto want = json::Decode(kit);
  ASSERT_TRUE(want.ok());
  want->as_object()
      .Find("hooks")
      ->as_object()
      .Find("PreToolUse")
      ->as_array()[0]
      .as_object()
      .Find("hooks")
      ->as_array()[0]
      .as_object()
      .Set("command", "\"${CLAUDE_PLUGIN_ROOT}\"/hooks/check.sh --fast && echo <ok>");
  auto decoded = json::Decode(*got);
  ASSERT_TRUE(decoded.ok()) << *got;
  EXPECT_EQ(json::Compact(*decoded), json::Compact(*want));
  EXPECT_NE(got->find("echo <ok>"), std::string::npos) << *got;
  // The quoted manifest names the same scripts: a kit read back from a
  // plugin tree (a package's Claude Code projection) delivers the same files.
  auto paths = [](const std::string& text) {
    std::vector<std::string> out;
    auto doc = hookrefs::Parse(text);
    EXPECT_TRUE(doc.ok()) << text;
    if (doc.ok())
      for (const auto& ref : (*doc)->References()) out.push_back(ref.Path);
    return out;
  };
  EXPECT_EQ(paths(*got), paths(kit));
  EXPECT_EQ(paths(*got), (std::vector<std::string>{"hooks/check.sh", "hooks/log.cjs"}));
  const std::string single =
      "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":"
      "\"sh '${CLAUDE_PLUGIN_ROOT}'/hooks/check.sh\"}]}]}}";
  auto spliced = QuotePluginHookManifest(single, false);
  ASSERT_TRUE(spliced.ok());
  EXPECT_EQ(paths(*spliced), std::vector<std::string>{"hooks/check.sh"}) << *spliced;

  for (const std::string& same :
       {std::string("{\"hooks\":{\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"node\","
                    "\"args\":[\"${CLAUDE_PLUGIN_ROOT}/hooks/stop.cjs\"]}]}]}}"),
        std::string("{ \"hooks\": {} }\n")}) {
    auto kept = QuotePluginHookManifest(same, false);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(*kept, same);
  }
  auto windows = QuotePluginHookManifest(kit, true);
  ASSERT_TRUE(windows.ok());
  EXPECT_EQ(*windows, kit);

  // A program path with a blank and its args: one command line, which the
  // shell runs as the program with its arguments, and which names the same
  // script read back.
  const std::string with_args =
      "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":"
      "\"${CLAUDE_PLUGIN_ROOT}/hooks/dir one/a b.sh\",\"args\":[\"x y\",\"$HOME\"]}]}]}}";
  auto folded = QuotePluginHookManifest(with_args, false);
  ASSERT_TRUE(folded.ok());
  auto doc = json::Decode(*folded);
  ASSERT_TRUE(doc.ok()) << *folded;
  const json::Object& entry = doc->Get("hooks")->Get("Stop")->as_array()[0].Get("hooks")->as_array()[0].as_object();
  EXPECT_EQ(entry.Find("args"), nullptr) << *folded;
  EXPECT_EQ(entry.Find("command")->as_string(),
            "\"${CLAUDE_PLUGIN_ROOT}\"'/hooks/dir one/a b.sh' 'x y' '$HOME'");
  EXPECT_EQ(paths(*folded), std::vector<std::string>{"hooks/dir one/a b.sh"}) << *folded;
}

TEST(HookCommandForms, NodeRunnerTest) {
  for (const char* yes :
       {"node", " node.exe ", "NODE", "/usr/bin/node", "C:\\Program Files\\nodejs\\node.exe"})
    EXPECT_TRUE(IsNodeHookRunner(yes)) << yes;
  for (const char* no : {"nodejs", "bash", "node/x", ""}) EXPECT_FALSE(IsNodeHookRunner(no)) << no;
}

TEST(HookCommandForms, ShellQuotingKeepsOnlyTheProjectVariableExpandable) {
  struct Case {
    std::string word, want;
  };
  const Case cases[] = {
      {"/h/.claude/hooks/a.cjs", "'/h/.claude/hooks/a.cjs'"},
      {"", "''"},
      {"it's", "'it'\\''s'"},
      {"$HOME/`x`\"\\", "'$HOME/`x`\"\\'"},
      {"${CLAUDE_PROJECT_DIR}/.claude/hooks/a.cjs",
       "\"${CLAUDE_PROJECT_DIR}\"'/.claude/hooks/a.cjs'"},
      {"${CLAUDE_PROJECT_DIR}:$HOME:${CLAUDE_PROJECT_DIR}",
       "\"${CLAUDE_PROJECT_DIR}\"':$HOME:'\"${CLAUDE_PROJECT_DIR}\""},
  };
  for (const Case& c : cases) EXPECT_EQ(ShellQuoteHookArg(c.word, false), c.want) << c.word;
  EXPECT_EQ(FoldSettingsHookCommand("/n/node", {"a b", "c"}, false), "'/n/node' 'a b' 'c'");

  // Windows keeps the double-quoted form, one escape pass outside the variable.
  const Case windows[] = {
      {"C:/Program Files/nodejs/node.exe", "\"C:/Program Files/nodejs/node.exe\""},
      {"", "\"\""},
      {"$HOME/`x`\"\\", "\"\\$HOME/\\`x\\`\\\"\\\\\""},
      {"${CLAUDE_PROJECT_DIR}:$HOME:${CLAUDE_PROJECT_DIR}",
       "\"${CLAUDE_PROJECT_DIR}:\\$HOME:${CLAUDE_PROJECT_DIR}\""},
  };
  for (const Case& c : windows) EXPECT_EQ(ShellQuoteHookArg(c.word, true), c.want) << c.word;
  EXPECT_EQ(FoldSettingsHookCommand("C:/n/node.exe", {"a b"}, true), "\"C:/n/node.exe\" \"a b\"");
}

json::Object Entry(const std::string& json) {
  auto v = json::Decode(json);
  EXPECT_TRUE(v.ok());
  return v.ok() ? v->as_object() : json::Object{};
}

TEST(HookCommandForms, MaterializeRunner) {
  FakeNode node(true);
  struct Case {
    std::string entry;
    bool project;
    std::string want;  // compact entry after
  };
  const Case cases[] = {
      {R"({"command":"node","args":["/h/.claude/hooks/a.cjs"]})", false,
       "{\"command\":\"'" + node.path() + "' '/h/.claude/hooks/a.cjs'\"}"},
      {R"({"command":" node.exe ","args":["${CLAUDE_PROJECT_DIR}/.claude/hooks/a.cjs"]})", true,
       R"({"command":"node \"${CLAUDE_PROJECT_DIR}\"'/.claude/hooks/a.cjs'"})"},
      {R"({"command":"node","args":["${CLAUDE_PROJECT_DIR}/a.cjs","--x"]})", true,
       R"({"command":"node \"${CLAUDE_PROJECT_DIR}\"'/a.cjs' '--x'"})"},
      {R"({"command":"node","args":[]})", false,
       "{\"command\":\"" + node.path() + "\",\"args\":[]}"},
      // Any other program with arguments: one command line of quoted words,
      // so a blank in the program's path stays in it.
      {R"({"command":"tools/node","args":["a.cjs"]})", false,
       R"({"command":"'tools/node' 'a.cjs'"})"},
      {R"({"command":"/usr/bin/node","args":["a.cjs"]})", false,
       R"({"command":"'/usr/bin/node' 'a.cjs'"})"},
      {R"({"command":"${CLAUDE_PROJECT_DIR}/.claude/hooks/dir one/a b.sh","args":["x"]})", true,
       R"({"command":"\"${CLAUDE_PROJECT_DIR}\"'/.claude/hooks/dir one/a b.sh' 'x'"})"},
      {R"({"command":"bash x.sh"})", false, R"({"command":"bash x.sh"})"},
  };
  for (const Case& c : cases) {
    json::Object e = Entry(c.entry);
    ASSERT_FALSE(MaterializeSettingsHookRunner(e, c.project)) << c.entry;
    EXPECT_EQ(json::Compact(json::Value(e)), c.want) << c.entry;
  }
}

TEST(HookCommandForms, MaterializeWithoutNodeFailsAndLeavesTheEntry) {
  FakeNode none(false);
  json::Object e = Entry(R"({"command":"node","args":["/h/a.cjs"]})");
  Error err = MaterializeSettingsHookRunner(e, false);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("executable not found in PATH or standard install locations"),
            std::string::npos);
  EXPECT_EQ(json::Compact(json::Value(e)), R"({"command":"node","args":["/h/a.cjs"]})");
  // The project form needs no resolved runner, whatever its arguments.
  for (const char* args : {R"(["/p/a.cjs"])", R"(["/p/a.cjs","SessionStart"])"}) {
    json::Object p = Entry(std::string(R"({"command":"node","args":)") + args + "}");
    EXPECT_FALSE(MaterializeSettingsHookRunner(p, true)) << args;
    EXPECT_EQ(p.Find("command")->as_string().rfind("node '/p/a.cjs'", 0), 0u) << args;
  }
}

}  // namespace
}  // namespace zv::claude_code
