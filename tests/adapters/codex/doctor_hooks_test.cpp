#include "adapters/codex/doctor_hooks.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/testenv.h"

namespace zv::codex {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

std::string Sidecar(const std::vector<std::string>& commands) {
  std::string body = R"({"hooks":{"PreToolUse":[{"hooks":[)";
  for (size_t i = 0; i < commands.size(); ++i)
    body += (i ? "," : "") + json::Encode(json::Value(json::Object{{"command", json::Value(commands[i])}}));
  return body + "]}]}}";
}

std::string Registered(const std::vector<std::string>& commands) {
  std::string body;
  for (const std::string& c : commands)
    body += "[[hooks.PreToolUse]]\n[[hooks.PreToolUse.hooks]]\ncommand = \"" + c + "\"\n";
  return body;
}

doctor::CheckResult RunCheck(const TempDir& tmp) {
  CodexHookRegistrationCheck c;
  c.CodexEnabled = true;
  c.SkillsRoot = tmp.Join("skills");
  c.ConfigPath = tmp.Join("config.toml");
  doctor::CheckResult r;
  EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
  return r;
}

TEST(CodexHookRegistrationCheck, KitsTwoLevelsDownPreferringTheCodexSidecar) {
  TempDir tmp;
  EXPECT_EQ(RunCheck(tmp).Evidence, "codex skills root does not exist, no kits installed");
  // Directly in the root: not a kit here.
  WriteFile(tmp.Join("skills/zv-top/hooks/hooks.json"), Sidecar({"node top.js"}));
  EXPECT_EQ(RunCheck(tmp).Evidence, "no hooks.json sidecar found in any installed codex kit");

  WriteFile(tmp.Join("skills/group/zv-demo/hooks/hooks.json"), Sidecar({"node ignored.js"}));
  WriteFile(tmp.Join("skills/group/zv-demo/.codex/hooks.json"), Sidecar({"node a.js", "node b.js"}));
  WriteFile(tmp.Join("skills/other/second/hooks/hooks.json"), Sidecar({"node a.js"}));
  WriteFile(tmp.Join("config.toml"), Registered({"node a.js", "node b.js", "node extra.js"}));
  doctor::CheckResult r = RunCheck(tmp);
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "2 codex hook(s) registered");

  WriteFile(tmp.Join("config.toml"), Registered({"node a.js"}));
  r = RunCheck(tmp);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence, "1 declared codex hook(s) not registered in config.toml:\n  node b.js");
  EXPECT_EQ(r.FixCmd, "zv kit init demo --global --target codex --force");
}

TEST(CodexHookRegistrationCheck, ClaudeOnlyVariablesEvenWithoutConfig) {
  TempDir tmp;
  WriteFile(tmp.Join("skills/g/zv-first/hooks/hooks.json"), Sidecar({"node ok.js"}));
  WriteFile(tmp.Join("skills/g/zv-second/hooks/hooks.json"),
            Sidecar({"node $CLAUDE_PROJECT_DIR/x.js", "node ${CLAUDE_PLUGIN_ROOT}/y.js"}));
  doctor::CheckResult r = RunCheck(tmp);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence,
            "2 declared codex hook command(s) contain Claude Code-only variable(s):\n  node "
            "$CLAUDE_PROJECT_DIR/x.js\n  node ${CLAUDE_PLUGIN_ROOT}/y.js");
  EXPECT_EQ(r.FixCmd, "zv kit init second --global --target codex --force");
}

TEST(CodexHookRegistrationCheck, MissingConfigAndLongMissingList) {
  TempDir tmp;
  std::vector<std::string> seven;
  for (char c = 'g'; c >= 'a'; --c) seven.push_back(std::string("node ") + c + ".js");
  WriteFile(tmp.Join("skills/g/zv-demo/hooks/hooks.json"), Sidecar(seven));
  doctor::CheckResult r = RunCheck(tmp);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.FixCmd, "zv kit init demo --global --target codex --force");
  EXPECT_EQ(r.Evidence.rfind("codex_hook_registration: config.toml not found or unreadable: ", 0), 0u);
  EXPECT_NE(r.Evidence.find(" — run 'zv kit init demo --global --target codex --force' to register hooks"),
            std::string::npos);

  WriteFile(tmp.Join("config.toml"), "[hooks\n");
  r = RunCheck(tmp);
  EXPECT_NE(r.Evidence.find("parse " + tmp.Join("config.toml") + ": "), std::string::npos) << r.Evidence;

  WriteFile(tmp.Join("config.toml"), "");
  r = RunCheck(tmp);
  EXPECT_EQ(r.Evidence,
            "7 declared codex hook(s) not registered in config.toml:\n  node a.js\n  node b.js\n  "
            "node c.js\n  node d.js\n  node e.js\n  (+ 2 more)");
}

TEST(CodexHookRegistrationCheck, DisabledAndCore) {
  CodexHookRegistrationCheck c;
  doctor::CheckResult r;
  EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
  EXPECT_EQ(r.Evidence, "codex adapter not enabled in setup");
  EXPECT_EQ(CodexHookReinstallCommand("core"), "");
}

}  // namespace
}  // namespace zv::codex
