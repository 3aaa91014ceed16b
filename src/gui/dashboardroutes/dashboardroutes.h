// The dashboard server's route families whose services live above the
// state layer: the coding agents the machine has and the page's surfaces
// table, the same data the desktop window's bridge objects hand its page,
// and the kit routes (kitroutes.h).
// `config start` reaches Register through the slot src/app fills.
#pragma once

#include "state/dashboardserver/http.h"
#include "state/dashboardserver/server.h"

namespace zv::dashboardroutes {

// Adds /api/coding-agents, /api/surfaces and the kit routes.
void Register(dashboardserver::Mux& mux, const dashboardserver::Config& cfg);

}  // namespace zv::dashboardroutes
