// The dashboard's insights routes: the effectiveness report with its
// evidence and comparisons (GET /api/insights), the insights actions
// (collect, consent, evaluate, contribution preview and send: POST
// /api/insights), and the improvement work that turns a suggestion into
// planned work in a project (POST /api/insight-work).
//
// Every answer is the effectiveness service's own record, unchanged; what
// is added here is the request's shape. Bodies are capped at 64 KiB and
// decoded strictly: a member the request does not define, at any depth,
// or anything but white space after the document, refuses the request
// before the service is asked. The service's refusals (consent off, a bad
// time range, an unknown project) never reach the page in their own words:
// each route answers one fixed sentence, so paths and store details stay
// out of the page. Nothing here records an activity event.
#pragma once

#include "core/effectiveness/service.h"
#include "state/dashboardserver/http.h"

namespace zv::dashboardroutes {

// Adds /api/insights and /api/insight-work over service.
void RegisterInsightsRoutes(dashboardserver::Mux& mux, effectiveness::Service service);

}  // namespace zv::dashboardroutes
