// Reading the analytics index: the freshness checks, the statistics
// readers, and the usage totals and provider windows.
//
// Validate is the cheap gate on every indexed read (same source
// configuration, same parser); Verify captures the sources twice and
// compares them with the generation's root manifests. A reader answers only
// when the index is enabled and fresh; otherwise it says it did not serve
// the request and the statistics fall back to their live path.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "insight/analyticsindex/ingest.h"
#include "insight/analyticsindex/sources.h"
#include "insight/analyticsstore/database.h"
#include "insight/sessionstats/sessionstats.h"
#include "insight/skillstats/skillstats.h"

namespace zv::analyticsindex {

struct Freshness {
  bool fresh = false;
  std::string reason;
};
Freshness Validate(const ctx::Context& ctx, analyticsstore::Store* store, const Config& cfg);
Freshness Verify(const ctx::Context& ctx, analyticsstore::Store* store, const Config& cfg);

// Answers from a store that is already open; never an error.
class Reader {
 public:
  Reader(Config cfg, analyticsstore::Store* store) : cfg_(std::move(cfg)), store_(store) {}
  std::pair<sessionstats::StatsReport, bool> ReadSessionStats(const ctx::Context& ctx,
                                                              const sessionstats::Options& o);
  std::pair<skillstats::Stats, bool> ReadSkillStats(const ctx::Context& ctx,
                                                    const skillstats::Options& o);
  bool Ready(const ctx::Context& ctx);

 private:
  // Registry project identity -> name; false when a name is unknown or
  // ambiguous or the registry cannot be read.
  bool QueryProjects(const ctx::Context& ctx, const std::vector<std::string>& names,
                     std::map<std::string, std::string>* out);
  Config cfg_;
  analyticsstore::Store* store_;
};

// Opens the store read-only for one request; what the statistics callers
// hand to the statistics as their index reader.
class LiveReader : public sessionstats::IndexReader, public skillstats::IndexReader {
 public:
  explicit LiveReader(Config cfg) : cfg_(std::move(cfg)) {}
  zv::Result<std::pair<sessionstats::StatsReport, bool>> ReadSessionStats(
      const ctx::Context& ctx, const sessionstats::Options& o) override;
  zv::Result<std::pair<skillstats::Stats, bool>> ReadSkillStats(
      const ctx::Context& ctx, const skillstats::Options& o) override;
  bool IndexReady(const ctx::Context& ctx) override;
  bool OffersReadiness() const override { return true; }

 private:
  // Formerly `open`.
  analyticsstore::OpenResult OpenStore(const ctx::Context& ctx);
  Config cfg_;
};

// The session_provider of the row that name names: by its id, its
// usage_provider or the provider itself ("codex", "openai" -> "openai");
// anything else "analyticsindex: unknown provider %q".
Result<std::string> ProviderBucket(std::string_view name);

enum class LimitsWindow { kFiveHour = 0, kWeekly = 1 };
std::chrono::nanoseconds WindowDuration(LimitsWindow w);
std::string_view WindowLabel(LimitsWindow w);  // "5h", "weekly"

struct LocalUsage {
  std::string Provider;
  LimitsWindow Window = LimitsWindow::kFiveHour;
  int64_t Tokens = 0;
  std::vector<analyticsstore::ModelLanes> Models;
  Time WindowStart{};
  Time WindowEnd{};
};

// The provider's local usage in the 5-hour and the weekly window; a reader
// without a store answers zeros.
class LimitsReader {
 public:
  explicit LimitsReader(analyticsstore::Store* store) : store_(store) {}
  Result<std::map<LimitsWindow, LocalUsage>> Read(const ctx::Context& ctx,
                                                 std::string_view provider, Time now);

 private:
  analyticsstore::Store* store_;
};

struct UsageGroup {
  std::string Key;
  std::string Runtime;  // only in groups by model
  int64_t Sessions = 0;
  UsageLanes Lanes;
  bool operator==(const UsageGroup&) const = default;
};

struct UsageTotals {
  int64_t Sessions = 0;
  UsageLanes Lanes;
  std::vector<UsageGroup> ByRuntime, ByProvider, ByModel;
  bool operator==(const UsageTotals&) const = default;
};

// Totals of the sessions that started in [from, to), from the index.
Result<UsageTotals> ReadUsageTotals(const ctx::Context& ctx, analyticsstore::Store& store,
                                    Time from, Time to);
// The same, parsed live from the transcripts.
Result<UsageTotals> CollectUsageTotalsLive(const ctx::Context& ctx, Time from, Time to,
                                           const Config& cfg);
UsageTotals AggregateUsage(const std::vector<usageSession>& sessions);

}  // namespace zv::analyticsindex
