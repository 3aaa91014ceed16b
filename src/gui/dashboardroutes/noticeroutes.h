// The dashboard's notice, backup and store routes: the vendor's
// announcements for the signed-in account, the read and dismissed marks of
// in-app notices, the rollback snapshots and the program's local data
// stores. Announcements use the account sign-in of the home's session
// document; any failure to fetch them (no sign-in, no network, a bad feed)
// shows as nothing to announce, since a banner is never worth an error.
// Only the notice marks write, under the notices' own lock, so the page and
// the desktop window never lose each other's marks.
#pragma once

#include "state/dashboardserver/http.h"
#include "state/dashboardserver/server.h"

namespace zv::dashboardroutes {

// Adds /api/announcements, /api/notifications/read-state, /api/backups and
// /api/system/stores.
void RegisterNoticeRoutes(dashboardserver::Mux& mux, const dashboardserver::Config& cfg);

}  // namespace zv::dashboardroutes
