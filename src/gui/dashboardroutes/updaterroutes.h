// The dashboard's update routes: the release check of the desktop build
// together with the `zv` it belongs to, the auto-update settings in the
// home's config.yaml, and the apply of an update, all through the same
// UpdaterAPI the desktop window uses, so both surfaces answer alike.
//
// The check always answers 200 with a status document (its failures are
// statuses and reasons). Apply answers 200 for every outcome of the update
// itself, refusals included, and an error document only for a bad request,
// the mutation guard, the configuration or the installer. Settings writes
// that cannot be stored (a channel other than stable or beta, a `zv` that
// cannot be found) answer 400 and leave config.yaml as it was. Nothing
// here records an activity event or keeps state between requests.
#pragma once

#include <memory>

#include "gui/api/updater.h"
#include "state/dashboardserver/http.h"

namespace zv::dashboardroutes {

// Adds /api/updater/check, /api/updater/settings and /api/updater/apply
// over updater.
void RegisterUpdaterRoutes(dashboardserver::Mux& mux, std::shared_ptr<api::UpdaterAPI> updater);

}  // namespace zv::dashboardroutes
