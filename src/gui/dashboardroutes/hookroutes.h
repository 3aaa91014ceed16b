// The dashboard's hook browser routes: every hook the product can see, in
// the rows the desktop's hooks screen gets, and the switch that takes a kit
// hook's registration out of Claude Code's settings.json and puts it back.
//
// Both go through the desktop's HookInventoryAPI, so the page and the
// window read the same rows and a switch keeps the same restore recipe,
// backup and fingerprint guard. A switch that was attempted (done or failed
// while writing) is one "config.write" event of the activity feed; one
// refused before any write leaves none. The event is recorded under a
// context the client's leaving does not cancel, so a page closed half way
// through a switch still leaves its record.
#pragma once

#include "state/dashboardserver/http.h"
#include "state/dashboardserver/server.h"

namespace zv::dashboardroutes {

// Adds /api/browsers/hooks and /api/browsers/hooks/mutate.
void RegisterHookRoutes(dashboardserver::Mux& mux, const dashboardserver::Config& cfg);

}  // namespace zv::dashboardroutes
