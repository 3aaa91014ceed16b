// The dashboard's project routes: the projects of the registry, registering
// a folder, removing an entry, one project in detail and its ownership
// manifest, and the dispatcher every path under /api/projects/ passes
// through (sessions and plans go to their own families when those are
// registered, "<name>/config" to the manifest view, the rest to the
// detail).
//
// LookupProjectByName and WriteProjectLookupError are the one rule by which
// every dashboard route that takes a project name turns it into a registry
// entry. They keep the registry's own words: the page tells "not found"
// (404), "ambiguous project name" (409) and "registry unavailable" (500)
// apart by status. Nothing here writes inside a project folder; add and
// remove touch only the registry file, under its own lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "platform/projectregistry/projectregistry.h"
#include "state/dashboardserver/http.h"
#include "state/dashboardserver/server.h"

namespace zv::dashboardroutes {

// The entry registered under exactly that name. A name the project-name
// rule refuses fails with "projects: invalid project name" before the
// registry is read; otherwise the registry's own errors come back as they
// are.
Result<projectregistry::Entry> LookupProjectByName(const dashboardserver::Request& r,
                                                    const std::string& home,
                                                    const std::string& name);

// Writes the reply of a lookup failure and says whether it wrote one: the
// plain 404 for a refused or unknown name, 409 "ambiguous project name".
// Other errors write nothing; the caller answers 500 then.
bool WriteProjectLookupError(dashboardserver::ResponseWriter& w, const Error& err);

// The families that live under /api/projects/<name>/ but belong to other
// route files; unset ones fall through to the detail handler.
struct ProjectSubroutes {
  dashboardserver::Handler Sessions;
  dashboardserver::Handler Plans;
};

// The project name and the segment after the family of a path
// "/api/projects/<name>/<family>[/<segment>[/...]]", or nothing when the
// path is not one of that family.
struct ProjectFamilyPath {
  std::string Project;
  std::string Segment;
};
std::optional<ProjectFamilyPath> SplitProjectFamilyPath(std::string_view path,
                                                        std::string_view family);

// Adds /api/projects and the /api/projects/ subtree.
void RegisterProjectRoutes(dashboardserver::Mux& mux, const dashboardserver::Config& cfg,
                           ProjectSubroutes subroutes = {});

}  // namespace zv::dashboardroutes
