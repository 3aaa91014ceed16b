// The dashboard server's route families whose services live above the
// state layer: the coding agents the machine has and the page's surfaces
// table, the same data the desktop window's bridge objects hand its page,
// the kit routes (kitroutes.h), the kit update routes
// (kitupdateroutes.h), the project routes (projectroutes.h), the agent
// model routes (agentmodelroutes.h), the migration routes
// (migrateroutes.h, legacymigrateroutes.h), the analytics and overview routes
// (analyticsroutes.h), the insights routes (insightsroutes.h), the update
// routes (updaterroutes.h), the release routes (releaseroutes.h) and the
// account routes (accountroutes.h).
// `config start` reaches Register through the slot src/app fills.
#pragma once

#include "state/dashboardserver/http.h"
#include "state/dashboardserver/server.h"

namespace zv::dashboardroutes {

// Adds /api/coding-agents, /api/surfaces and the route families.
void Register(dashboardserver::Mux& mux, const dashboardserver::Config& cfg);

}  // namespace zv::dashboardroutes
