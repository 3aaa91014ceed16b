/*
 * Pins the status, evidence text and detail arrays of the Codex limits check against throwaway
 * homes and projects. A helper wires a check to one Codex home and a fixed project list. The first
 * test calls it on a folder tree that grows between calls, so later expectations depend on files
 * written earlier and the steps can't be reordered. The second test builds its check by hand
 * because it needs a context that is already cancelled.
 */
#include "adapters/codex/doctor_limits.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/testenv.h"

namespace zv::codex {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

doctor::CheckResult RunLimits(const std::string& home, const std::vector<std::string>& projects) {
  CodexRuntimeLimitsCheck c;
  c.CodexEnabled = true;
  c.CodexHome = home;
  // The lambda borrows projects by reference; that holds because Run is called before this
  // function returns, and c goes away with it.
  c.ProjectDirs = [&](const ctx::Context&) { return projects; };
  doctor::CheckResult r;
  // A finding is reported through r, while a true return would mean that the check itself failed.
  EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
  return r;
}

constexpr const char* kGuardTOML =
    "[[hooks.PreToolUse]]\n[[hooks.PreToolUse.hooks]]\ncommand = \"node /k/sensitive-file-gate.cjs\"\n";

TEST(CodexRuntimeLimitsCheck, ProjectRulesAndGuards) {
  TempDir tmp;
  const std::string home = tmp.Join("home/.codex");
  std::filesystem::create_directories(home);
  EXPECT_EQ(RunLimits(home, {}).Evidence, "no Zolvane Codex project rules or privacy guard found");

  WriteFile(home + "/config.toml", kGuardTOML);
  doctor::CheckResult r = RunLimits(home, {});
  EXPECT_EQ(r.Status, "warn");
  EXPECT_TRUE(r.Advisory);
  EXPECT_EQ(r.Evidence,
            "Codex privacy guard does not cover MCP tool calls (registered in " + home +
                "/config.toml): privacy-block runs for shell and apply_patch only; reads through MCP "
                "and local function tools are not guarded");
  EXPECT_TRUE(r.Details.at("inactive_project_rules").as_array().empty());
  EXPECT_EQ(r.FixCmd, "");

  std::vector<std::string> projects;
  for (int i = 0; i < 7; ++i) {
    const std::string p = tmp.Join("p" + std::to_string(i));
    WriteFile(p + "/.codex/AGENTS.md", "rules\n<!-- zv-managed-rules-begin -->\n");
    projects.push_back(p);
  }
  projects.push_back(projects[0]);                 // the same project twice
  WriteFile(tmp.Join("plain/.codex/AGENTS.md"), "no marker");
  projects.push_back(tmp.Join("plain"));
  projects.push_back(tmp.Join("home"));            // its .codex is the Codex home
  WriteFile(home + "/AGENTS.md", "<!-- zv-managed-rules-x -->");
  r = RunLimits(home, projects);
  const std::string first =
      "Codex project rules are not active in " + tmp.Join("p0/.codex/AGENTS.md") + ", " +
      tmp.Join("p1/.codex/AGENTS.md") + ", " + tmp.Join("p2/.codex/AGENTS.md") + ", " +
      tmp.Join("p3/.codex/AGENTS.md") + ", " + tmp.Join("p4/.codex/AGENTS.md") + " (+ 2 more): ";
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // explanation after the colon unpinned.
  EXPECT_EQ(r.Evidence.rfind(first, 0), 0u) << r.Evidence;
  // Ten folders went in: seven distinct marked projects, p0 again, one without the marker and the
  // parent of the Codex home. Seven count; the evidence names five and folds 7 - 5 = 2 into its
  // suffix.
  EXPECT_EQ(r.Details.at("inactive_project_rules").as_array().size(), 7u);
  // The config.toml written before the projects is still there, so the guard is still found.
  EXPECT_EQ(r.Details.at("privacy_guard_registries").as_array().size(), 1u);
}

TEST(CodexRuntimeLimitsCheck, StoppedScanSaysSo) {
  TempDir tmp;
  CodexRuntimeLimitsCheck c;
  c.CodexEnabled = true;
  c.CodexHome = tmp.Join("none");
  c.ProjectDirs = [](const ctx::Context&) { return std::vector<std::string>{"/x"}; };
  ctx::Cancellable cut = ctx::WithCancel(ctx::Context::Background());
  // Cancelling before Run makes the early stop certain instead of a matter of timing.
  cut.cancel();
  doctor::CheckResult r;
  EXPECT_FALSE(c.Run(cut.ctx, r));
  EXPECT_EQ(r.Status, "skip");
  EXPECT_EQ(r.Evidence.rfind("no Zolvane Codex project rules or privacy guard found; project scan "
                             "stopped early (",
                             0),
            0u)
      << r.Evidence;
}

}  // namespace
}  // namespace zv::codex
