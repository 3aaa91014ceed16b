// The dashboard's account routes: sign in to the account service with an
// API key, sign out, and the link of the Vendra skill registry to the
// account (its status, a browser link, an unlink).
//
// The sign-in is the command line's session (the "cli" slot of the home's
// auth/session.json), so `zv`, the window and the page share one sign-in;
// only the session is stored, never the key. Sign-out empties that slot
// and keeps the others. The link goes through one VendraLinker for the
// server's lifetime: it lets one link wait for the browser at a time and
// refuses a second at once (502) instead of queueing it, while status and
// unlink requests go on. A wrong method gets the plain-text JSON 405.
#pragma once

#include <memory>

#include "gui/api/account.h"
#include "state/dashboardserver/http.h"
#include "state/dashboardserver/server.h"

namespace zv::dashboardroutes {

// Adds /api/account/login/api-key, /api/account/logout and
// /api/account/vendra-link{,/link,/unlink} over cfg's home and linker.
void RegisterAccountRoutes(dashboardserver::Mux& mux, const dashboardserver::Config& cfg,
                           std::shared_ptr<api::VendraLinker> linker);

// The linker the route table builds: the home's link record, and the
// credential in the home's secrets store.
std::shared_ptr<api::VendraLinker> ServerVendraLinker(const std::string& home);

}  // namespace zv::dashboardroutes
