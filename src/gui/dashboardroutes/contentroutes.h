// The dashboard's content save route: writes one markdown file of the
// user's own content (skills, agents, hooks, rules, commands under the
// product home) through the desktop's ContentEditorAPI, so the page and
// the window keep one set of path and link rules. The editor writes a
// private temporary sibling and moves it into place last, so a refused or
// failed save leaves the previous file as it was. The route runs the
// mutation guard before it reads the body; every refusal is a 400 whose
// message starts "content save: ".
#pragma once

#include "state/dashboardserver/http.h"
#include "state/dashboardserver/server.h"

namespace zv::dashboardroutes {

// Adds /api/content/save.
void RegisterContentRoutes(dashboardserver::Mux& mux, const dashboardserver::Config& cfg);

}  // namespace zv::dashboardroutes
