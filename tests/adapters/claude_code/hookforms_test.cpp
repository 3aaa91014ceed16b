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
  for (const Case& c : cases) EXPECT_EQ(ShellQuoteHookArg(c.word), c.want) << c.word;
  EXPECT_EQ(FoldSettingsHookCommand("/n/node", {"a b", "c"}), "'/n/node' 'a b' 'c'");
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
       "{\"command\":\"'" + node.path() + "' \\\"${CLAUDE_PROJECT_DIR}\\\"'/a.cjs' '--x'\"}"},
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
  // The project form with one argument needs no resolved runner.
  json::Object p = Entry(R"({"command":"node","args":["/p/a.cjs"]})");
  EXPECT_FALSE(MaterializeSettingsHookRunner(p, true));
}

}  // namespace
}  // namespace zv::claude_code
