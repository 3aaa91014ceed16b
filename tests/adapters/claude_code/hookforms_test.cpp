#include "adapters/claude_code/hookforms.h"

#include <gtest/gtest.h>

#include "support/claude_fake_node.h"

namespace zv::claude_code {
namespace {

using testfixture::FakeNode;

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
      {R"({"command":"tools/node","args":["a.cjs"]})", false,
       R"({"command":"tools/node","args":["a.cjs"]})"},
      {R"({"command":"/usr/bin/node","args":["a.cjs"]})", false,
       R"({"command":"/usr/bin/node","args":["a.cjs"]})"},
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
