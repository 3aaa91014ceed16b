// The dashboard's feedback and script audit routes. Feedback: preview the
// exact report a submission would send, submit it with the command line's
// sign-in under the home, and list the reports sent from this machine with
// their issues' state. The draft is the desktop bridge's (type normalised,
// diagnostics produced offline when asked for and not given); the wire
// records are the dashboard's own snake-case ones. A report the service
// filed is remembered under the home; failing to remember it is a warning
// only, since the issue exists by then.
//
// The script audit scans the given roots, or the kits folder, and grades
// the scripts it finds without running any of them.
#pragma once

#include "base/errors/error.h"
#include "state/dashboardserver/http.h"
#include "state/dashboardserver/server.h"

namespace zv::dashboardroutes {

// Adds /api/feedback/{preview,submit,reports} and /api/security/script-audit.
void RegisterFeedbackRoutes(dashboardserver::Mux& mux, const dashboardserver::Config& cfg);

// The status of a failed submission: the feedback service's own codes
// ("invalid" 400, "not_live" 404, "rate_limited" 429, "unauthorized" 401),
// 502 for anything else.
int FeedbackSubmitStatus(const Error& err);

}  // namespace zv::dashboardroutes
