// The dashboard's plan and journal routes: the plans of every registered
// project or of one, one plan's phases and files, the text of one file of a
// plan, and the journals with date and text filters, one entry in full.
// They only read. A plan file must be markdown or text, below its plan
// folder without links on the way and at most 1 MiB; the extension is
// checked before the project is looked up, so a refused file type costs no
// registry read and tells nothing about which projects exist.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "state/dashboardserver/http.h"
#include "state/dashboardserver/server.h"

namespace zv::dashboardroutes {

// Adds /api/plans, /api/journals and /api/journals/entry.
void RegisterPlanRoutes(dashboardserver::Mux& mux, const dashboardserver::Config& cfg);

// The handler of every /api/projects/<name>/plans path, for the project
// routes' dispatcher.
dashboardserver::Handler ProjectPlansHandler(const dashboardserver::Config& cfg);

// The project name and plan slug of a plan path, or nothing when the path
// is not one ("/api/projects/<name>/plans[/<slug>[/...]]").
struct PlanPath {
  std::string Project;
  std::string Slug;
};
std::optional<PlanPath> ExtractProjectPlanSegments(std::string_view path);

}  // namespace zv::dashboardroutes
