#include "gui/dashboardroutes/updaterroutes.h"

#include "base/json/json.h"
#include "state/dashboardserver/responses.h"

namespace zv::dashboardroutes {
namespace {

namespace ds = dashboardserver;

// Bodies carry no limit of their own; this bounds what one request holds.
constexpr size_t kMaxBody = 4 << 20;

// The method is one of the accepted, and a writing method passed the
// mutation guard; otherwise the refusal is written.
bool Admit(ds::Request& r, ds::ResponseWriter& w, bool get, bool write) {
  const bool is_get = get && r.Method == "GET";
  const bool is_write = write && (r.Method == "POST" || (get && r.Method == "PUT"));
  if (!is_get && !is_write) {
    ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
    return false;
  }
  if (is_write) {
    if (Error err = ds::ValidateMutationRequest(r); !err.ok()) {
      ds::WriteError(w, 403, err.Message());
      return false;
    }
  }
  return true;
}

// The body decoded by the record's own decoder; a body that is not JSON
// or not of the record's shape is one refusal.
template <typename DTO>
std::optional<DTO> DecodeBody(const ds::Request& r, ds::ResponseWriter& w) {
  Result<json::Value> v = r.Body.size() > kMaxBody ? Result<json::Value>(Error::New("too large"))
                                                   : json::Decode(r.Body);
  if (v.ok()) {
    Result<DTO> d = DTO::FromJSON(*v);
    if (d.ok()) return std::move(*d);
  }
  ds::WriteError(w, 400, "invalid JSON body");
  return std::nullopt;
}

void HandleCheck(const api::UpdaterAPI& u, ds::Request& r, ds::ResponseWriter& w) {
  if (!Admit(r, w, true, false)) return;
  ds::WriteJSON(w, 200, u.CheckForUpdate().ToJSON());
}

void HandleSettings(const api::UpdaterAPI& u, ds::Request& r, ds::ResponseWriter& w) {
  if (!Admit(r, w, true, true)) return;
  if (r.Method == "GET") {
    Result<api::AutoUpdateSettingsDTO> s = u.GetAutoUpdateSettings();
    if (!s.ok()) return ds::WriteError(w, 500, s.error().Message());
    return ds::WriteJSON(w, 200, s->ToJSON());
  }
  std::optional<api::AutoUpdateSettingsDTO> in = DecodeBody<api::AutoUpdateSettingsDTO>(r, w);
  if (!in) return;
  Result<api::AutoUpdateSettingsDTO> s = u.SetAutoUpdateSettings(*in);
  if (!s.ok()) return ds::WriteError(w, 400, s.error().Message());
  ds::WriteJSON(w, 200, s->ToJSON());
}

void HandleApply(const api::UpdaterAPI& u, ds::Request& r, ds::ResponseWriter& w) {
  if (!Admit(r, w, false, true)) return;
  std::optional<api::UpdateApplyRequestDTO> req = DecodeBody<api::UpdateApplyRequestDTO>(r, w);
  if (!req) return;
  Result<api::UpdateApplyResultDTO> res = u.ApplyUpdate(*req);
  if (!res.ok()) return ds::WriteError(w, 500, res.error().Message());
  ds::WriteJSON(w, 200, res->ToJSON());
}

}  // namespace

void RegisterUpdaterRoutes(ds::Mux& mux, std::shared_ptr<api::UpdaterAPI> updater) {
  mux.Handle("/api/updater/check", [updater](ds::Request& r, ds::ResponseWriter& w) {
    HandleCheck(*updater, r, w);
  });
  mux.Handle("/api/updater/settings", [updater](ds::Request& r, ds::ResponseWriter& w) {
    HandleSettings(*updater, r, w);
  });
  mux.Handle("/api/updater/apply", [updater](ds::Request& r, ds::ResponseWriter& w) {
    HandleApply(*updater, r, w);
  });
}

}  // namespace zv::dashboardroutes
