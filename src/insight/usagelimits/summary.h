// The usage summary: token lanes of the Claude Code and Codex sessions that
// started in the current UTC day, week (from Monday) or month, by runtime,
// provider and model, with an all-or-nothing cost estimate at public rates.
// The index answers when it is ready; otherwise, when allowed, the
// transcripts are parsed live. Never writes and never uses the network.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "insight/analyticsindex/readers.h"
#include "insight/pricing/pricing.h"
#include "insight/usagelimits/query.h"

namespace zv::usagelimits {

// "day", "week" or "month" (trimmed, any case; empty is "day"), else an
// InputError.
Result<std::string> ParsePeriod(std::string_view text);
// Midnight UTC of the period's first day holding now.
Time PeriodStart(std::string_view period, Time now);

struct SummaryOptions {
  std::string ZolvaneHome;
  std::string ClaudeHome;
  std::string Period;
  Time Now{};  // zero: the current time
  bool Live = false;
  const pricing::Catalog* Catalog = nullptr;  // absent: the compiled-in one
  std::function<void(const std::string& index_state)> OnLiveScan;
};

struct SummaryCost {
  std::string Quality;  // "estimated" or "unavailable"
  double AmountUSD = 0;
  std::vector<std::string> AsOf;  // "claude@2026-09-23"
  std::string Reason;             // when unavailable
};

struct SummaryResult {
  std::string Period, PeriodStart, PeriodEnd;
  std::string Source;      // "index", "live" or "unavailable"
  std::string IndexState;  // "ready", "not_ready" or "absent"
  std::string IndexedAt;   // only with the index as source
  analyticsindex::UsageTotals Totals;
  SummaryCost Cost;
  json::Value ToJSON() const;
};

Result<SummaryResult> ReadSummary(const ctx::Context& ctx, const SummaryOptions& o);

// The cost of the model groups: every group with tokens must be priced.
SummaryCost EstimateCost(const std::vector<analyticsindex::UsageGroup>& by_model,
                         const pricing::Catalog* catalog);

}  // namespace zv::usagelimits
