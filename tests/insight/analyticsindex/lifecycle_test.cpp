/*
 * Drives the analytics service through its states with plans that are made first and applied
 * afterwards, and checks the status it reports at each step. The Lifecycle fixture starts without
 * a store, so enabling goes through the service itself. Its clock is the member now_, which tests
 * move to let plans expire. The Reconciler tests replace the ingest step, the waiting and the
 * jitter with functions of their own, so the whole loop runs without sleeping and its delays can
 * be compared exactly.
 */
#include "insight/analyticsindex/lifecycle.h"

#include <sys/stat.h>

#include <filesystem>

#include "insight/analyticsindex/index_fixture.h"
#include "insight/analyticsindex/readers.h"

namespace zv::analyticsindex {
namespace {

using namespace fixture;
using Clock = std::chrono::system_clock;
using std::chrono::minutes;
using std::chrono::nanoseconds;

class Lifecycle : public IndexHome {
 protected:
  void SetUp() override {
    IndexHome::SetUp();
    Register({{"app", app_}});
    transcript_ = ClaudeDir(app_) + "/11111111-aaaa.jsonl";
    testing::WriteFile(transcript_, lines({claudeUser("2026-03-01T10:00:00Z"),
                                           claudeAssistant("2026-03-01T10:00:01Z", "m1", 100, 10)}));
    // The refresh hook holds its own copy of the configuration. A test that later changes
    // svc_->Index affects status, scan and maintenance, but not this hook.
    svc_ = std::make_unique<Service>(z_, cfg(), [c = cfg()](const ctx::Context& ctx, bool rebuild) {
      return RefreshIndex(ctx, rebuild, c);
    });
    // Reads now_ at each call, so adding minutes to it ages the plans already made.
    svc_->Now = [this] { return now_; };
  }

  // Makes a plan and applies it at once, so nothing can change in between. Tests that need a
  // change between the two steps call MakePlan and Apply themselves.
  std::pair<Status, Error> Do(const std::string& op) {
    auto plan = svc_->MakePlan(Bg(), op);
    EXPECT_TRUE(plan.ok()) << plan.error().Message();
    if (!plan.ok()) return {Status{}, plan.error()};
    return svc_->Apply(Bg(), plan->PlanID);
  }

  std::string transcript_;
  Time now_ = Clock::now();
  std::unique_ptr<Service> svc_;
};

TEST_F(Lifecycle, FreshHomeStatus) {
  Status s = svc_->GetStatus(Bg());
  EXPECT_EQ(json::Compact(s.ToJSON()),
            R"({"schema_version":1,"enabled":false,"serving_mode":"live","health":"uninitialized","will_auto_sync":false,"fact_count":0})");
  // Asking for the status must not create the database.
  EXPECT_FALSE(std::filesystem::exists(z_ + "/analytics/analytics.db"));
}

TEST_F(Lifecycle, EnableDeleteRebuild) {
  auto [enabled, err] = Do("enable");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(enabled.ServingMode, "index");
  EXPECT_EQ(enabled.Health, "ready");
  EXPECT_GT(enabled.FactCount, 0);
  ASSERT_TRUE(enabled.LastSuccessfulAt.has_value());

  // New data in a source: still served, but the thorough check notices.
  testing::WriteFile(transcript_, testing::ReadFile(transcript_) + claudeUser("2026-03-01T11:00:00Z") + "\n");
  Status moved = svc_->GetStatus(Bg());
  EXPECT_EQ(moved.Health, "ready");
  // Health and staleness answer different questions: the index still serves, while the reason
  // tells that the sources have moved on.
  EXPECT_EQ(moved.StalenessReason, "generation-mismatch");
  EXPECT_TRUE(moved.WillAutoSync);

  auto [deleted, del_err] = Do("delete");
  ASSERT_FALSE(del_err) << del_err.Message();
  EXPECT_EQ(deleted.Health, "deleted");
  EXPECT_FALSE(deleted.Enabled);
  EXPECT_FALSE(std::filesystem::exists(z_ + "/analytics/analytics.db"));

  // A rebuild works straight from the deleted state, with no enable before it.
  auto [rebuilt, re_err] = Do("rebuild");
  ASSERT_FALSE(re_err) << re_err.Message();
  EXPECT_EQ(rebuilt.Health, "ready");
}

TEST_F(Lifecycle, PlansAreSingleUseShortLivedAndBoundToTheStatus) {
  // An unknown operation is turned away at planning, so no plan comes into being.
  auto bad = svc_->MakePlan(Bg(), "purge");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "analytics lifecycle: invalid operation");

  // Disabling is allowed even though the store was never enabled.
  ASSERT_FALSE(Do("disable").second);
  auto refresh = svc_->MakePlan(Bg(), "refresh");
  ASSERT_TRUE(refresh.ok());
  EXPECT_EQ(refresh->PlanID.size(), 43u);
  EXPECT_EQ(refresh->ExpiresAt, now_ + minutes(5));
  EXPECT_TRUE(svc_->HasPendingPlan());
  // Planning a refresh of a disabled index succeeds; the state is checked only when the plan is
  // applied.
  auto [_, not_allowed] = svc_->Apply(Bg(), refresh->PlanID);
  EXPECT_EQ(not_allowed.Message(), "analytics lifecycle: operation is not allowed in the current state");
  // The refused attempt has used up the plan, so a second try does not find it.
  auto [zero, spent] = svc_->Apply(Bg(), refresh->PlanID);
  EXPECT_EQ(spent.Message(), "analytics lifecycle: unknown or expired plan");
  // An unknown plan returns a default Status. A real one carries schema version 1.
  EXPECT_EQ(zero.SchemaVersion, 0);

  auto late = svc_->MakePlan(Bg(), "enable");
  // Moves the clock exactly to ExpiresAt, which already counts as expired.
  now_ += minutes(5);
  EXPECT_FALSE(svc_->HasPendingPlan());  // expired and pruned
  EXPECT_EQ(svc_->Apply(Bg(), late->PlanID).second.Message(),
            "analytics lifecycle: unknown or expired plan");

  // A publish between planning and applying changes the fact count.
  ASSERT_FALSE(Do("enable").second);
  auto stale = svc_->MakePlan(Bg(), "disable");
  testing::WriteFile(transcript_, testing::ReadFile(transcript_) +
                                      claudeAssistant("2026-03-01T10:02:00Z", "m2", 5, 5) + "\n");
  // Publishes the new response, which takes the stored status away from the one the disable plan
  // was made for.
  ASSERT_FALSE(svc_->ReconcileOnce(Bg()));
  // Moved on again since: the status handed back is the whole one, its
  // thorough check included.
  testing::WriteFile(transcript_, testing::ReadFile(transcript_) + claudeUser("2026-03-01T11:00:00Z") + "\n");
  auto [changed, changed_err] = svc_->Apply(Bg(), stale->PlanID);
  EXPECT_EQ(changed_err.Message(), "analytics lifecycle: state changed; create a new plan");
  // The status comes back together with the error and shows that the disable was not carried out.
  EXPECT_TRUE(changed.Enabled);
  EXPECT_EQ(changed.StalenessReason, "generation-mismatch");

  // Sources that moved on between planning and applying change only the
  // staleness reason, which the plan is not bound to.
  auto later = svc_->MakePlan(Bg(), "refresh");
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->Status.StalenessReason, "generation-mismatch");
  testing::WriteFile(transcript_, testing::ReadFile(transcript_) + claudeUser("2026-03-01T12:00:00Z") + "\n");
  auto [refreshed, refresh_err] = svc_->Apply(Bg(), later->PlanID);
  EXPECT_FALSE(refresh_err) << refresh_err.Message();
  // The refresh takes in the line added after planning as well, so nothing is left to report.
  EXPECT_TRUE(refreshed.StalenessReason.empty());
}

TEST_F(Lifecycle, NoRefreshHookMeansNoEnable) {
  Service bare(z_, cfg(), nullptr);
  // A missing refresh function does not prevent planning; applying the plan reports it.
  auto plan = bare.MakePlan(Bg(), "enable");
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(bare.Apply(Bg(), plan->PlanID).second.Message(),
            "analytics lifecycle: refresh is unavailable");
}

TEST_F(Lifecycle, ScanReportsEachRoot) {
  ScanResult s = svc_->Scan(Bg());
  EXPECT_TRUE(s.Scannable);
  EXPECT_TRUE(s.HasSources);
  ASSERT_EQ(s.Roots.size(), 3u);
  EXPECT_EQ(s.Roots[0].State, "present");
  EXPECT_EQ(s.Roots[0].SourceCount, 1u);
  // No Codex transcript was written in this fixture, so its root does not exist. That is a normal
  // state and needs no reason.
  EXPECT_EQ(s.Roots[1].State, "absent");
  EXPECT_TRUE(s.Roots[1].Reason.empty());

  // With an invalid configuration the scan lists no roots at all, not even the one found above.
  svc_->Index.FreshnessTimeout = nanoseconds(0);
  ScanResult bad = svc_->Scan(Bg());
  EXPECT_EQ(json::Compact(bad.ToJSON()),
            R"({"schema_version":1,"scannable":false,"has_sources":false,"bounded":false,"reason":"invalid-config","roots":[]})");
  Status invalid = svc_->GetStatus(Bg());
  // The store was never enabled, and that outweighs the bad configuration. Once it is enabled the
  // same setting gives "stale".
  EXPECT_EQ(invalid.Health, "uninitialized");
}

TEST_F(Lifecycle, MaintenanceEnablesThenFollowsTheSources) {
  // One pass is enough to enable the store and fill it, with no plan involved.
  ASSERT_FALSE(svc_->MaintainOnce(Bg()));
  Status s = svc_->GetStatus(Bg());
  EXPECT_EQ(s.Health, "ready");
  EXPECT_TRUE(s.StalenessReason.empty());
  int64_t facts = s.FactCount;

  // The path resolves to work/two, next to the app, so the project registered below has a
  // directory.
  testing::WriteFile(app_ + "/../two/README", "x");
  Register({{"app", app_}, {"two", home_.home() + "/work/two"}});
  EXPECT_EQ(svc_->GetStatus(Bg()).StalenessReason, "generation-mismatch");
  ASSERT_FALSE(svc_->MaintainOnce(Bg()));
  s = svc_->GetStatus(Bg());
  EXPECT_EQ(s.Health, "ready");
  EXPECT_TRUE(s.StalenessReason.empty());
  // The new project has no transcripts: the generation moves on, but the number of facts does not.
  EXPECT_EQ(s.FactCount, facts);

  // An explicit disable stops the automatic enable.
  ASSERT_FALSE(Do("disable").second);
  int calls = 0;
  // Counts automatic ingests in place of running them. Plans use the refresh hook, so the enable
  // further down does not raise the count.
  svc_->IngestStep = [&](const ctx::Context&, const Config&) {
    ++calls;
    return IngestResult{analyticsstore::State::kReady, Error()};
  };
  ASSERT_FALSE(svc_->MaintainOnce(Bg()));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(svc_->GetStatus(Bg()).Health, "disabled");

  // With the invalid configuration the index is left alone.
  ASSERT_FALSE(Do("enable").second);
  // Broken only after the enable, so there is an index that maintenance could wrongly touch.
  svc_->Index.FreshnessTimeout = nanoseconds(0);
  Status invalid = svc_->GetStatus(Bg());
  EXPECT_EQ(invalid.Health, "stale");
  EXPECT_EQ(invalid.StalenessReason, "invalid-config");
  EXPECT_FALSE(invalid.WillAutoSync);
  ASSERT_FALSE(svc_->MaintainOnce(Bg()));
  EXPECT_EQ(calls, 0);
}

TEST(Reconciler, BacksOffAfterFailuresAndStandsAsideForPlans) {
  testing::ScopedHome home;
  std::vector<nanoseconds> waits;
  int ingests = 0;
  int fail_first = 5;
  Service svc(home.zolvane_home(), DefaultIndexConfig(home.zolvane_home(), home.home() + "/.claude"),
              [](const ctx::Context&, bool) { return Error(); });
  // The first five passes end as stale without an error of their own, and the later ones succeed.
  svc.IngestStep = [&](const ctx::Context&, const Config&) {
    ++ingests;
    if (ingests <= fail_first) return IngestResult{analyticsstore::State::kStale, Error()};
    return IngestResult{analyticsstore::State::kReady, Error()};
  };
  std::vector<std::string> logged;
  Reconciler r;
  r.service = &svc;
  r.InitialDelay = nanoseconds(0);
  r.Logf = [&](const std::string& line) { logged.push_back(line); };
  // Hands the delay back unchanged, so the recorded waits are exact.
  r.jitter = [](nanoseconds d) { return d; };
  const size_t stop_after = 8;
  // Records each delay without sleeping. Returning false on the eighth call is what ends Run,
  // after seven passes.
  r.wait = [&](const ctx::Context&, nanoseconds d) {
    waits.push_back(d);
    return waits.size() < stop_after;
  };
  r.Run(Bg());
  // No delay at first, then 5 minutes after the first failure, doubling to 10 and 20. The next
  // step of 40 is capped at 30, as is the one after the fifth failure. The sixth pass succeeds and
  // brings the wait back to 5.
  const std::vector<nanoseconds> want = {nanoseconds(0), minutes(5),  minutes(10), minutes(20),
                                         minutes(30),    minutes(30), minutes(5),  minutes(5)};
  EXPECT_EQ(waits, want);
  ASSERT_EQ(logged.size(), 5u);
  EXPECT_EQ(logged[0],
            "[!] analytics: automatic sync deferred: analytics lifecycle: automatic sync did not "
            "complete: stale\n");

  // An open plan skips the pass.
  waits.clear();
  int before = ingests;
  // The plan is left open on purpose, since applying it would clear the way for the passes.
  ASSERT_TRUE(svc.MakePlan(Bg(), "disable").ok());
  r.wait = [&](const ctx::Context&, nanoseconds d) {
    waits.push_back(d);
    return waits.size() < 3;
  };
  r.Run(Bg());
  EXPECT_EQ(ingests, before);
  // Both skipped passes are followed by the normal interval, so standing aside does not count as a
  // failure.
  EXPECT_EQ(waits, (std::vector<nanoseconds>{nanoseconds(0), minutes(5), minutes(5)}));

  Reconciler none;
  none.Run(Bg());  // no service: returns at once
  EXPECT_EQ(none.Interval, minutes(5));
}

TEST(Reconciler, JitterStaysWithinATenth) {
  for (int i = 0; i < 200; ++i) {
    nanoseconds d = JitterDelay(minutes(5));
    EXPECT_GE(d, minutes(5) - std::chrono::seconds(30));
    // A tenth of 5 minutes is 30 s. The lower end of the range is included and the upper end is
    // not.
    EXPECT_LT(d, minutes(5) + std::chrono::seconds(30));
  }
  // A tenth of 9 ns is zero in whole nanoseconds, so there is nothing to vary. A negative delay
  // also comes back as it is.
  EXPECT_EQ(JitterDelay(nanoseconds(9)), nanoseconds(9));
  EXPECT_EQ(JitterDelay(nanoseconds(-4)), nanoseconds(-4));
  auto c = ctx::WithCancel(Bg());
  c.cancel();
  // A cancelled context ends the wait at once with false; otherwise this line would take five
  // minutes.
  EXPECT_FALSE(WaitFor(c.ctx, minutes(5)));
  EXPECT_TRUE(WaitFor(Bg(), nanoseconds(0)));
}

}  // namespace
}  // namespace zv::analyticsindex
