// The dashboard server's route families whose services live above the
// state layer: the coding agents the machine has and the page's surfaces
// table, the same data the desktop window's bridge objects hand its page,
// and one file per family: kits, kit update, projects, agent models,
// content browsers with the hook log and adapters (browserroutes.h), the
// hook browser and its switch (hookroutes.h), MCP, feedback and script
// audit, content saving (contentroutes.h), configuration and settings,
// activity, sessions, usage, plans and journals, notices with backups and
// stores (noticeroutes.h), migration (migrateroutes.h,
// legacymigrateroutes.h), analytics with the overview (analyticsroutes.h),
// insights (insightsroutes.h), updates (updaterroutes.h), releases
// (releaseroutes.h) and the account (accountroutes.h).
// `config start` reaches Register through the slot src/app fills.
#pragma once

#include "state/dashboardserver/http.h"
#include "state/dashboardserver/server.h"

namespace zv::dashboardroutes {

// Adds /api/coding-agents, /api/surfaces and the route families.
void Register(dashboardserver::Mux& mux, const dashboardserver::Config& cfg);

}  // namespace zv::dashboardroutes
