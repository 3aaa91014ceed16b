/*
 * Gives the GUI page its account calls: signing in to a registry by API key or one-time code, and
 * linking the account to Vendra through a browser. A sign-in asks the registry first, stores the
 * returned session, then reports a short status. The link calls go through one shared linker,
 * built on first use, which opens the secrets vault anew for each link or unlink and reads the
 * status from the home directory. The binding at the end turns JSON arguments into these calls and
 * their replies into JSON or an error.
 */
#include "gui/api/account.h"

#include <utility>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "gui/api/secrets.h"
#include "platform/httpx/httpx.h"
#include "platform/registryurl/registryurl.h"
#include "secrets/auth/client.h"
#include "secrets/auth/store.h"
#include "secrets/secrets/home.h"
#include "secrets/secrets/store.h"
#include "state/versions/versions.h"

namespace zv::api {

namespace {

// Applies to each HTTP request of a link or unlink separately, not to the whole wait for the
// browser.
constexpr std::chrono::seconds kLinkHTTPLimit{30};
constexpr std::string_view kLinkWaiting = "a Vendra link is already waiting for your browser";

// Leaves the key out when the text is empty, so the page sees a missing field instead of an empty
// string.
void Opt(json::Object& o, const char* key, const std::string& v) {
  if (!v.empty()) o.Set(key, v);
}

// A stored time in UTC with seconds and a Z; a text that does not read as
// a time is passed on as it is.
std::string UTCSeconds(const std::string& text) {
  // Empty stays empty, so Opt later drops the key. A time with an offset is shifted:
  // 12:00:00+02:00 comes out as 10:00:00Z.
  if (text.empty()) return "";
  Result<std::chrono::system_clock::time_point> t = timefmt::ParseRFC3339(text);
  return t.ok() ? versions::FormatUTC(*t) : text;
}

// Builds the page's view of a session that exists, hence Authenticated is set without a check. A
// default CreatedAt counts as unknown and leaves the text empty, which keeps a meaningless date
// out of the JSON.
AuthStatusDTO StatusOf(const auth::Session& s) {
  AuthStatusDTO d;
  d.Authenticated = true;
  d.Email = s.Email;
  d.AuthMethod = s.AuthMethod;
  if (s.CreatedAt != auth::Time{}) d.CreatedAt = versions::FormatUTC(s.CreatedAt);
  return d;
}

// The account client of one call: the resolved registry address and the
// client's 15-second limit.
auth::Client ClientFor(const std::string& registry) {
  return auth::NewClient(registryurl::Resolve(registry));
}

// The vault over one opened store; it keeps the store alive.
class OpenedStoreVault : public vendrasource::Vault {
 public:
  // vault_ takes the raw pointer from store_, not from the parameter, which is already moved from
  // and null by then.
  explicit OpenedStoreVault(std::unique_ptr<secrets::Store> store)
      : store_(std::move(store)), vault_(store_.get()) {}
  Error Delete(const ctx::Context& ctx, const std::string& name) override {
    return vault_.Delete(ctx, name);
  }
  Result<std::string> Get(const ctx::Context& ctx, const std::string& name) override {
    return vault_.Get(ctx, name);
  }
  Error Set(const ctx::Context& ctx, const std::string& name, std::string_view value) override {
    return vault_.Set(ctx, name, value);
  }

 private:
  // Must stay declared before vault_: members are built in this order and destroyed in reverse, so
  // the store exists before the vault points at it and outlives it.
  std::unique_ptr<secrets::Store> store_;
  vendrasource::StoreVault vault_;
};

}  // namespace

// "authenticated" is written even when false; the other keys appear just when they have text.
json::Value AuthStatusDTO::ToJSON() const {
  json::Object o;
  o.Set("authenticated", Authenticated);
  Opt(o, "email", Email);
  Opt(o, "authMethod", AuthMethod);
  Opt(o, "createdAt", CreatedAt);
  return json::Value(std::move(o));
}

json::Value VendraLinkStatusDTO::ToJSON() const {
  json::Object o;
  o.Set("state", State);
  Opt(o, "issuer", Issuer);
  Opt(o, "resource", Resource);
  Opt(o, "subject", Subject);
  Opt(o, "scope", Scope);
  Opt(o, "linkedAt", LinkedAt);
  Opt(o, "revokedAt", RevokedAt);
  Opt(o, "reason", Reason);
  Opt(o, "next", Next);
  return json::Value(std::move(o));
}

// The two flags are written separately, and the link status is nested under its own key in the
// same form the status call returns.
json::Value VendraUnlinkResultDTO::ToJSON() const {
  json::Object o;
  o.Set("removed", Removed);
  o.Set("revoked", Revoked);
  o.Set("status", Status.ToJSON());
  return json::Value(std::move(o));
}

// An empty state is reported as not linked, so the page has a state to show. Both times are
// normalized to UTC; the other texts are copied unchanged.
VendraLinkStatusDTO VendraLinkStatusToDTO(const vendrasource::LinkStatus& st) {
  VendraLinkStatusDTO d;
  d.State = st.State.empty() ? std::string(vendrasource::kLinkNotLinked) : st.State;
  d.Issuer = st.Issuer;
  d.Resource = st.Resource;
  d.Subject = st.Subject;
  d.Scope = st.Scope;
  d.LinkedAt = UTCSeconds(st.LinkedAt);
  d.RevokedAt = UTCSeconds(st.RevokedAt);
  d.Reason = st.Reason;
  d.Next = st.Next;
  return d;
}

// Nothing is opened here. The store is opened each time the returned function is called, and it
// closes with the last reference to that vault. A missing opener is likewise reported at the call,
// not at construction.
LinkVaultOpener SecretsStoreVault(std::function<Result<std::unique_ptr<secrets::Store>>()> open) {
  return [open = std::move(open)]() -> Result<std::shared_ptr<vendrasource::Vault>> {
    if (!open) return Error::New("vendra link: no secrets store is configured");
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<secrets::Store> store, open());
    return std::shared_ptr<vendrasource::Vault>(std::make_shared<OpenedStoreVault>(std::move(store)));
  };
}

// ---- the linker -------------------------------------------------------------------

VendraLinker::VendraLinker(std::string home, LinkVaultOpener vault)
    : home_(std::move(home)), vault_(std::move(vault)), openURL_([](const std::string& url) {
        (void)vendrasource::OpenBrowser(url);
      }) {}

std::shared_ptr<VendraLinker> NewVendraLinker(std::string home, LinkVaultOpener vault) {
  return std::make_shared<VendraLinker>(std::move(home), std::move(vault));
}

// Takes the same mutex under which Link copies the function, so a replacement affects the next
// Link and not one already running.
void VendraLinker::SetOpenURL(std::function<void(const std::string&)> open) {
  std::lock_guard lock(linkMu_);
  openURL_ = std::move(open);
}

// Opens the vault and builds a new linker on each call, keeping neither. The check comes first
// because calling an empty std::function throws.
Result<std::shared_ptr<vendrasource::Linker>> VendraLinker::NewRegistryLinker() const {
  if (!vault_) return Error::New("vendra link: no secrets store is configured");
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<vendrasource::Vault> vault, vault_());
  vendrasource::LinkConfig cfg;
  cfg.Home = home_;
  cfg.Vault = std::move(vault);
  // A redirect answer comes back as the response; nothing follows it.
  cfg.HTTP = [](const ctx::Context& c, const httpx::Request& req) {
    // The request is const, so a copy carries the limit, replacing any timeout already set in it.
    httpx::Request r = req;
    r.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kLinkHTTPLimit);
    return httpx::Do(c, r);
  };
  return vendrasource::NewLinker(std::move(cfg));
}

// Needs the home directory but not the vault, so the status can still be read when the secrets
// store fails to open.
VendraLinkReply VendraLinker::Status() const {
  Result<vendrasource::LinkStatus> st = vendrasource::ReadStatus(home_);
  if (!st.ok()) return {VendraLinkStatusDTO{}, st.error()};
  return {VendraLinkStatusToDTO(*st), {}};
}

// Runs one browser link at a time and blocks until it ends. Failures return the error together
// with the status read at that moment, so the page can show both.
VendraLinkReply VendraLinker::Link(const ctx::Context& ctx) {
  std::function<void(const std::string&)> open;
  {
    // The lock covers the test, the set and the copy of the function, and is released before the
    // wait; a second call is therefore refused at once instead of queuing. Status runs here with
    // the lock held, which works because it takes no lock itself.
    std::lock_guard lock(linkMu_);
    if (linking_) return {Status().Status, Error::New(std::string(kLinkWaiting))};
    linking_ = true;
    open = openURL_;
  }
  // Clears the flag on every way out, exceptions included. It is created after the refusal above,
  // so a refused call cannot clear the flag of the link still running.
  struct Done {
    VendraLinker* Owner;
    ~Done() {
      std::lock_guard lock(Owner->linkMu_);
      Owner->linking_ = false;
    }
  } done{this};
  Result<std::shared_ptr<vendrasource::Linker>> linker = NewRegistryLinker();
  if (!linker.ok()) return {Status().Status, linker.error()};
  vendrasource::LinkOptions o;
  o.Timeout = timeout_;
  o.OpenURL = open;
  Result<vendrasource::LinkStatus> st = (*linker)->Link(ctx, o);
  if (!st.ok()) return {Status().Status, st.error()};
  return {VendraLinkStatusToDTO(*st), {}};
}

// The status is read again after the attempt, so the reply shows what is stored even when
// unlinking failed. The two flags are copied on success alone.
VendraUnlinkReply VendraLinker::Unlink(const ctx::Context& ctx) {
  VendraUnlinkReply out;
  Result<std::shared_ptr<vendrasource::Linker>> linker = NewRegistryLinker();
  if (!linker.ok()) {
    out.Result.Status = Status().Status;
    out.Err = linker.error();
    return out;
  }
  Result<vendrasource::UnlinkResult> r = (*linker)->Unlink(ctx);
  if (r.ok()) {
    out.Result.Removed = r->Removed;
    out.Result.Revoked = r->Revoked;
  } else {
    out.Err = r.error();
  }
  out.Result.Status = Status().Status;
  return out;
}

// ---- the sign-in ------------------------------------------------------------------

Result<auth::Session> SaveSession(std::string_view registry, const auth::LoginResponse& resp) {
  // The store is opened first, so a failure there ends the call before a session is built.
  ZV_ASSIGN_OR_RETURN(auth::Store store, auth::DefaultStore());
  ZV_ASSIGN_OR_RETURN(auth::Session s,
                      auth::SessionFromLoginResponse(registryurl::Resolve(registry),
                                                     std::chrono::system_clock::now(), resp));
  // The session is returned only once it is written, so a caller never reports a sign-in that was
  // not stored.
  if (Error err = store.SaveCLI(s); !err.ok()) return err;
  return s;
}

// The same registry text goes to the client and to SaveSession, and both resolve it the same way;
// this ties the stored session to the address that issued it.
Result<AuthStatusDTO> AccountAPI::LoginWithAPIKey(const std::string& api_key,
                                                  const std::string& registry) const {
  // A sign-in outlives the window, so closing the page does not cancel it.
  ZV_ASSIGN_OR_RETURN(auth::LoginResponse resp,
                      ClientFor(registry).LoginAPIKey(ctx::Context::Background(), api_key));
  ZV_ASSIGN_OR_RETURN(auth::Session s, SaveSession(registry, resp));
  return StatusOf(s);
}

// Stores nothing; a session comes into being in VerifyOTP.
Error AccountAPI::StartOTP(const std::string& email, const std::string& registry) const {
  return ClientFor(registry).StartOTP(ctx::Context::Background(), email);
}

// Nothing is remembered from StartOTP, so the caller passes the email and registry again.
Result<AuthStatusDTO> AccountAPI::VerifyOTP(const std::string& email, const std::string& code,
                                            const std::string& registry) const {
  ZV_ASSIGN_OR_RETURN(auth::LoginResponse resp,
                      ClientFor(registry).VerifyOTP(ctx::Context::Background(), email, code));
  ZV_ASSIGN_OR_RETURN(auth::Session s, SaveSession(registry, resp));
  return StatusOf(s);
}

// ---- the link of the account ---------------------------------------------------------

AccountAPI& AccountAPI::WithVendraLinker(std::shared_ptr<VendraLinker> linker) {
  // Setting a null linker makes the next use build the default one.
  std::lock_guard lock(vendraMu_);
  vendra_ = std::move(linker);
  return *this;
}

// The lock is held through the whole build so that two first calls share one linker. That matters
// because the one-link-at-a-time flag lives in the linker. If the home lookup fails, nothing is
// kept and the next call tries again.
Result<std::shared_ptr<VendraLinker>> AccountAPI::Linker() {
  std::lock_guard lock(vendraMu_);
  if (vendra_) return vendra_;
  ZV_ASSIGN_OR_RETURN(std::string home, secrets::ZolvaneHome());
  auto secrets = std::make_shared<SecretsAPI>(home);
  // The lambda shares ownership of the secrets object, keeping it alive as long as the linker may
  // open the store.
  vendra_ = NewVendraLinker(home, SecretsStoreVault([secrets] { return secrets->OpenStore(); }));
  return vendra_;
}

VendraLinkReply AccountAPI::VendraLinkStatus() {
  Result<std::shared_ptr<VendraLinker>> l = Linker();
  if (!l.ok()) return {VendraLinkStatusDTO{}, l.error()};
  return (*l)->Status();
}

VendraLinkReply AccountAPI::LinkVendra() {
  Result<std::shared_ptr<VendraLinker>> l = Linker();
  if (!l.ok()) return {VendraLinkStatusDTO{}, l.error()};
  // Only the time limit ends a wait the user abandons.
  return (*l)->Link(ctx::Context::Background());
}

VendraUnlinkReply AccountAPI::UnlinkVendra() {
  Result<std::shared_ptr<VendraLinker>> l = Linker();
  if (!l.ok()) return {VendraUnlinkResultDTO{}, l.error()};
  return (*l)->Unlink(ctx::Context::Background());
}

// ---- binding ------------------------------------------------------------------------

std::shared_ptr<BoundObject> BindAccountAPI(std::shared_ptr<AccountAPI> api) {
  // The lambdas below each hold a reference to the API, so it lives at least as long as the bound
  // object.
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "AccountAPI";
  // A missing or null argument reads as empty text, and other values are trimmed. With the
  // arguments [" k "], index 0 gives "k" and index 1 gives "", so a page may omit the registry.
  auto text = [](const json::Array& args, size_t i, std::string_view method) -> Result<std::string> {
    if (i >= args.size() || args[i].is_null()) return std::string();
    ZV_ASSIGN_OR_RETURN(std::string v, StringArg(args, i, method));
    return std::string(strutil::TrimSpace(v));
  };
  obj->Methods["LoginWithAPIKey"] = [api, text](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string key, text(args, 0, "LoginWithAPIKey"));
    ZV_ASSIGN_OR_RETURN(std::string registry, text(args, 1, "LoginWithAPIKey"));
    ZV_ASSIGN_OR_RETURN(AuthStatusDTO d, api->LoginWithAPIKey(key, registry));
    return d.ToJSON();
  };
  obj->Methods["StartOTP"] = [api, text](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string email, text(args, 0, "StartOTP"));
    ZV_ASSIGN_OR_RETURN(std::string registry, text(args, 1, "StartOTP"));
    if (Error err = api->StartOTP(email, registry); !err.ok()) return err;
    // Success has no data to return, so the page gets JSON null.
    return json::Value();
  };
  obj->Methods["VerifyOTP"] = [api, text](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string email, text(args, 0, "VerifyOTP"));
    ZV_ASSIGN_OR_RETURN(std::string code, text(args, 1, "VerifyOTP"));
    ZV_ASSIGN_OR_RETURN(std::string registry, text(args, 2, "VerifyOTP"));
    ZV_ASSIGN_OR_RETURN(AuthStatusDTO d, api->VerifyOTP(email, code, registry));
    return d.ToJSON();
  };
  obj->Methods["VendraLinkStatus"] = [api](const json::Array&) -> Result<json::Value> {
    VendraLinkReply r = api->VendraLinkStatus();
    // An error replaces the whole reply: the status that came with it is not passed to the page,
    // which has to ask for it separately.
    if (!r.Err.ok()) return r.Err;
    return r.Status.ToJSON();
  };
  obj->Methods["LinkVendra"] = [api](const json::Array&) -> Result<json::Value> {
    VendraLinkReply r = api->LinkVendra();
    if (!r.Err.ok()) return r.Err;
    return r.Status.ToJSON();
  };
  obj->Methods["UnlinkVendra"] = [api](const json::Array&) -> Result<json::Value> {
    VendraUnlinkReply r = api->UnlinkVendra();
    if (!r.Err.ok()) return r.Err;
    return r.Result.ToJSON();
  };
  return obj;
}

}  // namespace zv::api
