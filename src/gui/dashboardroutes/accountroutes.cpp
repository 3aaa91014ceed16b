#include "gui/dashboardroutes/accountroutes.h"

#include <chrono>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "gui/api/secrets.h"
#include "platform/registryurl/registryurl.h"
#include "secrets/auth/client.h"
#include "secrets/auth/store.h"
#include "state/dashboardserver/responses.h"
#include "state/versions/versions.h"

namespace zv::dashboardroutes {
namespace {

namespace ds = dashboardserver;

// The sign-in body carries no limit of its own; this bounds what one
// request holds.
constexpr size_t kMaxBody = 4 << 20;

bool Admit(ds::Request& r, ds::ResponseWriter& w, std::string_view method) {
  if (r.Method != method) {
    ds::MethodNotAllowed(w, ds::MethodForm::kJSONText);
    return false;
  }
  if (method == "GET") return true;
  if (Error err = ds::ValidateMutationRequest(r); !err.ok()) {
    ds::WriteError(w, 403, err.Message());
    return false;
  }
  return true;
}

// The command line's slot of the server home's session document.
auth::Store CLIAccountStore(const std::string& home) {
  return auth::Store{pathx::Join({home, "auth", "session.json"}), auth::Slot::kCLI, false};
}

// What the slot holds now: a readable session is signed in, anything else
// (no document, an empty or unreadable slot) is not.
api::AuthStatusDTO AccountStatus(const auth::Store& store) {
  api::AuthStatusDTO d;
  Result<auth::Session> s = store.Load();
  if (!s.ok()) return d;
  d.Authenticated = true;
  d.Email = s->Email;
  d.AuthMethod = s->AuthMethod;
  if (s->CreatedAt != auth::Time{}) d.CreatedAt = versions::FormatUTC(s->CreatedAt);
  return d;
}

struct LoginRequest {
  std::string APIKey, RegistryURL;
};

// Unknown members are ignored; a member of the wrong type does not decode.
std::optional<LoginRequest> DecodeLogin(const std::string& body) {
  if (body.size() > kMaxBody) return std::nullopt;
  Result<json::Value> v = json::Decode(body);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  LoginRequest req;
  for (auto [key, out] : {std::pair{"apiKey", &req.APIKey}, {"registryUrl", &req.RegistryURL}}) {
    const json::Value* m = v->Get(key);
    if (m == nullptr || m->is_null()) continue;
    if (!m->is_string()) return std::nullopt;
    *out = m->as_string();
  }
  return req;
}

void HandleLogin(const std::string& home, ds::Request& r, ds::ResponseWriter& w) {
  if (!Admit(r, w, "POST")) return;
  std::optional<LoginRequest> req = DecodeLogin(r.Body);
  if (!req) return ds::WriteError(w, 400, "invalid JSON body");
  // The key goes as sent: a key is not ours to trim.
  if (req->APIKey.empty()) return ds::WriteError(w, 400, "apiKey is required");
  const std::string registry = registryurl::Resolve(req->RegistryURL);
  Result<auth::LoginResponse> resp = auth::NewClient(registry).LoginAPIKey(r.Context, req->APIKey);
  if (!resp.ok()) return ds::WriteError(w, 502, resp.error().Message());
  Result<auth::Session> s =
      auth::SessionFromLoginResponse(registry, std::chrono::system_clock::now(), *resp);
  if (!s.ok()) return ds::WriteError(w, 500, s.error().Message());
  const auth::Store store = CLIAccountStore(home);
  if (Error err = store.Save(*s); !err.ok()) return ds::WriteError(w, 500, err.Message());
  ds::WriteJSON(w, 200, AccountStatus(store).ToJSON());
}

void HandleLogout(const std::string& home, ds::Request& r, ds::ResponseWriter& w) {
  if (!Admit(r, w, "POST")) return;
  if (Error err = CLIAccountStore(home).Clear(); !err.ok())
    return ds::WriteError(w, 500, err.Message());
  ds::WriteJSON(w, 200, api::AuthStatusDTO{}.ToJSON());
}

void HandleLinkStatus(api::VendraLinker& l, ds::Request& r, ds::ResponseWriter& w) {
  if (!Admit(r, w, "GET")) return;
  api::VendraLinkReply st = l.Status();
  if (!st.Err.ok()) return ds::WriteError(w, 500, st.Err.Message());
  ds::WriteJSON(w, 200, st.Status.ToJSON());
}

void HandleLink(api::VendraLinker& l, ds::Request& r, ds::ResponseWriter& w) {
  if (!Admit(r, w, "POST")) return;
  api::VendraLinkReply st = l.Link(r.Context);
  if (!st.Err.ok()) return ds::WriteError(w, 502, st.Err.Message());
  ds::WriteJSON(w, 200, st.Status.ToJSON());
}

void HandleUnlink(api::VendraLinker& l, ds::Request& r, ds::ResponseWriter& w) {
  if (!Admit(r, w, "POST")) return;
  api::VendraUnlinkReply res = l.Unlink(r.Context);
  if (!res.Err.ok()) return ds::WriteError(w, 500, res.Err.Message());
  ds::WriteJSON(w, 200, res.Result.ToJSON());
}

}  // namespace

std::shared_ptr<api::VendraLinker> ServerVendraLinker(const std::string& home) {
  auto secrets = std::make_shared<api::SecretsAPI>(home);
  return api::NewVendraLinker(home,
                              api::SecretsStoreVault([secrets] { return secrets->OpenStore(); }));
}

void RegisterAccountRoutes(ds::Mux& mux, const ds::Config& cfg,
                           std::shared_ptr<api::VendraLinker> linker) {
  const std::string home = cfg.ZolvaneHome;
  mux.Handle("/api/account/login/api-key",
             [home](ds::Request& r, ds::ResponseWriter& w) { HandleLogin(home, r, w); });
  mux.Handle("/api/account/logout",
             [home](ds::Request& r, ds::ResponseWriter& w) { HandleLogout(home, r, w); });
  mux.Handle("/api/account/vendra-link", [linker](ds::Request& r, ds::ResponseWriter& w) {
    HandleLinkStatus(*linker, r, w);
  });
  mux.Handle("/api/account/vendra-link/link", [linker](ds::Request& r, ds::ResponseWriter& w) {
    HandleLink(*linker, r, w);
  });
  mux.Handle("/api/account/vendra-link/unlink", [linker](ds::Request& r, ds::ResponseWriter& w) {
    HandleUnlink(*linker, r, w);
  });
}

}  // namespace zv::dashboardroutes
