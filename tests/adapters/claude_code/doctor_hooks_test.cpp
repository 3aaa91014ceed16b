/*
 * Covers two doctor checks that look at the active Claude Code installs, here called surfaces: one
 * verifies that declared hooks and their scripts exist, the other reports on the hook log. Each
 * test builds user or project installs with DoctorHomes, runs a check through Registration or Log,
 * and compares the status, evidence and per-surface details. The problem list and the repair
 * command are also tested directly, without files.
 */
#include "adapters/claude_code/doctor_hooks.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "doctor_fixture.h"

namespace zv::claude_code {
namespace {

using testfixture::DoctorHomes;
using zv::testing::WriteFile;
namespace fs = std::filesystem;

doctor::CheckResult Registration(const DoctorHomes& h) {
  HookRegistrationCheck c;
  c.ClaudeHome = h.claude;
  c.ZolvaneHome = h.product;
  c.ProjectDir = h.project;
  doctor::CheckResult r;
  EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
  return r;
}

// Puts all scripts under a single Bash matcher, one command handler each. ${CLAUDE_PLUGIN_ROOT} is
// written literally, and the check has to replace it with the plugin folder: for a.js it must look
// at hooks/a.js below that folder.
std::string Manifest(const std::vector<std::string>& scripts) {
  std::string handlers;
  for (size_t i = 0; i < scripts.size(); ++i)
    handlers += std::string(i ? "," : "") + R"({"type":"command","command":"node ${CLAUDE_PLUGIN_ROOT}/hooks/)" +
                scripts[i] + R"("})";
  return R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[)" + handlers + "]}]}}";
}

// The reference points into r, so it must not be used after r is gone or has been assigned a new
// result.
const json::Value& Row(const doctor::CheckResult& r, size_t i) {
  return r.Details.at("surfaces").as_array().at(i);
}

TEST(HookRegistrationCheck, NoSurfaces) {
  DoctorHomes h;
  doctor::CheckResult r = Registration(h);
  // A Claude home without any kit gives skip and not ok, since nothing was verified.
  EXPECT_EQ(r.Status, "skip");
  EXPECT_EQ(r.Evidence, "no active Claude Code hook install surfaces found");
}

TEST(HookRegistrationCheck, AbsentManifestTheInstallDoesNotListIsNoProblem) {
  DoctorHomes h;
  h.EnablePlugin("demo");
  const std::string dir = h.PluginTree("demo");
  // The install lists only a skill, so a missing hooks.json is what it promised. The row then
  // shows 0 declared hooks and no error.
  WriteFile(dir + "/.zolvane/install-manifest.json",
            R"({"version":1,"kit":"demo","files":[{"rel_path":"skills/a/SKILL.md","sha256":"x"}]})");
  doctor::CheckResult r = Registration(h);
  EXPECT_EQ(r.Status, "skip");
  EXPECT_EQ(r.Evidence, "active Claude Code installs declare no hooks");
  EXPECT_EQ(Row(r, 0).Get("declared")->number_text(), "0");
  EXPECT_EQ(Row(r, 0).Get("error"), nullptr);

  // Listed by the install but gone: a problem, and the plugin reinstall.
  WriteFile(dir + "/.zolvane/install-manifest.json",
            R"({"version":1,"kit":"demo","files":[{"rel_path":"hooks/hooks.json","sha256":"x"}]})");
  r = Registration(h);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence, "1 hook registration problem(s):\n  user/plugin demo: active hook manifest " +
                            dir + "/hooks/hooks.json is missing");
  EXPECT_EQ(r.FixCmd, "zv kit init demo --target claude-code --global --switch-to-plugin --force");

  // No install manifest at all: the same problem.
  fs::remove_all(dir + "/.zolvane");
  EXPECT_EQ(Registration(h).Status, "warn");
}

TEST(HookRegistrationCheck, PluginManifestAndItsScripts) {
  DoctorHomes h;
  h.EnablePlugin("demo");
  const std::string dir = h.PluginTree("demo");
  // Two scripts are declared but only a.js is written, so exactly one problem is expected, for
  // b.js.
  WriteFile(dir + "/hooks/hooks.json", Manifest({"a.js", "b.js"}));
  WriteFile(dir + "/hooks/a.js", "");
  doctor::CheckResult r = Registration(h);
  EXPECT_EQ(r.Status, "warn");
  const std::string prefix =
      "1 hook registration problem(s):\n  user/plugin demo: hook entrypoint " + dir + "/hooks/b.js: ";
  // Only the start is compared, because the reason after the path is not fixed by this test.
  EXPECT_EQ(r.Evidence.rfind(prefix, 0), 0u) << r.Evidence;
  // A surface with an error gives no count of declared hooks, so readers of the details must not
  // expect the field in every row.
  EXPECT_EQ(Row(r, 0).Get("declared"), nullptr);
  EXPECT_EQ(Row(r, 0).GetString("error").rfind("hook entrypoint " + dir + "/hooks/b.js", 0), 0u);

  // A folder at the script's path exists but cannot be run as a script, so existence alone must
  // not satisfy the check.
  fs::create_directories(dir + "/hooks/b.js.d");
  WriteFile(dir + "/hooks/hooks.json", Manifest({"a.js", "b.js.d"}));
  r = Registration(h);
  EXPECT_EQ(r.Evidence, "1 hook registration problem(s):\n  user/plugin demo: hook entrypoint " +
                            dir + "/hooks/b.js.d: not a regular file");

  // The same script declared twice counts as two hooks: the number in the evidence is of handlers,
  // not of distinct files.
  WriteFile(dir + "/hooks/hooks.json", Manifest({"a.js", "a.js"}));
  r = Registration(h);
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "2 hook(s) available across 1 active surface(s)");
  EXPECT_EQ(Row(r, 0).GetString("manifest_path"), dir + "/hooks/hooks.json");
  EXPECT_EQ(Row(r, 0).Get("settings_path"), nullptr);
}

TEST(HookRegistrationCheck, RepairCommandOnlyWhenOneKit) {
  DoctorHomes h;
  h.EnablePlugin("alpha");
  h.EnablePlugin("beta");
  // Plugin roots that were enabled but never written.
  doctor::CheckResult r = Registration(h);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence, "2 hook registration problem(s):\n  user/plugin alpha: enabled plugin root " +
                            h.plugins + "/zv-alpha does not exist\n  user/plugin beta: enabled "
                            "plugin root " + h.plugins + "/zv-beta does not exist");
  // One command repairs one kit. With problems in both alpha and beta no single command would do,
  // so none is offered.
  EXPECT_EQ(r.FixCmd, "");
}

TEST(HookRegistrationProblems, FirstFiveAndTheRest) {
  std::vector<std::string> seven;
  // The loop yields the seven letters a to g. Five are printed and the other 7 - 5 = 2 appear only
  // as a number; the one-item list below has no such closing line.
  for (char c = 'a'; c < 'h'; ++c) seven.push_back(std::string(1, c));
  EXPECT_EQ(BuildHookRegistrationProblems(seven),
            "7 hook registration problem(s):\n  a\n  b\n  c\n  d\n  e\n  (+ 2 more)");
  EXPECT_EQ(BuildHookRegistrationProblems({"x"}), "1 hook registration problem(s):\n  x");
}

TEST(HookRepairCommand, ByScopeAndMode) {
  struct Case {
    HookSurface s;
    std::string want;
  };
  // User scope adds --global and plugin mode adds --switch-to-plugin, independently of each other.
  // When a surface names several kits, as in "demo,other", the command uses the first.
  const Case cases[] = {
      {NewHookSurface("demo,other", "user", "native", "/c", false),
       "zv kit init demo --target claude-code --global --force"},
      {NewHookSurface("demo", "user", "plugin", "/p", false),
       "zv kit init demo --target claude-code --global --switch-to-plugin --force"},
      {NewHookSurface("demo", "project", "native", "/q/.claude", true),
       "zv kit init demo --target claude-code --force"},
      {NewHookSurface("demo", "project", "plugin", "/q/zv-demo", false),
       "zv kit init demo --target claude-code --switch-to-plugin --force"},
  };
  for (const Case& c : cases) EXPECT_EQ(HookRepairCommand(c.s), c.want);
}

// Leaving plugin_root empty makes the check find its logs from the active surfaces or, if there
// are none, from a default path.
doctor::CheckResult Log(const DoctorHomes& h, const std::string& plugin_root = "") {
  HookLogCheck c;
  c.PluginRoot = plugin_root;
  c.ClaudeHome = h.claude;
  c.ZolvaneHome = h.product;
  c.ProjectDir = h.project;
  doctor::CheckResult r;
  EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
  return r;
}

TEST(HookLogCheck, DefaultLogWithoutSurfaces) {
  DoctorHomes h;
  doctor::CheckResult r = Log(h);
  EXPECT_EQ(r.Status, "ok");
  // With no surface to ask, the check falls back to this fixed plugin folder under the user's
  // home. A log that does not exist yet is normal and keeps the status ok.
  const std::string path = h.home() + "/.claude/plugins/zv-torvik/hooks/.logs/hook-log.jsonl";
  EXPECT_EQ(r.Evidence, "hook log " + path + " does not exist yet");
  EXPECT_EQ(r.Details.at("path").as_string(), path);
  EXPECT_FALSE(r.Details.at("exists").as_bool());
}

TEST(HookLogCheck, OneSurfaceLogFromTheFuture) {
  DoctorHomes h;
  h.NativeInstall("demo");
  const std::string log = h.claude + "/hooks/.logs/hook-log.jsonl";
  // One line parses and one does not. The broken line is counted in parse_errors but not in
  // total_entries, and it does not lower the status.
  WriteFile(log,
            R"({"ts":"2026-01-02T03:04:05Z","hook":"guard","status":"ok"})"
            "\n"
            "not json\n");
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(24);
  // Access and modification time are both set a day ahead. The age would come out as about -86400
  // seconds, and the check must report 0 instead.
  const struct timespec times[2] = {
      {std::chrono::system_clock::to_time_t(later), 0},
      {std::chrono::system_clock::to_time_t(later), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
  doctor::CheckResult r = Log(h);
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Details.at("age_seconds").number_text(), "0");
  EXPECT_EQ(r.Details.at("total_entries").number_text(), "1");
  EXPECT_EQ(r.Details.at("parse_errors").number_text(), "1");
  EXPECT_EQ(r.Details.at("last_event_at").as_string(), "2026-01-02T03:04:05Z");
  EXPECT_FALSE(r.Details.at("truncated").as_bool());
  EXPECT_EQ(r.Details.at("size_bytes").number_text(), std::to_string(fs::file_size(log)));
  // The evidence is compared in two parts, before and after the modification time, so the test
  // does not depend on how that time is written.
  EXPECT_EQ(r.Evidence.rfind("hook log " + log + " has " + std::to_string(fs::file_size(log)) +
                                 " bytes, modified ",
                             0),
            0u);
  EXPECT_NE(r.Evidence.find(" (0s ago), 1 parsed event(s)"), std::string::npos) << r.Evidence;
  const json::Value& logs = r.Details.at("logs");
  ASSERT_EQ(logs.as_array().size(), 1u);
  EXPECT_EQ(logs.as_array()[0].GetString("kit"), "demo");
  EXPECT_EQ(logs.as_array()[0].GetString("mode"), "native");
}

TEST(HookLogCheck, SeveralSurfacesCountExistingLogs) {
  DoctorHomes h;
  h.NativeInstall("demo");
  h.EnablePlugin("demo");
  h.PluginTree("demo");
  h.EnableProjectPlugin("demo");
  // Only the project plugin gets a log, and it is empty: existence is what counts, which gives 1
  // of the 3 surfaces.
  WriteFile(h.project + "/zv-demo/hooks/.logs/hook-log.jsonl", "");
  doctor::CheckResult r = Log(h);
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "1 of 3 active hook log surface(s) exist");
  // The top-level path is that of the first surface, the native install, even though its log does
  // not exist and another one does.
  EXPECT_EQ(r.Details.at("path").as_string(), h.claude + "/hooks/.logs/hook-log.jsonl");
  EXPECT_EQ(r.Details.at("logs").as_array().size(), 3u);
  // User surfaces come before project ones, so the project plugin is the last of the three rows.
  EXPECT_EQ(r.Details.at("logs").as_array()[2].GetString("scope"), "project");
}

}  // namespace
}  // namespace zv::claude_code
