// Claude Code itself reads what the edits write: user-scope MCP servers in
// <config>/.claude.json (a document Claude Code keeps many other members in)
// and project servers in .mcp.json; guided settings and hook switches in
// settings.json, which `claude doctor` checks. Runs only where the claude
// program is installed; ZV_TEST_CLAUDE_BIN may name it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "install/guidedsettings/guidedsettings.h"
#include "install/harnessconfig/harnessconfig.h"
#include "install/harnessconfig/hooks.h"
#include "support/agent_programs.h"
#include "support/testenv.h"

namespace zv::harnessconfig {
namespace {

using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::TempDir;

// Gives each test its own temporary home and project for running the real program. The settings
// folder is not created here, because a test makes it itself and expects that mkdir to succeed.
class ClaudeCode : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = zv::testing::ClaudeProgram();
    // The skip returns from SetUp at once and keeps the test body from running, so nothing below
    // has to deal with an empty program_.
    if (program_.empty())
      GTEST_SKIP() << "the claude program is not installed (ZV_TEST_CLAUDE_BIN names one)";
    ASSERT_EQ(::mkdir(project().c_str(), 0700), 0);
  }

  std::string config() const { return home_.home() + "/.claude"; }
  std::string project() const { return dir_.Join("proj"); }

  // Runs claude offline against the temporary home; returns its output.
  std::string Claude(const std::vector<std::string>& args) {
    return zv::testing::RunClaudeOffline(program_, home_.home(), config(), project(), args);
  }

  ScopedHome home_;
  TempDir dir_;
  std::string program_;
};

// /bin/true exits at once and never answers as a server, so the tests look at the listed name and
// command, not at a connection. The env value carries &, < and >, which the writer stores as
// escapes.
MCPServerWrite StdioServer(std::string name, std::vector<std::string> args) {
  MCPServerWrite w;
  w.Name = std::move(name);
  w.Command = "/bin/true";
  w.Args = std::move(args);
  w.Env = std::map<std::string, std::string>{{"TOKEN", "abcd1234secret&<>"}};
  return w;
}

TEST_F(ClaudeCode, ListsTheServersWeWroteAndStillReadsItsOwnFileAfterAnEdit) {
  Source user;
  user.Path = config() + "/.claude.json";
  user.BackupKind = "mcp-json";
  ASSERT_EQ(::mkdir(config().c_str(), 0700), 0);
  // The argument "a<&>b" is stored in escaped form, and the listing below must show it unescaped,
  // which proves that Claude Code decodes it.
  ASSERT_TRUE(UpsertClaudeMCPServer(user, StdioServer("usr", {"a<&>b"})).ok());

  Source proj;
  proj.Path = project() + "/.mcp.json";
  ASSERT_TRUE(UpsertClaudeMCPServer(proj, StdioServer("db", {"server.js"})).ok());
  MCPServerWrite web;
  web.Name = "web";
  web.Transport = "http";
  // The .invalid domain is reserved and never resolves, so no real server is reached. The & in the
  // query tests escaping within a URL.
  web.URL = "https://example.invalid/mcp?x=1&y=2";
  web.Headers = std::map<std::string, std::string>{{"Authorization", "Bearer abc&def"}};
  ASSERT_TRUE(UpsertClaudeMCPServer(proj, web).ok());

  std::string listed = Claude({"mcp", "list"});
  // This word in the listing is taken as the sign of a complaint about a configuration file.
  EXPECT_EQ(listed.find("diagnostics"), std::string::npos) << listed;
  EXPECT_NE(listed.find("usr: /bin/true a<&>b"), std::string::npos) << listed;
  EXPECT_NE(listed.find("db: /bin/true server.js"), std::string::npos) << listed;
  EXPECT_NE(listed.find("web: https://example.invalid/mcp?x=1&y=2 (HTTP)"), std::string::npos)
      << listed;
  std::string got = Claude({"mcp", "get", "usr"});
  EXPECT_NE(got.find("Args: a<&>b"), std::string::npos) << got;

  // Claude Code has meanwhile added its own members to .claude.json; our
  // canonical rewrite keeps them and Claude Code keeps reading the file.
  std::string theirs = ReadFile(user.Path);
  // Makes sure there is a foreign member to lose; otherwise the check after the removal would
  // prove nothing.
  ASSERT_NE(theirs.find("firstStartTime"), std::string::npos) << theirs;
  auto removed = RemoveClaudeMCPServer(user, "usr");
  ASSERT_TRUE(removed.ok()) << removed.error().Message();
  EXPECT_TRUE(removed->Changed);
  EXPECT_NE(ReadFile(user.Path).find("firstStartTime"), std::string::npos);
  listed = Claude({"mcp", "list"});
  EXPECT_EQ(listed.find("diagnostics"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("usr:"), std::string::npos) << listed;
  // The db server lives in the project's own file, so removing usr from the user file must leave
  // it listed.
  EXPECT_NE(listed.find("db: /bin/true server.js"), std::string::npos) << listed;
}

// The complaints of `claude doctor` about the settings files, "" when none.
std::string InvalidSettings(const std::string& doctor) {
  size_t at = doctor.find("Invalid settings");
  if (at == std::string::npos) return {};
  // Cuts at the next blank line. Without one, find gives npos and the huge length makes substr
  // take the rest of the text.
  return doctor.substr(at, doctor.find("\n\n", at) - at);
}

TEST_F(ClaudeCode, FindsNoInvalidSettingsAfterGuidedEditsAndHookSwitches) {
  const std::string settings = config() + "/settings.json";
  testing::WriteFile(settings, R"({"env":{"A":"1"},"hooks":{
    "PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"node guard.js && true"},
                                            {"type":"command","command":"lint","timeout":30}]}],
    "Stop":[{"hooks":[{"type":"command","command":"notify"}]}]}})");

  guidedsettings::PathContext paths;
  paths.CWD = project();
  paths.ClaudeHome = config();
  struct Edit {
    const char* field;
    const char* value;
  };
  // The four edits pile up in one file, so the single doctor run afterwards judges them together.
  // The status line command adds quotes and angle brackets that need escaping.
  for (const Edit& e : {Edit{"model", "opus"}, Edit{"permissions.defaultMode", "acceptEdits"},
                        Edit{"statusLine.command", "echo \"<branch>\" && date"},
                        Edit{"telemetry.enabled", "true"}}) {
    guidedsettings::MutationRequest req;
    req.Harness = "claude-code";
    req.Scope = "global";
    req.Field = e.field;
    req.Value = e.value;
    req.ZolvaneHome = home_.zolvane_home();
    req.Paths = paths;
    auto out = guidedsettings::ApplyMutation(req);
    ASSERT_TRUE(out.ok()) << e.field << ": " << out.error().Message();
  }
  EXPECT_EQ(InvalidSettings(Claude({"doctor"})), "");

  Source src;
  src.Path = settings;
  src.AllowlistRoot = config();
  src.Home = home_.zolvane_home();
  src.BackupKind = "hooks-json";
  std::vector<std::string> keys;
  // The entries omit the "type" that the file has, and the identity made from them must still find
  // the stored hook. The Stop group has no matcher, which is given as "".
  for (const auto& [event, matcher, entry] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"PreToolUse", "Bash", R"({"command":"node guard.js && true"})"},
           {"Stop", "", R"({"command":"notify"})"}}) {
    HookRef hook;
    hook.Harness = "claude-code";
    hook.Event = event;
    hook.Matcher = matcher;
    auto decoded = json::Decode(entry);
    ASSERT_TRUE(decoded.ok());
    hook.EntryIdentity = ClaudeHookEntryIdentity(*decoded);
    // The key is built from the entry identity, so that has to be set first.
    hook.IdentityKey = ClaudeHookIdentityKey(event, matcher, hook.EntryIdentity);
    auto off = DisableHook(src, "", hook);
    ASSERT_TRUE(off.ok()) << off.error().Message();
    // Enabling needs nothing but this key, so it is kept for the second loop.
    keys.push_back(hook.IdentityKey);
    EXPECT_EQ(InvalidSettings(Claude({"doctor"})), "") << ReadFile(settings);
  }
  for (const std::string& key : keys) {
    auto on = EnableHook(src, "", key);
    ASSERT_TRUE(on.ok()) << on.error().Message();
  }
  EXPECT_EQ(InvalidSettings(Claude({"doctor"})), "") << ReadFile(settings);

  // The check does see a broken file.
  ASSERT_TRUE(ApplySetting(src, "", "permissions.defaultMode", json::Value("bogus"), false).ok());
  // ApplySetting lets "bogus" through, where a guided edit would refuse it. If doctor ever worded
  // its heading differently, this line would fail, while the checks for "" above would go on
  // passing.
  EXPECT_NE(InvalidSettings(Claude({"doctor"})), "");
}

}  // namespace
}  // namespace zv::harnessconfig
