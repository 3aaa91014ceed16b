/*
 * Wires the dashboard server's routes onto its mux. Two small GET handlers live here, and one
 * registration call per family adds the rest. Both local handlers gather rows and have
 * ListDocument wrap them, so their replies share one shape. Register also makes the objects that
 * several families must hold in common and hands each of them the same instance: the kit read lock
 * goes to the kit and settings routes, the updater to the update and release routes.
 */
#include "gui/dashboardroutes/dashboardroutes.h"

#include "adapters/codingagents/codingagents.h"
#include "base/json/json.h"
#include "gui/api/surfaces.h"
#include "gui/dashboardroutes/accountroutes.h"
#include "gui/dashboardroutes/activityroutes.h"
#include "gui/dashboardroutes/agentmodelroutes.h"
#include "gui/dashboardroutes/analyticsroutes.h"
#include "gui/dashboardroutes/browserroutes.h"
#include "gui/dashboardroutes/contentroutes.h"
#include "gui/dashboardroutes/feedbackroutes.h"
#include "gui/dashboardroutes/hookroutes.h"
#include "gui/dashboardroutes/insightsroutes.h"
#include "gui/dashboardroutes/kitroutes.h"
#include "gui/dashboardroutes/kitupdateroutes.h"
#include "gui/dashboardroutes/legacymigrateroutes.h"
#include "gui/dashboardroutes/mcproutes.h"
#include "gui/dashboardroutes/migrateroutes.h"
#include "gui/dashboardroutes/noticeroutes.h"
#include "gui/dashboardroutes/planroutes.h"
#include "gui/dashboardroutes/projectroutes.h"
#include "gui/dashboardroutes/releaseroutes.h"
#include "gui/dashboardroutes/sessionroutes.h"
#include "gui/dashboardroutes/settingsroutes.h"
#include "gui/dashboardroutes/updaterroutes.h"
#include "gui/dashboardroutes/usageroutes.h"
#include "state/dashboardserver/responses.h"

namespace zv::dashboardroutes {
namespace {

namespace ds = dashboardserver;

json::Value ListDocument(std::string_view member, json::Array rows) {
  json::Object o;
  // Counted before the move on the next line, after which rows no longer has a dependable size.
  // Two agents give an "agents" array of two and a "total" of 2.
  const auto total = static_cast<long long>(rows.size());
  o.Set(std::string(member), json::Value(std::move(rows)));
  o.Set("total", total);
  o.Set("schema_version", 1);
  return json::Value(std::move(o));
}

void HandleCodingAgents(ds::Request& r, ds::ResponseWriter& w) {
  if (r.Method != "GET") {
    ds::MethodNotAllowed(w, ds::MethodForm::kPlain);
    return;
  }
  json::Array rows;
  // Detection is called on each GET, not once in Register, and runs under the background context
  // instead of the request's own.
  for (const codingagents::Agent& a : codingagents::Detect(ctx::Context::Background())) {
    json::Object o{{"id", a.ID},           {"label", a.Label}, {"command", a.Command},
                   {"version", a.Version}, {"path", a.Path},   {"status", a.Status}};
    // The two support members are left out when empty, so the page must treat them as optional;
    // the six above are present in each row.
    if (!a.SupportTier.empty()) o.Set("supportTier", a.SupportTier);
    if (!a.SupportReason.empty()) o.Set("supportReason", a.SupportReason);
    rows.emplace_back(std::move(o));
  }
  ds::WriteJSON(w, 200, ListDocument("agents", std::move(rows)));
}

void HandleSurfaces(ds::Request& r, ds::ResponseWriter& w) {
  if (r.Method != "GET") {
    ds::MethodNotAllowed(w, ds::MethodForm::kPlain);
    return;
  }
  // SurfacesToJSON has to give an array, because as_array is called on it below without a check of
  // its kind.
  json::Value rows = api::SurfacesToJSON(api::ListSurfaces());
  ds::WriteJSON(w, 200, ListDocument("surfaces", rows.as_array()));
}

}  // namespace

// Each call makes its own kit lock and updater, so a server needs exactly one call: a second would
// hand its routes a different mutex, and the two sets would no longer wait for each other.
void Register(ds::Mux& mux, const ds::Config& cfg) {
  mux.Handle("/api/coding-agents", HandleCodingAgents);
  mux.Handle("/api/surfaces", HandleSurfaces);
  // One kit read lock per server: the kit reads and the effective
  // configuration view each load a kit tree, one at a time.
  auto kit_read_mu = std::make_shared<std::mutex>();
  RegisterKitRoutes(mux, cfg, kit_read_mu, KitSkillInstallHandler());
  RegisterKitUpdateRoutes(mux, cfg);
  RegisterProjectRoutes(mux, cfg, {.Sessions = ProjectSessionsHandler(cfg), .Plans = ProjectPlansHandler(cfg)});
  RegisterAgentModelRoutes(mux, std::make_shared<api::AgentModelsAPI>(cfg.ZolvaneHome));
  RegisterBrowserRoutes(mux, cfg);
  RegisterHookRoutes(mux, cfg);
  RegisterFeedbackRoutes(mux, cfg);
  RegisterContentRoutes(mux, cfg);
  RegisterSettingsRoutes(mux, cfg, kit_read_mu);
  RegisterActivityRoutes(mux, cfg);
  RegisterSessionRoutes(mux, cfg);
  RegisterUsageRoutes(mux, cfg);
  RegisterPlanRoutes(mux, cfg);
  RegisterNoticeRoutes(mux, cfg);
  RegisterMCPRoutes(mux, cfg);
  RegisterMigrateRoutes(mux, cfg);
  RegisterLegacyMigrateRoutes(mux, cfg);
  // The same lifecycle service as the server's background upkeep.
  std::string claude = cfg.ClaudeHome;
  // A configured Claude home wins. Failing to resolve one does not stop the registration; the
  // index service then gets an empty path.
  if (claude.empty()) claude = ds::ResolveClaudeHome().value_or("");
  RegisterAnalyticsRoutes(mux, cfg, analyticsindex::SharedIndexService(cfg.ZolvaneHome, claude));
  RegisterInsightsRoutes(mux, effectiveness::Service{cfg.ZolvaneHome, {}});
  // One updater for both calls below, so that the update and release routes work on the same
  // object.
  auto updater = api::NewUpdaterAPI(nullptr, cfg.ZolvaneHome, cfg.Version);
  RegisterUpdaterRoutes(mux, updater);
  RegisterReleaseRoutes(mux, updater);
  RegisterAccountRoutes(mux, cfg, ServerVendraLinker(cfg.ZolvaneHome));
}

}  // namespace zv::dashboardroutes
