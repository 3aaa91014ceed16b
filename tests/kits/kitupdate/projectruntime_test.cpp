// The refresh of a project's runtime installs: the selection, the tree's
// runtime and the candidate kits, the plan's refusals, and a cancelled run.
#include "kits/kitupdate/projectruntime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ctx/context.h"

namespace zv::kitupdate {
namespace {

TEST(ProjectRuntime, SelectionTreeRuntimeAndCandidates) {
  auto none = ParseProjectRuntimeSelection(" ");
  ASSERT_TRUE(none.ok());
  // Without a selection the answer is claude-code, even though the list names codex alone.
  EXPECT_EQ(TreeRuntime(*none, {"codex"}), "claude-code");
  auto codex = ParseProjectRuntimeSelection("codex");
  ASSERT_TRUE(codex.ok());
  // Selecting codex is not enough to get a codex tree. While claude-code is also in the list it
  // wins, and codex is chosen once it stands alone.
  EXPECT_EQ(TreeRuntime(*codex, {"claude-code", "codex"}), "claude-code");
  EXPECT_EQ(TreeRuntime(*codex, {"codex"}), "codex");
  EXPECT_FALSE(ParseProjectRuntimeSelection("nonsense-runtime").ok());

  ProjectRuntimeServices svc;
  svc.installedKitIDs = [](const std::string&) {
    return std::vector<std::string>{"zeta", "core", " alpha ", "Bad Id", "alpha"};
  };
  // Kits named by the caller are final. They keep their order, b before a, and neither x nor the
  // installed kits are added.
  EXPECT_EQ(ProjectRuntimeCandidateKits("/p", {"b", "a"}, {"x"}, svc),
            (std::vector<std::string>{"b", "a"}));
  // With no named kits, the installed ids and the third argument are merged. " alpha " is trimmed
  // and falls together with alpha, core and the malformed "Bad Id" are dropped, mid joins, and the
  // result is sorted.
  EXPECT_EQ(ProjectRuntimeCandidateKits("/p", {}, {"mid", "core"}, svc),
            (std::vector<std::string>{"alpha", "mid", "zeta"}));
  EXPECT_EQ(MaxCLIVersion("", "1.0.0"), "1.0.0");
  // Parts are compared as numbers: 10 is greater than 2, while a text comparison would put 1.2.0
  // last.
  EXPECT_EQ(MaxCLIVersion("1.2.0", "1.10.0"), "1.10.0");
  EXPECT_EQ(MaxCLIVersion("1.2.0", ""), "1.2.0");

  ProjectRuntimeParams p;
  p.incomingVersions = {{"a", "2.0.0"}};
  p.incomingChannel = "stable";
  // The flag is true when the version comes from the incoming versions. Those count for their own
  // channel, so beta gets nothing from a stable run. An explicit version takes precedence over
  // them and leaves the flag false.
  EXPECT_EQ(p.PassVersion("a", "stable"), (std::pair<std::string, bool>{"2.0.0", true}));
  EXPECT_EQ(p.PassVersion("a", "beta"), (std::pair<std::string, bool>{"", false}));
  p.version = "3.0.0";
  EXPECT_EQ(p.PassVersion("a", "stable"), (std::pair<std::string, bool>{"3.0.0", false}));
}

TEST(ProjectRuntime, ACancelledRunMarksTheRemainingPassesInterrupted) {
  int calls = 0;
  ctx::Cancellable cc = ctx::WithCancel(ctx::Context::Background());
  auto cancel = cc.cancel;
  ctx::Context c = cc.ctx;
  ProjectRuntimeParams p;
  p.services.refreshInstalledKit =
      [&](const ctx::Context&,
          const kitengine::RefreshInstalledKitParams&) -> Result<kitengine::InstallOutcome> {
    // The cancel arrives while the second pass is running. That pass still returns its outcome,
    // and the third is not started, which is why calls stays at 2.
    if (++calls == 2) cancel();
    return kitengine::InstallOutcome{};
  };
  ProjectRuntimePlan plan;
  plan.passes = {{"a", "codex"}, {"b", "codex"}, {"c", "codex"}};
  p.projectDir = "/p";
  AppliedRows rows = ApplyProjectRuntimeRefresh(c, nullptr, plan, p);
  // Each planned pass gets a row even when it did not run, so the report accounts for all three
  // kits.
  ASSERT_EQ(rows.rows.size(), 3u);
  EXPECT_EQ(rows.rows[2].Status, "failed");
  EXPECT_EQ(rows.rows[2].Why, "update interrupted");
  EXPECT_TRUE(rows.failed);
  EXPECT_EQ(calls, 2);
}

// Without the install probe or the collision test a kit's installs are
// never refreshed blind: its rows fail and no pass is planned.
TEST(ProjectRuntime, APlanWithoutItsProbesFailsTheKitsRows) {
  ProjectRuntimeServices none;
  ProjectRuntimePlan plan = PlanProjectRuntimeRefresh("/p", {"a"}, {}, false, none);
  EXPECT_TRUE(plan.passes.empty());
  ASSERT_EQ(plan.rows.size(), 1u);
  EXPECT_EQ(plan.rows[0].Status, "failed");
  EXPECT_EQ(plan.rows[0].Error, "no runtime install probe");

  ProjectRuntimeServices probe_only;
  probe_only.detectRuntimeInstalls = [](const std::string&, const std::string&) {
    return Result<std::vector<std::string>>(std::vector<std::string>{"codex"});
  };
  plan = PlanProjectRuntimeRefresh("/p", {"a"}, {}, false, probe_only);
  EXPECT_TRUE(plan.passes.empty());
  ASSERT_EQ(plan.rows.size(), 1u);
  // The probe has found codex, so the row can name the runtime. The missing collision test still
  // keeps it from becoming a pass.
  EXPECT_EQ(plan.rows[0].Runtime, "codex");
  EXPECT_EQ(plan.rows[0].Why,
            "could not prove this project install is separate from the user-level install");

  // With both callbacks present and no collision reported, the same kit and runtime move from a
  // failed row to a planned pass.
  probe_only.routeGlobalCollision = [](const std::string&, const std::string&, const std::string&) {
    return Result<std::string>("");
  };
  plan = PlanProjectRuntimeRefresh("/p", {"a"}, {}, false, probe_only);
  ASSERT_EQ(plan.passes.size(), 1u);
  EXPECT_EQ(PassLabel(plan.passes[0]), "a [codex]");
  EXPECT_TRUE(plan.rows.empty());
}

}  // namespace
}  // namespace zv::kitupdate
