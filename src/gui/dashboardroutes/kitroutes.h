// The dashboard's kit routes: the kit list, one kit's skills, the skill
// workflow graph and the three ways to install a kit (the simple global
// install, a local install and a registry install with the account
// sign-in). Each handler checks the method and its input, calls one
// desktop kit service and maps the service's errors to statuses.
//
// Every build uses its own kit loader (and, when the kits directory is
// missing, its own kits source resolver), so no cache is shared with the
// server's other work. The builds run one at a time under the kit read
// lock Register hands in; installs never wait for it, since the kit
// lifecycle lock of the install service orders their writes. The kit list
// alone keeps its last answer, served again while a look at every file it
// is built from (api::LookAtKitListInputs, taken before each build) finds
// them unchanged and settled. Only a change the look cannot see could make
// it stale: none of the files it reads escapes it, a write keeps no file's
// ctime, and a second write inside one timestamp tick is caught by not
// keeping answers whose files changed within the last two seconds; the
// server's environment (home, kits folder) is fixed at start.
//
// The two activation services sit behind KitActivatorSlot so tests and a
// later service can replace each one whole; the handlers call only through
// it. Activation outcomes land in the activity feed on a context the
// request cannot cancel, so a client that leaves still gets its record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "gui/api/kits.h"
#include "secrets/auth/session.h"
#include "state/dashboardserver/http.h"
#include "state/dashboardserver/server.h"

namespace zv::dashboardroutes {

struct KitActivators {
  // (context, program version, request, account sign-in).
  std::function<Result<api::InitResultDTO>(const ctx::Context&, const std::string&,
                                           const api::RemoteKitActivationDTO&,
                                           const auth::Session&)>
      Remote;
  // (context, configured kits directory, request).
  std::function<Result<api::InitResultDTO>(const ctx::Context&, const std::string&,
                                           const api::RemoteKitActivationDTO&)>
      Local;
};

// The activators every kit route calls; set to the real install services
// at start.
KitActivators& KitActivatorSlot();

// The clock the kit list judges its looks' settling against (tests move it
// ahead so that fresh fixture files count as settled).
std::function<std::chrono::system_clock::time_point()>& KitListClockSlot();
// How many times a kit list was built, not served from a kept answer,
// since start: tests tell a kept answer from a rebuilt one by it.
uint64_t KitListBuilds();

// A kit subroute's action: (request, writer, configured kits directory,
// the checked kit id of the path).
using KitActionHandler =
    std::function<void(dashboardserver::Request&, dashboardserver::ResponseWriter&,
                        const std::string& kits_dir, const std::string& kit)>;

// Adds /api/kits, /api/kits/ (skills, activate, and skill-install when that
// handler is given), /api/skills/graph, /api/local-kits/activate and
// /api/remote-kits/activate. kit_read_mu serialises the read routes.
void RegisterKitRoutes(dashboardserver::Mux& mux, const dashboardserver::Config& cfg,
                       std::shared_ptr<std::mutex> kit_read_mu,
                       KitActionHandler skill_install = nullptr);

// Whether a kit id may appear in a route: non-empty, [a-z0-9-] only.
bool IsSafeKitID(std::string_view id);

}  // namespace zv::dashboardroutes
