/*
 * Runs the Codex hook registration check over small installs built in a temporary folder and
 * compares its status, evidence and suggested command. Two kinds of kit are covered: those in the
 * skills folder, which declare hooks in a sidecar file and need them registered in config.toml,
 * and native kits, whose ownership record claims hooks registered in hooks.json. The files have to
 * be written before RunCheck is called, and a test may change them and run the check again,
 * because each run builds a new check over the same paths.
 */
#include "adapters/codex/doctor_hooks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "adapters/codex/hooksdoc.h"
#include "support/testenv.h"

namespace zv::codex {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// Builds one PreToolUse group without a matcher. Two commands `node a.js` and `node b.js` become
// two objects in the same inner array, separated by the comma that every entry after the first
// puts in front of itself. Encoding through json keeps special characters in a command valid.
std::string Sidecar(const std::vector<std::string>& commands) {
  std::string body = R"({"hooks":{"PreToolUse":[{"hooks":[)";
  for (size_t i = 0; i < commands.size(); ++i)
    body += (i ? "," : "") + json::Encode(json::Value(json::Object{{"command", json::Value(commands[i])}}));
  return body + "]}]}}";
}

// Every command gets a PreToolUse group of its own, unlike in Sidecar, so a match cannot depend on
// equal grouping. The command is pasted in unescaped and must hold no quote or backslash.
std::string Registered(const std::vector<std::string>& commands) {
  std::string body;
  for (const std::string& c : commands)
    body += "[[hooks.PreToolUse]]\n[[hooks.PreToolUse.hooks]]\ncommand = \"" + c + "\"\n";
  return body;
}

// Nothing is created at these paths, so a test that writes no file sees the check on a machine
// without kits. Run must return false even when the check warns, since findings travel in the
// result.
doctor::CheckResult RunCheck(const TempDir& tmp) {
  CodexHookRegistrationCheck c;
  c.CodexEnabled = true;
  c.SkillsRoot = tmp.Join("skills");
  c.ConfigPath = tmp.Join("config.toml");
  c.CodexHome = tmp.Join("codex-home");
  c.ZolvaneHome = tmp.Join("zv-home");
  c.ProjectDir = tmp.Join("project");
  doctor::CheckResult r;
  EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
  return r;
}

// Walks from no skills root, through a root whose only hooks.json lies one level too high, to kits
// that are found.
TEST(CodexHookRegistrationCheck, KitsTwoLevelsDownPreferringTheCodexSidecar) {
  TempDir tmp;
  EXPECT_EQ(RunCheck(tmp).Evidence, "codex skills root does not exist, no kits installed");
  // Directly in the root: not a kit here.
  WriteFile(tmp.Join("skills/zv-top/hooks/hooks.json"), Sidecar({"node top.js"}));
  EXPECT_EQ(RunCheck(tmp).Evidence, "no hooks.json sidecar found in any installed codex kit");

  // This kit has two sidecars and the one under .codex wins: `node ignored.js` is never
  // registered, yet the check stays ok. `node a.js` is declared by both kits but counts once,
  // giving 2 with `node b.js`. `node extra.js` is registered without being declared and does not
  // matter.
  WriteFile(tmp.Join("skills/group/zv-demo/hooks/hooks.json"), Sidecar({"node ignored.js"}));
  WriteFile(tmp.Join("skills/group/zv-demo/.codex/hooks.json"), Sidecar({"node a.js", "node b.js"}));
  WriteFile(tmp.Join("skills/other/second/hooks/hooks.json"), Sidecar({"node a.js"}));
  WriteFile(tmp.Join("config.toml"), Registered({"node a.js", "node b.js", "node extra.js"}));
  doctor::CheckResult r = RunCheck(tmp);
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "2 codex hook(s) registered");

  // With only `node a.js` left, `node b.js` is missing. The command names its kit without the zv-
  // prefix of the folder.
  WriteFile(tmp.Join("config.toml"), Registered({"node a.js"}));
  r = RunCheck(tmp);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence, "1 declared codex hook(s) not registered in config.toml:\n  node b.js");
  EXPECT_EQ(r.FixCmd, "zv kit init demo --global --target codex --force");
}

// No config.toml exists here, yet the warning is about the variables, so they are reported ahead
// of a missing config. Both spellings, with and without braces, count. The command names the
// second kit because the first one's hook is clean of them.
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
  // The commands go in from g down to a, so the expected list from a to e shows that the check
  // sorts them. Five are printed, and 7 - 5 = 2 go into the closing count.
  for (char c = 'g'; c >= 'a'; --c) seven.push_back(std::string("node ") + c + ".js");
  WriteFile(tmp.Join("skills/g/zv-demo/hooks/hooks.json"), Sidecar(seven));
  doctor::CheckResult r = RunCheck(tmp);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.FixCmd, "zv kit init demo --global --target codex --force");
  EXPECT_EQ(r.Evidence.rfind("codex_hook_registration: config.toml not found or unreadable: ", 0), 0u);
  EXPECT_NE(r.Evidence.find(" — run 'zv kit init demo --global --target codex --force' to register hooks"),
            std::string::npos);

  // A file that exists but does not parse must show up with its path and the parse error, not as a
  // list of missing hooks.
  WriteFile(tmp.Join("config.toml"), "[hooks\n");
  r = RunCheck(tmp);
  EXPECT_NE(r.Evidence.find("parse " + tmp.Join("config.toml") + ": "), std::string::npos) << r.Evidence;

  // Empty text is valid TOML with no hooks, so this time all seven commands are reported as
  // unregistered.
  WriteFile(tmp.Join("config.toml"), "");
  r = RunCheck(tmp);
  EXPECT_EQ(r.Evidence,
            "7 declared codex hook(s) not registered in config.toml:\n  node a.js\n  node b.js\n  "
            "node c.js\n  node d.js\n  node e.js\n  (+ 2 more)");
}

// A default-constructed check counts as not enabled and returns before the empty paths matter. The
// core kit gets no reinstall command.
TEST(CodexHookRegistrationCheck, DisabledAndCore) {
  CodexHookRegistrationCheck c;
  doctor::CheckResult r;
  EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
  EXPECT_EQ(r.Evidence, "codex adapter not enabled in setup");
  EXPECT_EQ(CodexHookReinstallCommand("core"), "");
}

// A native kit's hooks as an install leaves them: the registration in the
// Codex root's hooks.json, the script in its hooks folder, the claim in the
// kit's ownership record and features.hooks on. Each breakage is found.
TEST(CodexHookRegistrationCheck, NativeKitsHooksAndTheirSwitch) {
  // `global` picks the Codex root, the lifecycle folder and whether the suggested command carries
  // --global. An empty `breakage` marks a healthy install.
  struct Case {
    const char* name;
    bool global;
    std::function<void(const std::string& root)> breakage;
    std::string status, evidence_part;
  };
  const std::string on = "# --- qm-managed-features-start ---\n[features]\nhooks = true\n"
                         "# --- qm-managed-features-end ---\n";
  // The evidence separates a switch that is set to false from one that is absent, as the third and
  // fourth cases show.
  const Case cases[] = {
      {"project, healthy", false, {}, "ok", "1 codex hook(s) registered"},
      {"global, healthy", true, {}, "ok", "1 codex hook(s) registered"},
      {"hooks = false in the fenced block", false,
       [](const std::string& root) {
         WriteFile(root + "/config.toml", "# --- qm-managed-features-start ---\n[features]\n"
                                          "hooks = false\n# --- qm-managed-features-end ---\n");
       },
       "warn", "features.hooks is not true in "},
      {"global, switch never set", true,
       [](const std::string& root) { WriteFile(root + "/config.toml", "model = \"x\"\n"); },
       "warn", "features.hooks is not set in "},
      {"script deleted", true,
       [](const std::string& root) { std::filesystem::remove(root + "/hooks/pre.sh"); }, "warn",
       "/hooks/pre.sh is missing"},
      {"registration removed", false,
       [](const std::string& root) { WriteFile(root + "/hooks.json", R"({"hooks":{}})"); }, "warn",
       "PreToolUse[Bash] sh pre.sh is not registered in "},
      {"hooks.json corrupt", false,
       [](const std::string& root) { WriteFile(root + "/hooks.json", R"({"hooks":)"); }, "warn",
       "codex hooks: parse "},
  };
  for (const Case& k : cases) {
    TempDir tmp;
    const std::string root = k.global ? tmp.Join("codex-home") : tmp.Join("project/.codex");
    const std::string lifecycle = k.global ? tmp.Join("zv-home/adapters/codex/demo")
                                           : tmp.Join("project/.zolvane/adapters/codex/demo");
    WriteFile(lifecycle + "/.zolvane/install-manifest.json", R"({"version":1,"kit":"demo"})");
    json::Value entry(json::Object{{"command", json::Value("sh pre.sh")}});
    // The key is computed by the adapter's own function from event, matcher and entry. These have
    // to agree with the hooks.json written below, or the healthy cases would report the hook as
    // unregistered.
    const std::string key = CodexHookOwnershipKey("PreToolUse", "Bash", entry);
    WriteFile(lifecycle + "/codex-ownership.json",
              "{\"paths\":[" + json::Quote(root + "/hooks/pre.sh") + "],\"hook_ids\":[" +
                  json::Quote(key) + "]}");
    WriteFile(root + "/hooks/pre.sh", "#!/bin/sh\n");
    WriteFile(root + "/hooks.json",
              R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"command":"sh pre.sh"}]}]}})");
    WriteFile(root + "/config.toml", on);
    // Damage comes last, over a complete install, so each failing case differs from a healthy one
    // in a single point. An empty std::function has to be skipped, as calling it would throw.
    if (k.breakage) k.breakage(root);
    doctor::CheckResult r = RunCheck(tmp);
    EXPECT_EQ(r.Status, k.status) << k.name << ": " << r.Evidence;
    EXPECT_NE(r.Evidence.find(k.evidence_part), std::string::npos) << k.name << ": " << r.Evidence;
    if (k.status == "warn") {
      EXPECT_EQ(r.FixCmd, k.global ? "zv kit refresh demo --target codex --global --yes"
                                   : "zv kit refresh demo --target codex --yes")
          << k.name;
    }
  }
}

}  // namespace
}  // namespace zv::codex
