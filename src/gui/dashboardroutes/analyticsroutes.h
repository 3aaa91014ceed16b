// The dashboard's analytics and overview routes: the local analytics
// index's status, a scan of its transcript sources, and its two-step
// change (a plan for enable, disable, refresh, rebuild or delete, then the
// apply of that plan), through the one lifecycle service this process
// keeps for the home, which the server's background upkeep uses too; and
// the read-only overview snapshot of what needs attention.
//
// The service's own error texts never reach the page: an apply's refusal
// is one of a fixed set of sentences, chosen by the service's error values
// (only the busy one also when it comes wrapped). Nothing here records an
// activity event.
#pragma once

#include <memory>

#include "insight/analyticsindex/lifecycle.h"
#include "state/dashboardserver/http.h"
#include "state/dashboardserver/server.h"

namespace zv::dashboardroutes {

// The sentence the page is shown for an apply the service refused.
std::string SafeAnalyticsError(const Error& err);

// Adds /api/analytics/{status,scan,plan,apply} over service and
// /api/overview over the configured home.
void RegisterAnalyticsRoutes(dashboardserver::Mux& mux, const dashboardserver::Config& cfg,
                             std::shared_ptr<analyticsindex::Service> service);

}  // namespace zv::dashboardroutes
