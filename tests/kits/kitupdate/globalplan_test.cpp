// The user-level update's plan and apply over its services alone: the
// installs grouped per kit and per runtime, the source's runtimes, each
// kit's channel, the partition by the kits' required zv versions, the
// refresh of every planned kit, and what an unset service leaves.
#include "kits/kitupdate/globalplan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "support/testenv.h"

namespace zv::kitupdate {
namespace {

using installtxn::GlobalKitInstall;

// The location is built from both arguments, for example "/h/codex/alpha" for alpha on codex. The
// plan test below compares against that exact path.
GlobalKitInstall Native(const std::string& kit, const std::string& target) {
  return {kit, "1.0.0", installtxn::kGlobalInstallNative, target, "/h/" + target + "/" + kit};
}

// Sets two services and leaves the rest unset. The remote side serves claude-code and codex, so an
// install on "pi" stands for a runtime that a remote source cannot refresh.
GlobalUpdateServices Over(std::vector<GlobalKitInstall> installs) {
  GlobalUpdateServices s;
  s.DiscoverInstalls = [installs] { return installs; };
  s.RemoteTargetIDs = [] { return std::vector<std::string>{"claude-code", "codex"}; };
  return s;
}

// The installs are listed out of order to show the sorting: alpha comes before zed, and alpha's
// claude-code install before its codex one. core appears in neither list. beta has a native
// install on codex and a plugin install on claude-code, yet it is found under pluginOnly alone, so
// its native install is not planned either.
TEST(GlobalPlan, InstallsGroupPerKitAndRuntimeAndAPluginInstallIsOnlyReported) {
  GlobalKitInstall plugin = Native("beta", "claude-code");
  plugin.Kind = installtxn::kGlobalInstallPlugin;
  const GlobalUpdateServices s = Over({Native("zed", "codex"), Native("alpha", "codex"), Native("core", "codex"),
                                       Native("alpha", "claude-code"), Native("beta", "codex"), plugin});
  DiscoveredPlans all = DiscoverGlobalUpdatePlans(s, std::nullopt, std::nullopt);
  ASSERT_EQ(all.kits.size(), 2u);
  EXPECT_EQ(all.kits[0].KitID, "alpha");
  ASSERT_EQ(all.kits[0].Installs.size(), 2u);
  EXPECT_EQ(all.kits[0].Installs[0].Target, "claude-code") << "installs in runtime order";
  EXPECT_EQ(all.kits[1].KitID, "zed");
  ASSERT_EQ(all.pluginOnly.size(), 1u);
  EXPECT_EQ(all.pluginOnly[0].KitID, "beta");
  EXPECT_EQ(all.runtimes, (std::set<std::string>{"claude-code", "codex"}));

  // Turns the plan round, from kits with their installs to runtimes with their kits: claude-code
  // gets alpha, codex gets alpha and zed, both levels sorted.
  std::vector<GlobalRuntimePlan> plans = BuildGlobalRuntimePlans(all.kits);
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].Runtime, "claude-code");
  ASSERT_EQ(plans[1].Kits.size(), 2u);
  EXPECT_EQ(plans[1].Kits[0].KitID, "alpha");
  EXPECT_EQ(plans[1].Kits[1].KitID, "zed");

  // The first set narrows by kit and the second by runtime; nullopt in either place means no
  // filter, as in the call above.
  DiscoveredPlans codex = DiscoverGlobalUpdatePlans(s, std::set<std::string>{"zed"}, std::set<std::string>{"codex"});
  ASSERT_EQ(codex.kits.size(), 1u);
  EXPECT_EQ(codex.kits[0].KitID, "zed");

  // Default-constructed services have no DiscoverInstalls, which must read as an empty inventory
  // and not as a failure.
  DiscoveredPlans none = DiscoverGlobalUpdatePlans(GlobalUpdateServices{}, std::nullopt, std::nullopt);
  EXPECT_TRUE(none.kits.empty() && none.pluginOnly.empty()) << "no inventory, no installs";
}

// alpha is installed on codex and pi. From a remote source pi is left out and reported in a row,
// while a local source sets no limit.
TEST(GlobalPlan, ARemoteSourceSkipsTheRuntimesTheRegistryDoesNotServe) {
  const GlobalUpdateServices s = Over({Native("alpha", "codex"), Native("alpha", "pi")});
  auto [targets, rows] = ProjectGlobalTargetsForSource(s, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(targets);
  // The filter is the set the registry serves, so it holds claude-code although nothing is
  // installed there.
  EXPECT_EQ(*targets, (std::set<std::string>{"claude-code", "codex"}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Runtime, "pi");
  EXPECT_EQ(rows[0].Reason, "source_inapplicable");
  // A local source returns no filter at all, which differs from an empty set: no filter lets pi
  // through.
  auto [local, none] = ProjectGlobalTargetsForSource(s, std::nullopt, std::nullopt, false);
  EXPECT_FALSE(local);
  EXPECT_TRUE(none.empty());

  // Asking for pi by name from a remote source is refused with an error, whereas an unnamed pi
  // becomes a skipped row. The same name is accepted from a local source.
  auto refused = ResolveGlobalTargetFilter(s, "pi", true);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("only from an explicit local source"), std::string::npos)
      << refused.error().Message();
  auto local_pi = ResolveGlobalTargetFilter(s, "pi", false);
  ASSERT_TRUE(local_pi.ok()) << local_pi.error().Message();
  EXPECT_EQ(local_pi->ordered, (std::vector<std::string>{"pi"}));
}

// The runtimes named are claude-code and codex, but alpha is installed on codex and pi. So
// claude-code is listed as skipped, codex is planned, and pi stays out without a row because it
// was not asked for.
TEST(GlobalPlan, ThePlanNamesTheRuntimesWithoutAnInstallAndTheResultKeepsThem) {
  GlobalUpdateParams p;
  p.Services = Over({Native("alpha", "codex"), Native("alpha", "pi")});
  p.noBackup = true;
  auto plan = PlanGlobalUpdate(p, std::nullopt, "claude-code,codex", true);
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  ASSERT_TRUE(plan->NamedTargets);
  EXPECT_EQ(plan->SkippedTargets, (std::vector<std::string>{"claude-code"}));
  EXPECT_TRUE(plan->SourceRows.empty()) << "named runtimes leave the others out unreported";
  ASSERT_EQ(plan->Plans.size(), 1u);
  EXPECT_EQ(plan->Plans[0].Runtime, "codex");
  EXPECT_EQ(plan->Locations, (std::vector<std::string>{"/h/codex/alpha"}));

  // The result joins the rows of the apply with facts from the plan and the parameters: skipped
  // runtimes and locations are copied over, and noBackup comes out as BackupSkipped. No channel
  // was set, so the result reports "stable".
  UpdateResult r = GlobalAppliedResult(p, *plan, {ChannelStatusRow(p, "alpha", "codex", "/h/codex/alpha", "updated")});
  EXPECT_EQ(r.Scope, "global");
  EXPECT_TRUE(r.BackupSkipped);
  EXPECT_EQ(r.SkippedTargets, plan->SkippedTargets);
  EXPECT_EQ(r.Locations, plan->Locations);
  EXPECT_EQ(r.Channel, "stable");

  // An empty runtime list means no runtime was named, so pi now has to be accounted for in
  // SourceRows.
  auto all = PlanGlobalUpdate(p, std::nullopt, "", true);
  ASSERT_TRUE(all.ok());
  EXPECT_FALSE(all->NamedTargets);
  ASSERT_EQ(all->SourceRows.size(), 1u) << "the remote source reports the runtime it cannot refresh";
  EXPECT_EQ(all->SourceRows[0].Runtime, "pi");

  // The refusal of a named pi comes through the plan as its error instead of an empty plan.
  EXPECT_FALSE(PlanGlobalUpdate(p, std::nullopt, "pi", true).ok());
}

// The channel of an install is taken from an explicit choice first, then from its receipt, then
// from the run's own channel. The counter shows when the receipt is read.
TEST(GlobalPlan, AnExplicitChannelReadsNoReceipt) {
  GlobalUpdateParams p;
  int reads = 0;
  p.Services.KitChannelReceipt = [&](const std::string&, const std::string&) {
    ++reads;
    kitchannel::KitChannelReceipt r;
    r.Present = true;
    r.Channel = "beta";
    return r;
  };
  EXPECT_EQ(p.ResolveKitChannelAt("alpha", "/h/a").channel, "beta");
  EXPECT_EQ(reads, 1);
  // From here the receipt still says beta, but the explicit stable wins. The count stays at 1, so
  // the receipt is not even consulted.
  p.channelSet = true;
  p.channel = "stable";
  EXPECT_EQ(p.ResolveKitChannelAt("alpha", "/h/a").channel, "stable");
  EXPECT_EQ(reads, 1);
  GlobalUpdateParams bare;
  EXPECT_EQ(bare.ResolveKitChannelAt("alpha", "/h/a").channel, "stable") << "no receipt service, the run's channel";
}

// The service stands for a lookup that wants 1.2.0 first and finds nothing for zed, which needs
// 9.0.0. The partition keeps that answer, and Split then applies it to the plans.
TEST(GlobalPlan, ThePartitionAsksForTheHighestAndBlocksWhatNoVersionSatisfies) {
  GlobalUpdateParams p;
  p.cliVersion = "1.0.0";
  // Holds the id list of each lookup, so the test can check both how many lookups ran and what
  // they asked.
  std::vector<std::vector<std::string>> asked;
  p.Services.ResolveKitOnlyLifecycle = [&](const ctx::Context&, const std::string&, const std::string&,
                                           const std::vector<std::string>& ids,
                                           const IncomingOptions&) -> Result<KitOnlyLifecycle> {
    asked.push_back(ids);
    KitOnlyLifecycle l;
    l.updateFirstTo = "1.2.0";
    l.unsatisfiable = {{"zed", "9.0.0", {}, "stable", "stable", "1.2.0"}};
    return l;
  };
  // alpha sits on two runtimes, which would double its id in the lookup if the plans were simply
  // strung together.
  const std::vector<GlobalRuntimePlan> plans = {{"claude-code", {{"alpha", "/h/a"}}},
                                                {"codex", {{"alpha", "/h/a2"}, {"zed", "/h/z"}}}};
  GlobalLifecyclePartition part = PartitionGlobalLifecycle(ctx::Context::Background(), plans, p);
  EXPECT_EQ(part.required, "1.2.0");
  // Without receipts both kits fall on the same channel, so one lookup covers them.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (std::vector<std::string>{"alpha", "zed"})) << "each kit once per channel";
  // Split removes zed from the codex plan and keeps alpha there, so both runtimes survive. The
  // removed kit is returned once, with its requirement details.
  auto [kept, blocked] = part.Split(plans, p);
  ASSERT_EQ(kept.size(), 2u);
  ASSERT_EQ(kept[1].Kits.size(), 1u);
  EXPECT_EQ(kept[1].Kits[0].KitID, "alpha");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].ID, "zed");

  // With no lifecycle service there is nothing to ask, so no version is required and no kit is
  // held back.
  GlobalUpdateParams unset;
  GlobalLifecyclePartition open = PartitionGlobalLifecycle(ctx::Context::Background(), plans, unset);
  EXPECT_EQ(open.required, "");
  EXPECT_TRUE(open.unsatisfiable.empty());
}

// Runs the apply over recording services. zed's refresh fails, and the run must still return a row
// for it and for the plugin-only kit.
TEST(GlobalPlan, TheApplyRefreshesEveryPlannedKitThroughItsService) {
  zv::testing::ScopedHome home;
  GlobalUpdateParams p;
  std::vector<std::string> refreshed;
  p.Services.RefreshInstalledKit = [&](const ctx::Context&, const kitengine::RefreshInstalledKitParams& r)
      -> Result<kitengine::InstallOutcome> {
    // Records kit and runtime in call order. at(0) throws on an empty list, so a refresh without a
    // target would break the test at once.
    refreshed.push_back(r.KitName + "@" + r.Targets.at(0));
    if (r.KitName == "zed") return Error::New("write failed");
    kitengine::InstallOutcome vm;
    vm.Result.ReceiptRecorded = true;
    return vm;
  };
  // The migration service answers with an empty report, so it adds nothing to the rows checked
  // below.
  p.Services.MigrateLegacySkills = [](const ctx::Context&, const SkillMigrationRequest&) {
    return Result<SkillMigrationReport>(SkillMigrationReport{});
  };
  const std::vector<GlobalRuntimePlan> plans = {{"claude-code", {{"alpha", "/h/a"}}},
                                                {"codex", {{"alpha", "/h/a2"}, {"zed", "/h/z"}}}};
  AppliedRows out = ApplyGlobalUpdate(ctx::Context::Background(), plans, {{"beta", "/h/b"}}, false, p, nullptr);
  // The refreshes follow the plan: runtime by runtime, and the kits in their order within each.
  EXPECT_EQ(refreshed, (std::vector<std::string>{"alpha@claude-code", "alpha@codex", "zed@codex"}));
  // Three refreshes plus one plugin-only entry make four rows. The plugin entry comes last and has
  // no refresh call, as the list above shows.
  ASSERT_EQ(out.rows.size(), 4u);
  EXPECT_EQ(out.rows[2].Status, "failed");
  EXPECT_EQ(out.rows[3].Status, "plugin_only");
  // One failed row is enough to mark the run as failed, although both alpha refreshes went
  // through.
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.note, "release manifests unreadable; released values were not checked")
      << "no redactor service: the run says released values were not checked";
}

}  // namespace
}  // namespace zv::kitupdate
