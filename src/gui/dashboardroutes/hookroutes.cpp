#include "gui/dashboardroutes/hookroutes.h"

#include <optional>

#include "base/ctx/context.h"
#include "base/json/prefix.h"
#include "gui/api/hookinventory.h"
#include "gui/api/localkits.h"
#include "gui/dashboardroutes/routeio.h"
#include "state/dashboardserver/responses.h"

namespace zv::dashboardroutes {
namespace {

namespace ds = dashboardserver;

constexpr std::string_view kInvalidBody = "invalid request body";

// The page's switch request in the bridge's member names, or nothing when
// the body is over the cap, is not one JSON object, or has a member of the
// wrong kind. Unknown members are ignored.
std::optional<json::Value> MutationRequest(const ds::Request& r, bool* enable) {
  if (r.Body.size() > kDefaultBodyLimit) return std::nullopt;
  size_t end = 0;
  Result<json::Value> body = json::DecodePrefix(r.Body, &end);
  if (!body.ok() || !body->is_object()) return std::nullopt;
  json::Object out;
  for (const auto& [wire, bridge] : {std::pair<std::string_view, std::string_view>{
                                         "identity_key", "identityKey"},
                                     {"fingerprint", "fingerprint"}}) {
    const json::Value* v = body->Get(wire);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    out.Set(std::string(bridge), v->as_string());
  }
  *enable = false;
  if (const json::Value* v = body->Get("enable"); v != nullptr && !v->is_null()) {
    if (!v->is_bool()) return std::nullopt;
    *enable = v->as_bool();
  }
  return json::Value(std::move(out));
}

void HandleListHooks(ds::Request& r, ds::ResponseWriter& w, const std::string& kits_dir,
                     const std::string& home) {
  if (r.Method != "GET") return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
  const api::HookInventoryAPI inventory(kits_dir, home, &r.Context);
  Result<json::Value> rows = inventory.ListHooks();
  if (!rows.ok() || !rows->is_array()) return ds::WriteError(w, 500, "list hooks unavailable");
  const auto total = static_cast<long long>(rows->as_array().size());
  ds::WriteJSON(w, 200, json::Object{{"hooks", std::move(*rows)},
                                     {"total", total},
                                     {"schema_version", 1}});
}

void HandleMutateHook(ds::Request& r, ds::ResponseWriter& w, const std::string& kits_dir,
                      const std::string& home) {
  if (r.Method != "POST") return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
  if (Error err = ds::ValidateMutationRequest(r); !err.ok()) {
    return ds::WriteError(w, 403, err.Message());
  }
  bool enable = false;
  std::optional<json::Value> req = MutationRequest(r, &enable);
  if (!req) return ds::WriteError(w, 400, kInvalidBody);
  // The switch and its feed event run past a client that leaves: a write
  // half done is worse than one the page never hears about.
  const ctx::Context detached = ctx::WithoutCancel(r.Context);
  const api::HookInventoryAPI inventory(kits_dir, home, &detached);
  Result<json::Value> done = enable ? inventory.EnableHook(*req) : inventory.DisableHook(*req);
  if (!done.ok()) return ds::WriteError(w, 400, done.error().Message());
  ds::WriteJSON(w, 200, *done);
}

}  // namespace

void RegisterHookRoutes(ds::Mux& mux, const ds::Config& cfg) {
  // Searched once, as the other content browser routes do, so the hook
  // rows name the same kits as theirs.
  const std::string kits = api::ResolveLocalKitsDir(cfg.KitsDir);
  const std::string home = cfg.ZolvaneHome;
  mux.Handle("/api/browsers/hooks", [kits, home](ds::Request& r, ds::ResponseWriter& w) {
    HandleListHooks(r, w, kits, home);
  });
  mux.Handle("/api/browsers/hooks/mutate", [kits, home](ds::Request& r, ds::ResponseWriter& w) {
    HandleMutateHook(r, w, kits, home);
  });
}

}  // namespace zv::dashboardroutes
