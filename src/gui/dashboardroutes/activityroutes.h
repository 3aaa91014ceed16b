// The dashboard's activity routes: the feed of skill runs and writes as a
// cursor list (the newest events after an id, oldest first), the skill use
// statistics over a window, and a live event stream of what is appended
// while the page watches. They only read the feed.
//
// The stream is server-sent events: one "id: <event id>" and "data: <event>"
// frame per appended event, flushed at once, no closing frame. A client that
// reconnects gets only what is appended afterwards and fetches what it
// missed from the list with since set to the last id it saw; the ids sort
// in time order, so that cursor is exact.
#pragma once

#include "insight/activitylog/activitylog.h"
#include "state/dashboardserver/http.h"
#include "state/dashboardserver/server.h"

namespace zv::dashboardroutes {

// Adds /api/activity, /api/activity/stats and /api/activity/stream.
void RegisterActivityRoutes(dashboardserver::Mux& mux, const dashboardserver::Config& cfg);

// One stream frame, flushed; nothing is written when the event does not
// encode. False once the client can no longer be written to.
bool WriteSSEEvent(dashboardserver::ResponseWriter& w, const activitylog::Event& e);

}  // namespace zv::dashboardroutes
