// The dashboard's release history and release notes: the released
// versions of the signed release catalog (/api/system/versions), the
// per-component entries of the signed changelog catalog
// (/api/updater/releases) and the notes of one release and component
// (/api/releases/changelog). The catalogs, their signatures, caches and
// fallbacks belong to the catalog service behind the updater's release
// methods; these routes only read the query string into those methods'
// requests, so the window and the page list the same releases.
//
// All three are GET only and always answer 200: a catalog that cannot be
// read, a refused channel or a release without notes is a document with
// the status "unknown" and a reason.
#pragma once

#include <memory>
#include <string_view>

#include "gui/api/releases.h"
#include "state/dashboardserver/http.h"

namespace zv::dashboardroutes {

// The value of a string of decimal digits; empty, any other character or
// a value beyond int gives 0.
int ParsePositiveInt(std::string_view text);

// Adds the three release routes over updater's settings and catalogs.
void RegisterReleaseRoutes(dashboardserver::Mux& mux, std::shared_ptr<api::UpdaterAPI> updater);

}  // namespace zv::dashboardroutes
