// A usage limits read: per provider, one row per usage window with the
// tokens this machine's sessions spent in it (from the analytics index,
// opened read-only and never refreshed here), their equivalent cost at the
// public rates of the price tables, and, when advanced polling is on, the
// provider's own report of the window.
//
// The same Read serves the usage command, the desktop bridge and the
// dashboard. Provider trouble never fails a read: it shows as a row's
// degrade_reason.
//
// insight/usagelimits is what the usage surfaces read. settings is the
// usage_limits section of config.yaml through config::MutateConfig (polling on
// by default; off is sticky with opted_out_at, on again needs the
// acknowledgement, ZOLVANE_USAGE_LIMITS_LOCAL_ONLY is off for one process;
// refusals are InputErrors, which commands exit 2 for). query reads the 5-hour
// and week windows of Claude and Codex from the analytics index (read-only,
// never refreshed), prices them all-or-nothing, and lays provider reports over
// them through the AdvancedSource slot. advanced fills that slot with the four
// clients: a fresh-report cache, a cooldown after a provider's 429, a bucket
// of three requests a minute, and an automatic switch-off in the settings on a
// rejected token. summary totals the current UTC day, week or month from the
// index or a live scan. commands/usagecmd is zv usage limits|summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "insight/analyticsstore/database.h"
#include "insight/pricing/pricing.h"
#include "insight/usagelimits/settings.h"
#include "insight/usageprovider/usageprovider.h"

namespace zv::usagelimits {

using Time = std::chrono::system_clock::time_point;

// The providers that keep no local data, with their windows.
const std::vector<std::pair<std::string, std::vector<std::string>>>& AdvancedOnly();
bool IsAdvancedOnly(std::string_view provider);

// "absent" for a missing or disabled index, "not_ready" for any other state
// that cannot answer.
std::string IndexStateFor(analyticsstore::State s);

struct Query {
  std::vector<std::string> Providers;
  std::string Window;  // "5h", "week", "monthly" or "" for all
  std::string WindowLabel() const { return Window.empty() ? "all" : Window; }
};

// Provider "" or "all" gives every known provider; window "" or "all" no
// filter. Failures are InputErrors (the provider's first).
Result<Query> ParseQuery(std::string_view provider, std::string_view window);

struct SnapshotDTO {
  std::string Provider;
  std::string Window;
  int64_t UsedTokens = 0;
  std::optional<double> UsedPercent;
  int64_t WindowStart = 0, WindowEnd = 0;  // Unix seconds, 0 when unknown
  std::optional<int64_t> RemainingEstimate;
  std::string Provenance = "raw_only";
  std::string PlanPreset;
  std::optional<bool> PlanPresetAutoDetected;
  std::optional<int64_t> StaleSince;
  std::string SourceEndpoint;
  std::optional<double> CostUSD;
  std::string CostAsOf;
  std::string DegradeReason;
  std::string AttributionNote;
  std::string BillingWindow;
  std::optional<int64_t> RequestsUsed;

  json::Value ToJSON() const;
};

struct LocalResult {
  std::vector<SnapshotDTO> Snapshots;
  std::vector<std::string> Providers;
  std::string Window;      // the query's label
  std::string IndexState;  // "ready", "not_ready" or "absent"
  json::Value ToJSON() const;
};

// One local window of a provider.
struct WindowUsage {
  std::string Provider;
  std::string Window;  // "5h" or "week"
  int64_t UsedTokens = 0;
  int64_t WindowStart = 0, WindowEnd = 0;
  std::string AttributionNote;
  std::vector<analyticsstore::ModelLanes> Models;
};

// The five-hour and week windows ending at now; without a store both are
// zero with their bounds set.
Result<std::vector<WindowUsage>> LocalSnapshot(const ctx::Context& ctx, analyticsstore::Store* store,
                                               std::string_view provider, Time now);

// What the advanced source answers for one provider.
struct Overlay {
  usageprovider::Snapshot Snapshot;
  bool HasSnapshot = false;
  usageprovider::Time StaleSince{};  // zero unless a cached report stands in
  std::optional<usageprovider::ProviderError> Reason;
};

class AdvancedSource {
 public:
  virtual ~AdvancedSource() = default;
  virtual Overlay GetOverlay(const ctx::Context& ctx, std::string_view provider) = 0;
};

// The advanced-polling object as a read sees it: its settings, and a source
// bound to them for one read.
class AdvancedBinding {
 public:
  virtual ~AdvancedBinding() = default;
  virtual Result<SettingsDTO> Settings() = 0;
  virtual std::shared_ptr<AdvancedSource> Bind(const SettingsDTO& settings) = 0;
};

struct CoordinatorOptions {
  analyticsstore::Store* store = nullptr;  // absent when the index is not ready
  bool advancedOn = false;
  std::shared_ptr<AdvancedSource> advanced;
  bool autoDetectPlan = true;
  const pricing::Catalog* prices = nullptr;  // absent: the compiled-in catalog
  std::function<Time()> clock;               // absent: the current time
};

class Coordinator {
 public:
  explicit Coordinator(CoordinatorOptions o) : o_(std::move(o)) {}
  Result<std::vector<SnapshotDTO>> Snapshot(const ctx::Context& ctx, std::string_view provider);

 private:
  // Formerly `now`.
  Time CurrentTime() const;
  const pricing::Table* PriceTable(std::string_view provider) const;
  std::vector<SnapshotDTO> ApplyLocalProvenance(const std::vector<WindowUsage>& windows) const;
  void OverlayAdvanced(const ctx::Context& ctx, std::string_view provider,
                       std::vector<SnapshotDTO>& rows) const;
  void ApplyReport(const Overlay& ov, SnapshotDTO& row) const;
  std::vector<SnapshotDTO> AdvancedOnlySnapshot(const ctx::Context& ctx, std::string_view provider,
                                                const std::vector<std::string>& windows) const;
  CoordinatorOptions o_;
};

struct ReadOptions {
  std::string ZolvaneHome;
  std::string ClaudeHome;
  Query query;
  Time Now{};
  AdvancedBinding* Advanced = nullptr;  // absent: a purely local answer
};

Result<LocalResult> Read(const ctx::Context& ctx, const ReadOptions& o);

}  // namespace zv::usagelimits
