/*
 * Serves the analytics index and the overview snapshot over HTTP. A change takes two calls on the
 * same shared service: the plan route asks it for a plan for a named operation, and the apply
 * route hands back a plan's id. Both pass AdmitPost before their body is read, and a refused apply
 * has its error put through SafeAnalyticsError before it is written.
 */
#include "gui/dashboardroutes/analyticsroutes.h"

#include <chrono>

#include "gui/dashboardroutes/routeio.h"
#include "state/dashboardserver/responses.h"
#include "state/overview/overview.h"

namespace zv::dashboardroutes {
namespace {

namespace ds = dashboardserver;
namespace ai = analyticsindex;

// When this returns false the refusal is already written, so the caller must not write anything
// else.
bool IsGet(ds::Request& r, ds::ResponseWriter& w) {
  if (r.Method == "GET") return true;
  ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
  return false;
}

// The text member key of a JSON object body; unknown members are ignored.
// nullopt when the body is not an object or the member is not text.
std::optional<std::string> BodyText(const ds::Request& r, std::string_view key) {
  Result<json::Value> v = json::Decode(r.Body);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  const json::Value* m = v->Get(key);
  // A missing member gives "", not nullopt. For the body {} the plan route therefore passes an
  // empty operation to the service, while the apply route refuses the empty id itself.
  if (m == nullptr || m->is_null()) return std::string();
  if (!m->is_string()) return std::nullopt;
  return m->as_string();
}

void HandlePlan(ai::Service& s, ds::Request& r, ds::ResponseWriter& w) {
  if (!AdmitPost(r, w)) return;
  std::optional<std::string> op = BodyText(r, "operation");
  if (!op) return ds::WriteError(w, 400, "invalid request body");
  Result<ai::Plan> plan = s.MakePlan(r.Context, *op);
  // Whatever made the plan fail, the page gets this fixed text; the service's message is dropped.
  if (!plan.ok()) return ds::WriteError(w, 400, "invalid analytics operation");
  ds::WriteJSON(w, 200, plan->ToJSON());
}

void HandleApply(ai::Service& s, ds::Request& r, ds::ResponseWriter& w) {
  if (!AdmitPost(r, w)) return;
  std::optional<std::string> id = BodyText(r, "plan_id");
  if (!id || id->empty()) return ds::WriteError(w, 400, "invalid request body");
  auto [status, err] = s.Apply(r.Context, *id);
  // Every refused apply is answered as a conflict, whatever its cause; only the sentence differs.
  if (err) return ds::WriteError(w, 409, SafeAnalyticsError(err));
  ds::WriteJSON(w, 200, status.ToJSON());
}

// Does not use IsGet because its refusal takes another form, kBare. The snapshot is taken anew for
// each request with the current time.
void HandleOverview(const std::string& home, ds::Request& r, ds::ResponseWriter& w) {
  if (r.Method != "GET") return ds::MethodNotAllowed(w, ds::MethodForm::kBare, "GET");
  ds::WriteJSON(w, 200, overview::Snapshot(home, std::chrono::system_clock::now()));
}

}  // namespace

std::string SafeAnalyticsError(const Error& err) {
  if (Is(err, ai::ErrBusy())) return "another analytics operation is in progress";
  struct Row {
    const Error& (*Match)();
    const char* Text;
  };
  // The service's own values, not what wraps them.
  static const Row kRows[] = {
      {ai::ErrInvalidOperation, "invalid analytics operation"},
      {ai::ErrUnknownPlan, "analytics plan is expired or already applied"},
      {ai::ErrStateChanged, "analytics state changed; create a new plan"},
      {ai::ErrNoRefresh, "analytics refresh is unavailable"},
      {ai::ErrNotAllowed, "analytics operation is not allowed in the current state"},
  };
  // Messages are compared as whole texts, so an error that adds words around ErrUnknownPlan's
  // message matches no row and gets the general sentence below. The busy error is tested with Is
  // above, which also looks through wrapping.
  for (const Row& row : kRows) {
    if (err.Message() == row.Match().Message()) return row.Text;
  }
  return "analytics operation failed";
}

void RegisterAnalyticsRoutes(ds::Mux& mux, const ds::Config& cfg,
                             std::shared_ptr<ai::Service> service) {
  mux.Handle("/api/analytics/status", [service](ds::Request& r, ds::ResponseWriter& w) {
    if (IsGet(r, w)) ds::WriteJSON(w, 200, service->GetStatus(r.Context).ToJSON());
  });
  mux.Handle("/api/analytics/scan", [service](ds::Request& r, ds::ResponseWriter& w) {
    if (IsGet(r, w)) ds::WriteJSON(w, 200, service->Scan(r.Context).ToJSON());
  });
  mux.Handle("/api/analytics/plan",
             [service](ds::Request& r, ds::ResponseWriter& w) { HandlePlan(*service, r, w); });
  mux.Handle("/api/analytics/apply",
             [service](ds::Request& r, ds::ResponseWriter& w) { HandleApply(*service, r, w); });
  // The home path is copied into the handler, so the handler does not depend on how long cfg
  // lives.
  mux.Handle("/api/overview", [home = cfg.ZolvaneHome](ds::Request& r, ds::ResponseWriter& w) {
    HandleOverview(home, r, w);
  });
}

}  // namespace zv::dashboardroutes
