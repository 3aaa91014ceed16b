/*
 * Settles how long each class of derived data is kept and deletes rows that have outlived their
 * window. Resolve reduces a list of candidate policies to one, Cutoff turns that into an instant,
 * and BuildPreview freezes the instant with the row counts and data generation under a random plan
 * id. Apply has RevalidateApply check that preview again, maps the class to a table and hands the
 * deletion to the store. Nothing is remembered between the two steps: the caller carries the
 * preview back in its PruneRequest. Calculate stands apart as a pure size forecast.
 */
#include "state/retention/retention.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "state/operationalstore/store.h"

namespace zv::retention {

namespace {

// 2^30 = 1073741824 days, so that forever sorts above fixed windows shorter than that.
constexpr int64_t kForeverRank = int64_t{1} << 30;
// Kept in 64 bits because the product with a day count soon leaves 32: 30 days are already
// 2592000000 ms.
constexpr int64_t kMsPerDay = 86400000;

int64_t Rank(const Policy& p) { return p.Mode == "forever" ? kForeverRank : p.RetainDays; }

int64_t UnixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The epoch doubles as "not set", which is how a default Time in a PruneRequest selects the system
// clock.
bool IsZero(Time t) { return t.time_since_epoch().count() == 0; }

// The table policy of the store allows an automatic prune of the table.
// Formerly `prunable`.
bool TableIsPrunable(std::string_view table) {
  for (const auto& [name, policy] : operationalstore::TablePolicies())
    if (name == table) return policy.Prunable && !policy.Syncable;
  // A table the store has no policy for is refused.
  return false;
}

Error Stale(std::string_view why) { return Errorf("{}: {}", ErrPreviewStale(), why); }

}  // namespace

// Built on first use; the views point at string literals, so the returned reference and its
// elements stay valid.
const std::vector<std::string_view>& DataClasses() {
  static const std::vector<std::string_view> all = {
      "session_metrics", "skill_invocations", "ingestion_runs", "ingestion_failures",
      "change_log",      "outbox",            "content_shard",  "secrets_audit"};
  return all;
}

bool IsDataClass(std::string_view c) {
  const auto& all = DataClasses();
  return std::find(all.begin(), all.end(), c) != all.end();
}

ZV_DEFINE_SENTINEL(ErrUnknownDataClass, "retention: unknown data class")
ZV_DEFINE_SENTINEL(ErrProjectScopeRefused,
                   "retention: project scope refused until project binding exists")
ZV_DEFINE_SENTINEL(ErrInvalidPolicy, "retention: invalid policy")
ZV_DEFINE_SENTINEL(ErrFailClosed, "retention: fail closed to retain")
ZV_DEFINE_SENTINEL(ErrForeverNoEligible, "retention: forever policy has no eligible rows")
ZV_DEFINE_SENTINEL(ErrPreviewStale, "retention: preview is stale")

Policy DefaultPolicy(std::string_view cls) { return {"data_class", "", std::string(cls), "forever", 0}; }

json::Value Policy::ToJSON() const {
  json::Object o;
  o.Set("Scope", Scope);
  o.Set("ScopeKey", ScopeKey);
  o.Set("DataClass", Class);
  o.Set("Mode", Mode);
  o.Set("RetainDays", RetainDays);
  return json::Value(std::move(o));
}

Error ValidatePolicy(const Policy& p) {
  if (!IsDataClass(p.Class)) return Errorf("{}: {}", ErrUnknownDataClass(), strutil::Quote(p.Class));
  // Tested before the general scope check, which would otherwise report "project" as
  // ErrInvalidPolicy and lose its own sentinel.
  if (p.Scope == "project") return ErrProjectScopeRefused();
  if (p.Scope != "tenant" && p.Scope != "runtime" && p.Scope != "data_class")
    return Errorf("{}: scope {}", ErrInvalidPolicy(), strutil::Quote(p.Scope));
  // Mode and day count must agree: fixed needs at least 1 day, forever exactly 0. Rank and the
  // comparisons in RevalidateApply build on this pairing.
  if (p.Mode == "fixed") {
    if (p.RetainDays > 0) return {};
    return Errorf("{}: fixed retain_days must be > 0", ErrInvalidPolicy());
  }
  if (p.Mode == "forever") {
    if (p.RetainDays == 0) return {};
    return Errorf("{}: forever must not set retain_days", ErrInvalidPolicy());
  }
  return Errorf("{}: mode {}", ErrInvalidPolicy(), strutil::Quote(p.Mode));
}

// Scope plays no part in the choice: a tenant policy of 30 days and a data_class policy of 90
// resolve to 90.
Result<Policy> Resolve(std::string_view cls, const std::vector<Policy>& policies) {
  if (!IsDataClass(cls)) return Errorf("{}: {}", ErrUnknownDataClass(), strutil::Quote(cls));
  std::vector<Policy> kept;
  for (const Policy& p : policies) {
    // Other classes are skipped before validation, so a malformed policy of theirs does no harm
    // here, while one bad policy for this class fails the whole call.
    if (p.Class != cls) continue;
    ZV_TRY_STATUS(ValidatePolicy(p));
    kept.push_back(p);
  }
  if (kept.empty()) return DefaultPolicy(cls);
  // Longest retention first; being stable, the sort lets the first listed of several equal
  // policies supply the returned scope.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Policy& a, const Policy& b) { return Rank(a) > Rank(b); });
  const Policy& top = kept.front();
  // Equal ranks must mean equal terms. Two fixed policies of 30 days pass; a fixed one of
  // 1073741824 days ties with forever but differs in mode, and is refused.
  for (const Policy& p : kept)
    if (Rank(p) == Rank(top) && (p.Mode != top.Mode || p.RetainDays != top.RetainDays))
      return Errorf("{}: ambiguous policies for {}", ErrFailClosed(), cls);
  return top;
}

Result<Time> Cutoff(const Policy& p, Time now) {
  ZV_TRY_STATUS(ValidatePolicy(p));
  if (p.Mode == "forever") return ErrForeverNoEligible();
  // For 7 days this subtracts 604800000 ms from now.
  return now - std::chrono::milliseconds(p.RetainDays * kMsPerDay);
}

Result<std::string> TableForClass(std::string_view cls) {
  // These are valid data classes, so they need their own refusal ahead of the membership test. For
  // the classes that remain, the class name is also the table name.
  if (cls == "session_metrics" || cls == "skill_invocations" || cls == "content_shard")
    return Errorf("{}: class {} has no automatic prune table yet", ErrInvalidPolicy(),
                  strutil::Quote(cls));
  if (!IsDataClass(cls))
    return Errorf("{}: unknown class {}", ErrInvalidPolicy(), strutil::Quote(cls));
  if (!TableIsPrunable(cls))
    return Errorf("{}: table {} refused for prune", ErrInvalidPolicy(), strutil::Quote(cls));
  return std::string(cls);
}

// ---- preview and forecast ----

json::Value Preview::ToJSON() const {
  json::Object o;
  o.Set("planId", PlanID);
  o.Set("dataClass", Class);
  o.Set("policyMode", PolicyMode);
  // Zero means not applicable, so a forever preview has neither retainDays nor cutoffMs.
  if (RetainDays != 0) o.Set("retainDays", RetainDays);
  if (CutoffMS != 0) o.Set("cutoffMs", CutoffMS);
  o.Set("eligibleCount", EligibleCount);
  o.Set("eligibleBytes", EligibleBytes);
  o.Set("generation", Generation);
  o.Set("createdAt", timefmt::FormatRFC3339Nano(CreatedAt));
  o.Set("expiresAt", timefmt::FormatRFC3339Nano(ExpiresAt));
  o.Set("forever", Forever);
  return json::Value(std::move(o));
}

json::Value Projection::ToJSON() const {
  json::Object o;
  o.Set("oneMonthBytes", OneMonthBytes);
  o.Set("threeMonthBytes", ThreeMonthBytes);
  o.Set("twelveMonthBytes", TwelveMonthBytes);
  o.Set("assumptions", Assumptions);
  o.Set("confidence", Confidence);
  o.Set("policyMode", PolicyMode);
  return json::Value(std::move(o));
}

json::Value ApplyDecision::ToJSON() const {
  json::Object o;
  o.Set("PlanID", PlanID);
  o.Set("DataClass", Class);
  o.Set("CutoffMS", CutoffMS);
  o.Set("BudgetRows", BudgetRows);
  o.Set("Allowed", Allowed);
  o.Set("Reason", Reason);
  return json::Value(std::move(o));
}

json::Value ApplyResult::ToJSON() const {
  json::Object o;
  o.Set("Decision", Decision.ToJSON());
  o.Set("Table", Table);
  o.Set("Deleted", Deleted);
  return json::Value(std::move(o));
}

Result<Preview> BuildPreview(std::string_view cls, int64_t eligible_count, int64_t eligible_bytes,
                             int64_t generation, Time now, const Policy& policy) {
  ZV_TRY_STATUS(ValidatePolicy(policy));
  if (policy.Class != cls) return Errorf("{}: class mismatch", ErrInvalidPolicy());
  unsigned char raw[16];
  // A failure of the entropy source ends the call, so no preview leaves with a partial id.
  ZV_TRY_STATUS(operationalstore::CryptoEntropy(raw, sizeof raw));
  Preview p;
  static const char* kHex = "0123456789abcdef";
  // High nibble first: byte 0xA7 becomes "a7", and 16 bytes give 32 digits.
  for (unsigned char b : raw) {
    p.PlanID.push_back(kHex[b >> 4]);
    p.PlanID.push_back(kHex[b & 15]);
  }
  p.CreatedAt = now;
  p.ExpiresAt = now + kPreviewLifetime;
  p.Class = std::string(cls);
  p.PolicyMode = policy.Mode;
  p.RetainDays = policy.RetainDays;
  p.Generation = generation;
  // Returns before the counts are copied: whatever the caller counted, a forever preview reports 0
  // eligible rows and bytes.
  if (policy.Mode == "forever") {
    p.Forever = true;
    return p;
  }
  ZV_ASSIGN_OR_RETURN(Time cut, Cutoff(policy, now));
  p.CutoffMS = UnixMillis(cut);
  p.EligibleCount = eligible_count;
  p.EligibleBytes = eligible_bytes;
  return p;
}

Projection Calculate(int observed_days, std::string_view confidence, double daily_bytes,
                     const Policy& policy) {
  Projection p;
  if (!confidence.empty()) {
    p.Confidence = std::string(confidence);
  } else {
    // 6 observed days give "low", 7 to 29 "medium", 30 or more "high".
    p.Confidence = observed_days < 7 ? "low" : observed_days < 30 ? "medium" : "high";
  }
  // Shrinking data is forecast as no growth instead of negative sizes.
  if (daily_bytes < 0) daily_bytes = 0;
  auto horizon = [&](double days) { return static_cast<int64_t>(std::trunc(days * daily_bytes)); };
  p.OneMonthBytes = horizon(30);
  p.ThreeMonthBytes = horizon(90);
  p.TwelveMonthBytes = horizon(365);
  p.Assumptions = "linear extrapolation of recent derived-data growth; not a guarantee";
  p.PolicyMode = policy.Mode;
  // At 1000 bytes a day and 60 days retained, the cap is 60000: the horizons 30000, 90000 and
  // 365000 become 30000, 60000 and 60000.
  if (policy.Mode == "fixed" && policy.RetainDays > 0) {
    const int64_t cap = horizon(static_cast<double>(policy.RetainDays));
    p.OneMonthBytes = std::min(p.OneMonthBytes, cap);
    p.ThreeMonthBytes = std::min(p.ThreeMonthBytes, cap);
    p.TwelveMonthBytes = std::min(p.TwelveMonthBytes, cap);
    p.Assumptions += "; fixed retention caps steady-state size near retain window";
  }
  return p;
}

// ---- apply ----

std::pair<ApplyDecision, Error> RevalidateApply(const PruneRequest& req) {
  const Preview& pv = req.Preview;
  if (pv.PlanID.empty()) return {{}, Stale("missing plan")};
  // Read once, so that the expiry test and the new cutoff use the same instant.
  const Time at = IsZero(req.Now) ? std::chrono::system_clock::now() : req.Now;
  if (at > pv.ExpiresAt) return {{}, Stale("expired")};
  // Resolve skips a policy of another class, so a request whose policy does not belong to the
  // preview's class falls back to the forever default and is refused below.
  auto eff = Resolve(pv.Class, {req.Policy});
  if (!eff.ok()) return {{}, eff.error()};
  // Comes before the comparison of terms, so a fixed preview whose policy has since become forever
  // is reported as forever, not as stale.
  if (eff->Mode == "forever" || pv.Forever) {
    ApplyDecision d;
    d.PlanID = pv.PlanID;
    d.Class = pv.Class;
    d.Reason = "forever";
    return {d, ErrForeverNoEligible()};
  }
  if (eff->Mode != pv.PolicyMode || eff->RetainDays != pv.RetainDays)
    return {{}, Stale("policy changed")};
  // Any difference counts, a lower generation included, since the previewed counts describe one
  // particular state of the data.
  if (req.ObservedGeneration != pv.Generation) return {{}, Stale("generation changed")};
  auto cut = Cutoff(*eff, at);
  if (!cut.ok()) return {{}, cut.error()};
  // A later check moves the cutoff later; the prune still stops at the
  // preview's, which the policy in force no longer retains. An earlier one
  // (the clock went back) would reach rows the policy now keeps.
  if (UnixMillis(*cut) < pv.CutoffMS) return {{}, Stale("cutoff moved protectively")};
  ApplyDecision d;
  d.PlanID = pv.PlanID;
  d.Class = pv.Class;
  d.CutoffMS = pv.CutoffMS;
  d.BudgetRows = kApplyBudgetRows;
  d.Allowed = true;
  return {d, Error{}};
}

std::pair<ApplyResult, Error> Apply(const ctx::Context& ctx, Store& store,
                                    const PruneRequest& req) {
  auto [decision, err] = RevalidateApply(req);
  ApplyResult r;
  if (err) {
    if (errors::Is(err, ErrForeverNoEligible())) r.Decision = decision;
    return {r, err};
  }
  if (!decision.Allowed) {
    r.Decision = decision;
    return {r, ErrForeverNoEligible()};
  }
  // BuildPreview does not look at tables, so a class without a prunable one can be previewed and
  // is turned away here.
  auto table = TableForClass(decision.Class);
  if (!table.ok()) return {{}, table.error()};
  if (!TableIsPrunable(*table))
    return {{}, Error::New(fmt::format("retention: refuse prune of {}", strutil::Quote(*table)))};
  // Cutoff and row budget come from the decision, not the request; eligible rows beyond the budget
  // are left for another apply.
  auto deleted = store.PruneEligible(ctx, *table, decision.CutoffMS, decision.BudgetRows);
  if (!deleted.ok()) return {{}, deleted.error()};
  // Filled in after the deletion succeeded, so a store failure returns an empty result beside its
  // error.
  r.Decision = decision;
  r.Table = *table;
  r.Deleted = *deleted;
  return {r, Error{}};
}

}  // namespace zv::retention
