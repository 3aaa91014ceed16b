// The dashboard's usage routes: each provider's usage windows against its
// limits, the settings of the optional polling of the providers' own usage
// reports, and a day, week or month summary of token use. The usage-limits
// state (rate-limit buckets, cached provider reports) is one per server,
// made when the routes are registered, so every request shares it.
//
// The summary's query is strict: only "period" and "live", each at most
// once, and one message for every refusal, so that a page that sends a bad
// query learns the whole grammar from the reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "state/dashboardserver/http.h"
#include "state/dashboardserver/server.h"

namespace zv::dashboardroutes {

// Adds /api/usage/limits, /api/usage/limits/settings and /api/usage/summary.
void RegisterUsageRoutes(dashboardserver::Mux& mux, const dashboardserver::Config& cfg);

struct UsageSummaryQuery {
  std::string Period;  // "day", "week" or "month"
  bool Live = false;
};
// The summary query of a raw query string, or the one refusal.
Result<UsageSummaryQuery> ParseUsageSummaryQuery(std::string_view raw);

}  // namespace zv::dashboardroutes
