/*
 * Exercises the retention rules from choosing a policy to deleting rows. A set of policies is
 * resolved to one per data class, that policy and a clock give a cutoff, and a preview records the
 * cutoff with a plan id, a generation and an expiry. Apply takes that preview back with the
 * current policy, generation and time, checks that nothing has shifted, and only then calls the
 * store. The small builders at the top keep policies and instants short, and a fake store records
 * what a prune was asked to do.
 */
#include <gtest/gtest.h>

#include "base/timefmt/timefmt.h"
#include "state/retention/retention.h"

namespace zv::retention {
namespace {

// A missing or non-integer value records a failure and the test goes on. The null check comes
// first in the condition, so a missing key is never dereferenced.
int64_t num(const json::Value* v) {
  int64_t out = -1;
  EXPECT_TRUE(v != nullptr && v->GetInt64(&out));
  return out;
}

// The parse result is dereferenced unchecked, so callers must pass a valid RFC 3339 literal.
Time at(const char* rfc3339) { return *timefmt::ParseRFC3339(rfc3339); }
Policy fixed(const std::string& cls, int64_t days, const std::string& scope = "data_class") {
  return {scope, "", cls, "fixed", days};
}
// The scope is "tenant", unlike the "data_class" default that Resolve returns for an empty list,
// and the days are 0 because validation refuses a forever policy that sets them.
Policy forever(const std::string& cls) { return {"tenant", "", cls, "forever", 0}; }

TEST(Retention, Resolve) {
  auto def = Resolve("session_metrics", {});
  ASSERT_TRUE(def.ok());
  EXPECT_EQ(def->Scope, "data_class");
  EXPECT_EQ(def->ScopeKey, "");
  EXPECT_EQ(def->Mode, "forever");
  EXPECT_EQ(def->RetainDays, 0);
  // The more protective policy wins whatever its position: forever beats 30 days, and 90 days beat
  // 30. With equal days the scope decides, and tenant is kept over runtime.
  EXPECT_EQ(Resolve("ingestion_runs", {fixed("ingestion_runs", 30), forever("ingestion_runs")})->Mode,
            "forever");
  EXPECT_EQ(Resolve("ingestion_runs", {fixed("ingestion_runs", 30), fixed("ingestion_runs", 90)})->RetainDays,
            90);
  EXPECT_EQ(Resolve("outbox", {fixed("outbox", 30, "tenant"), fixed("outbox", 30, "runtime")})->Scope,
            "tenant");
  // Other classes are neither used nor checked.
  EXPECT_TRUE(Resolve("outbox", {{"tenant", "", "change_log", "Forever", 0}}).ok());

  // 1 << 30 is 1073741824 days. A fixed policy that long no longer loses to forever as 30 days
  // did, so Resolve refuses to pick one and reports the class as ambiguous.
  auto tie = Resolve("outbox", {forever("outbox"), fixed("outbox", int64_t{1} << 30)});
  ASSERT_FALSE(tie.ok());
  EXPECT_TRUE(errors::Is(tie.error(), ErrFailClosed()));
  EXPECT_EQ(tie.error().Message(), "retention: fail closed to retain: ambiguous policies for outbox");
  // The same unknown name gives a different error from each function: Resolve reports an unknown
  // class, TableForClass an invalid policy. Callers that test with errors::Is depend on the
  // difference.
  auto unknown = Resolve("sessions", {});
  EXPECT_TRUE(errors::Is(unknown.error(), ErrUnknownDataClass()));
  auto table = TableForClass("sessions");
  EXPECT_TRUE(errors::Is(table.error(), ErrInvalidPolicy()));
  EXPECT_FALSE(errors::Is(table.error(), ErrUnknownDataClass()));
}

TEST(Retention, ValidatePolicy) {
  struct Case {
    Policy p;
    std::string want;  // empty: valid
  };
  // Messages are compared whole. Scope, mode and class names are case-sensitive, so "Fixed" and
  // "Outbox" are refused, and forever with -1 days fails because only 0 counts as unset.
  const std::vector<Case> cases = {
      {fixed("outbox", 1), ""},
      {forever("outbox"), ""},
      {{"project", "", "outbox", "fixed", 3}, "retention: project scope refused until project binding exists"},
      {{"user", "", "outbox", "fixed", 3}, "retention: invalid policy: scope \"user\""},
      {fixed("outbox", 0), "retention: invalid policy: fixed retain_days must be > 0"},
      {{"tenant", "", "outbox", "forever", -1}, "retention: invalid policy: forever must not set retain_days"},
      {{"tenant", "", "outbox", "Fixed", 3}, "retention: invalid policy: mode \"Fixed\""},
      {fixed("Outbox", 3), "retention: unknown data class: \"Outbox\""},
  };
  for (const Case& c : cases) {
    Error e = ValidatePolicy(c.p);
    EXPECT_EQ(e ? e.Message() : "", c.want);
  }
  EXPECT_EQ(ValidatePolicy({"project", "", "outbox", "fixed", 3}).Identity(),
            ErrProjectScopeRefused().Identity());
}

TEST(Retention, CutoffAndTables) {
  // 10:00+02:00 is 08:00Z on 31 March, and 30 days of 24 hours back from there is 08:00Z on 1
  // March. The offset must be applied before the subtraction.
  auto cut = Cutoff(fixed("outbox", 30), at("2026-03-31T10:00:00+02:00"));
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(*cut, at("2026-03-01T08:00:00Z"));
  EXPECT_TRUE(errors::Is(Cutoff(forever("outbox"), at("2026-03-31T10:00:00Z")).error(),
                         ErrForeverNoEligible()));
  for (const char* cls : {"ingestion_runs", "ingestion_failures", "change_log", "outbox", "secrets_audit"})
    EXPECT_EQ(*TableForClass(cls), cls);
  // These classes are known and can have policies, but no table backs them, so asking for one
  // fails instead of returning a name that does not exist.
  for (const char* cls : {"session_metrics", "skill_invocations", "content_shard"}) {
    auto t = TableForClass(cls);
    ASSERT_FALSE(t.ok());
    EXPECT_NE(t.error().Message().find("has no automatic prune table yet"), std::string::npos);
  }
  EXPECT_EQ(DataClasses().size(), 8u);
  EXPECT_EQ(DataClasses().front(), "session_metrics");
  EXPECT_EQ(DataClasses().back(), "secrets_audit");
}

TEST(Retention, PreviewJSON) {
  const Time now = at("2026-01-10T12:00:00Z");
  // Nine rows and nine bytes are passed in, yet the preview must report 0 eligible rows because
  // the policy is forever.
  auto f = BuildPreview("outbox", 9, 9, 1, now, forever("outbox"));
  ASSERT_TRUE(f.ok());
  json::Value v = f->ToJSON();
  EXPECT_TRUE(v.Get("forever")->as_bool());
  // For forever both keys are left out altogether, not written as null.
  EXPECT_EQ(v.Get("retainDays"), nullptr);
  EXPECT_EQ(v.Get("cutoffMs"), nullptr);
  EXPECT_EQ(num(v.Get("eligibleCount")), 0);
  EXPECT_EQ(v.GetString("expiresAt"), "2026-01-10T12:30:00Z");
  EXPECT_EQ(f->PlanID.size(), 32u);
  // The two calls differ only in the counts passed in, and their plan ids must still differ.
  EXPECT_NE(f->PlanID, BuildPreview("outbox", 0, 0, 1, now, forever("outbox"))->PlanID);
  auto p = BuildPreview("ingestion_runs", 12, 0, 1, now, fixed("ingestion_runs", 30));
  ASSERT_TRUE(p.ok());
  v = p->ToJSON();
  EXPECT_EQ(num(v.Get("retainDays")), 30);
  // 1768046400000 is 2026-01-10T12:00:00Z in milliseconds. Less 30 days, or 2592000000 ms, that
  // leaves 1765454400000, which is noon on 11 December 2025.
  EXPECT_EQ(num(v.Get("cutoffMs")), 1768046400000 - 30 * 86400000LL);
  EXPECT_EQ(num(v.Get("eligibleCount")), 12);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"planId", "dataClass", "policyMode", "retainDays", "cutoffMs",
                                            "eligibleCount", "eligibleBytes", "generation", "createdAt",
                                            "expiresAt", "forever"}));
  EXPECT_TRUE(errors::Is(BuildPreview("outbox", 0, 0, 1, now, fixed("change_log", 3)).error(),
                         ErrInvalidPolicy()));
}

TEST(Retention, Forecast) {
  // A month counts as 30 days and a year as 365. The empty second argument lets the first one set
  // the confidence: 0 gives low, 14 medium and 30 high, while a given "high" overrides a 0.
  Projection a = Calculate(14, "", 1048576, forever("outbox"));
  EXPECT_EQ(a.OneMonthBytes, 30 * 1048576LL);
  EXPECT_EQ(a.TwelveMonthBytes, 365 * 1048576LL);
  EXPECT_EQ(a.Confidence, "medium");
  EXPECT_EQ(a.Assumptions, "linear extrapolation of recent derived-data growth; not a guarantee");
  // A 30-day window never holds more than 30 days of growth, so all three horizons stop at 30 *
  // 1048576 = 31457280 bytes.
  Projection b = Calculate(14, "", 1048576, fixed("outbox", 30));
  EXPECT_EQ(b.OneMonthBytes, 31457280);
  EXPECT_EQ(b.ThreeMonthBytes, 31457280);
  EXPECT_EQ(b.TwelveMonthBytes, 31457280);
  EXPECT_NE(b.Assumptions.find("; fixed retention caps steady-state size near retain window"), std::string::npos);
  Projection c = Calculate(0, "", 0, forever("outbox"));
  EXPECT_EQ(c.OneMonthBytes + c.ThreeMonthBytes + c.TwelveMonthBytes, 0);
  EXPECT_EQ(c.Confidence, "low");
  EXPECT_EQ(Calculate(30, "", 1, forever("outbox")).Confidence, "high");
  EXPECT_EQ(Calculate(0, "high", 1, forever("outbox")).Confidence, "high");
  // Negative growth is projected as 0, not as a negative size.
  EXPECT_EQ(Calculate(1, "", -5, forever("outbox")).OneMonthBytes, 0);
}

// Stands in for the database: it counts prunes, keeps the last cutoff and budget, and claims 7
// deleted rows. Counting eligible rows does not raise calls.
class FakeStore : public Store {
 public:
  int calls = 0;
  int64_t cutoff = 0;
  int budget = 0;
  Result<int64_t> CountEligible(const ctx::Context&, std::string_view, int64_t) override { return 0; }
  Result<int64_t> PruneEligible(const ctx::Context&, std::string_view, int64_t c, int b) override {
    ++calls;
    cutoff = c;
    budget = b;
    return 7;
  }
};

TEST(Retention, Revalidation) {
  const Time built = at("2026-01-10T12:00:00Z");
  const Policy p30 = fixed("ingestion_runs", 30);
  Preview pv = *BuildPreview("ingestion_runs", 3, 0, 1, built, p30);
  struct Case {
    const char* name;
    PruneRequest req;
    std::string want;  // empty: allowed
  };
  Preview unnamed = pv;
  unnamed.PlanID.clear();
  // Each request changes one thing against the preview. Expiry is inclusive, so 12:30:00 passes
  // and one millisecond later fails. At 11:59 the recomputed cutoff lies 60000 ms before the
  // previewed one, so the old plan would delete rows that are now kept. A policy for another class
  // is ignored, which leaves the forever default.
  const std::vector<Case> cases = {
      {"same instant", {pv, p30, 1, built}, ""},
      {"at expiry", {pv, p30, 1, at("2026-01-10T12:30:00Z")}, ""},
      {"just past expiry", {pv, p30, 1, at("2026-01-10T12:30:00.001Z")}, "retention: preview is stale: expired"},
      {"missing plan", {unnamed, p30, 1, built}, "retention: preview is stale: missing plan"},
      {"other policy", {pv, fixed("ingestion_runs", 60), 1, built}, "retention: preview is stale: policy changed"},
      {"other generation", {pv, p30, 2, built}, "retention: preview is stale: generation changed"},
      {"clock went back", {pv, p30, 1, at("2026-01-10T11:59:00Z")},
       "retention: preview is stale: cutoff moved protectively"},
      {"policy of another class leaves the default", {pv, fixed("outbox", 30), 1, built},
       "retention: forever policy has no eligible rows"},
  };
  for (const Case& c : cases) {
    auto [d, err] = RevalidateApply(c.req);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
    if (!err) {
      EXPECT_TRUE(d.Allowed);
      // No request names a budget, so 500 is the default, and the cutoff handed on is the
      // previewed one.
      EXPECT_EQ(d.BudgetRows, 500);
      EXPECT_EQ(d.CutoffMS, pv.CutoffMS);
    }
  }
  FakeStore store;
  auto [applied, err] = Apply(ctx::Context::Background(), store, {pv, p30, 1, built});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(applied.Table, "ingestion_runs");
  EXPECT_EQ(applied.Deleted, 7);
  EXPECT_EQ(store.cutoff, pv.CutoffMS);
  EXPECT_EQ(store.budget, 500);
  // Refusals never reach the store.
  auto [stale, stale_err] = Apply(ctx::Context::Background(), store, {pv, p30, 2, built});
  EXPECT_TRUE(errors::Is(stale_err, ErrPreviewStale()));
  // A preview can be built for this class, so the missing table is only caught in Apply.
  Preview metrics = *BuildPreview("session_metrics", 0, 0, 1, built, fixed("session_metrics", 3));
  auto [none, none_err] = Apply(ctx::Context::Background(), store, {metrics, fixed("session_metrics", 3), 1, built});
  EXPECT_NE(none_err.Message().find("has no automatic prune table yet"), std::string::npos);
  Preview fv = *BuildPreview("outbox", 0, 0, 1, built, forever("outbox"));
  auto [fr, ferr] = Apply(ctx::Context::Background(), store, {fv, forever("outbox"), 1, built});
  EXPECT_TRUE(errors::Is(ferr, ErrForeverNoEligible()));
  EXPECT_EQ(fr.Decision.Reason, "forever");
  EXPECT_FALSE(fr.Decision.Allowed);
  // Still the single call from the successful Apply; the three refusals added none.
  EXPECT_EQ(store.calls, 1);
}

}  // namespace
}  // namespace zv::retention
