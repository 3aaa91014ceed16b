// Retention of the operational store's derived data: the closed set of data
// classes, the policies that keep a class forever or for a number of days,
// the one effective policy of a class (the most protective wins; ambiguity
// refuses), and the two-step prune: a preview states what would go, and an
// apply revalidates it against the policy, the data generation and the
// clock before deleting at most 500 of the oldest rows.
//
//   ZV_ASSIGN_OR_RETURN(retention::Policy p, retention::Resolve("ingestion_runs", {cand}));
//   ZV_ASSIGN_OR_RETURN(auto preview, retention::BuildPreview(cls, n, 0, 1, now, p));
//   ZV_ASSIGN_OR_RETURN(auto result, retention::Apply(ctx, store, {preview, p, 1, now}));
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::retention {

using DataClass = std::string;
using Time = std::chrono::system_clock::time_point;

// The eight classes in their canonical order.
const std::vector<std::string_view>& DataClasses();
bool IsDataClass(std::string_view c);

struct Policy {
  std::string Scope;     // "tenant", "runtime", "data_class"; "project" is refused
  std::string ScopeKey;  // carried, never checked
  DataClass Class;
  std::string Mode;  // "forever" or "fixed"
  int64_t RetainDays = 0;
  // Keys are the field names.
  json::Value ToJSON() const;
};
Policy DefaultPolicy(std::string_view cls);

const Error& ErrUnknownDataClass();
const Error& ErrProjectScopeRefused();
const Error& ErrInvalidPolicy();
const Error& ErrFailClosed();
const Error& ErrForeverNoEligible();
const Error& ErrPreviewStale();

Error ValidatePolicy(const Policy& p);
Result<Policy> Resolve(std::string_view cls, const std::vector<Policy>& policies);
// Rows strictly before this instant are eligible under a fixed policy.
Result<Time> Cutoff(const Policy& p, Time now);
Result<std::string> TableForClass(std::string_view cls);

// ---- preview, forecast, apply ----

inline constexpr auto kPreviewLifetime = std::chrono::minutes(30);
inline constexpr int kApplyBudgetRows = 500;

struct Preview {
  std::string PlanID;
  DataClass Class;
  std::string PolicyMode;
  int64_t RetainDays = 0;
  int64_t CutoffMS = 0;
  int64_t EligibleCount = 0;
  int64_t EligibleBytes = 0;
  int64_t Generation = 0;
  Time CreatedAt{}, ExpiresAt{};
  bool Forever = false;
  json::Value ToJSON() const;
};

struct Projection {
  int64_t OneMonthBytes = 0, ThreeMonthBytes = 0, TwelveMonthBytes = 0;
  std::string Assumptions, Confidence, PolicyMode;
  json::Value ToJSON() const;
};

struct PruneRequest {
  retention::Preview Preview;
  retention::Policy Policy;
  int64_t ObservedGeneration = 0;
  Time Now{};  // zero: read the clock
};

struct ApplyDecision {
  std::string PlanID;
  DataClass Class;
  int64_t CutoffMS = 0;
  int BudgetRows = 0;
  bool Allowed = false;
  std::string Reason;
  json::Value ToJSON() const;
};

struct ApplyResult {
  ApplyDecision Decision;
  std::string Table;
  int64_t Deleted = 0;
  json::Value ToJSON() const;
};

// What a prunable store offers (the operational store's service).
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<int64_t> CountEligible(const ctx::Context& ctx, std::string_view table,
                                        int64_t cutoff_ms) = 0;
  virtual Result<int64_t> PruneEligible(const ctx::Context& ctx, std::string_view table,
                                        int64_t cutoff_ms, int budget_rows) = 0;
};

Result<Preview> BuildPreview(std::string_view cls, int64_t eligible_count, int64_t eligible_bytes,
                             int64_t generation, Time now, const Policy& policy);
Projection Calculate(int observed_days, std::string_view confidence, double daily_bytes,
                     const Policy& policy);
// A refusal for a forever policy still carries its decision.
std::pair<ApplyDecision, Error> RevalidateApply(const PruneRequest& req);
// On a refusal for a forever policy the result still carries its decision.
std::pair<ApplyResult, Error> Apply(const ctx::Context& ctx, Store& store, const PruneRequest& req);

}  // namespace zv::retention
