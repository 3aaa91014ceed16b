/*
 * Builds the navigation table in code and serves it to the page as a JSON array. A call to the
 * bound method creates the rows, converts them in order and returns them, with no state kept
 * between calls. A change to a screen is therefore a change to the table alone, as long as the
 * row's shape stays the same.
 */
#include "gui/api/surfaces.h"

namespace zv::api {

// Values are positional: id, path, label, section, status. All are strings, so two swapped values
// still compile. Ids are not derived from paths: "system" lives at /dashboard and "agents" at
// /subagents. Some words, such as "system" and "projects", serve both as an id and as a section,
// so the two must not be mixed up when searching.
std::vector<Surface> ListSurfaces() {
  return {
      {"overview", "/", "Overview", "dashboard", "ready"},
      {"system", "/dashboard", "Dashboard", "dashboard", "ready"},
      {"plans", "/plans", "Plans", "projects", "contract"},
      {"projects", "/projects", "Projects", "projects", "ready"},
      {"activity", "/activity", "Activity", "system", "ready"},
      {"sessions", "/sessions", "Sessions", "overview", "ready"},
      {"profile", "/profile", "Profile", "account", "ready"},
      {"changelog", "/changelog", "Changelog", "account", "ready"},
      {"security", "/security", "Security", "system", "ready"},
      {"global-config", "/config/global", "Global config", "config", "ready"},
      {"project-config", "/config/project/:projectId", "Project config", "config", "contract"},
      {"effective-config", "/config/effective", "Effective config", "config", "ready"},
      {"settings", "/settings", "Settings", "config", "ready"},
      {"settings-database", "/settings/database", "Database", "config", "ready"},
      {"onboarding", "/onboarding", "Onboarding", "first-run", "contract"},
      {"statusline", "/statusline", "Statusline", "config", "contract"},
      {"migrate", "/migrate", "Migrate", "config", "contract"},
      {"kits", "/kits", "Kits", "inventory", "ready"},
      {"agents", "/subagents", "Subagents", "inventory", "contract"},
      {"agent-models", "/subagents/models", "Subagent models", "inventory", "contract"},
      {"commands", "/commands", "Commands", "inventory", "contract"},
      {"skills", "/skills", "Skills", "inventory", "ready"},
      {"workflows", "/workflows", "Workflows", "inventory", "contract"},
      {"mcp", "/mcp", "MCP", "inventory", "contract"},
      {"project-dashboard", "/project/:projectId", "Project dashboard", "operations", "contract"},
      {"plan-detail", "/plans/:planSlug", "Plan detail", "operations", "contract"},
      {"plan-reader", "/plans/:planSlug/read/*", "Plan reader", "operations", "contract"},
      {"session-detail", "/sessions/:projectId/:sessionId", "Session detail", "operations",
       "contract"},
      {"kanban", "/kanban", "Kanban", "compatibility", "compat"},
      {"hooks", "/hooks", "Hooks", "inventory", "ready"},
      {"feedback", "/feedback", "Feedback", "system", "ready"},
      {"journals", "/journals", "Journals", "projects", "contract"},
      {"journal-detail", "/journals/:journalSlug", "Journal entry", "operations", "contract"},
      {"insights", "/insights", "Insights", "system", "ready"},
      {"usage", "/usage", "Usage", "system", "ready"},
      {"secrets", "/secrets", "Secrets", "system", "ready"},
  };
}

// Rows keep their order, and no row is dropped or merged. The kanban row becomes id "kanban", path
// "/kanban", label "Kanban", section "compatibility", status "compat". An empty input gives an
// empty array rather than null, so a reader can loop over it without a test.
json::Value SurfacesToJSON(const std::vector<Surface>& rows) {
  json::Array out;
  out.reserve(rows.size());
  for (const Surface& s : rows) {
    out.emplace_back(json::Object{{"id", s.ID},
                                  {"path", s.Path},
                                  {"label", s.Label},
                                  {"section", s.Section},
                                  {"status", s.Status}});
  }
  return json::Value(std::move(out));
}

std::shared_ptr<BoundObject> NewSurfacesAPI() {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "SurfacesAPI";
  // Arguments are ignored, and the lambda captures nothing, so the bound object depends on no
  // other object's lifetime.
  obj->Methods["ListSurfaces"] = [](const json::Array&) -> Result<json::Value> {
    return SurfacesToJSON(ListSurfaces());
  };
  return obj;
}

}  // namespace zv::api
