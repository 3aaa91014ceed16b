// AccountAPI: the window's sign-in to the account service and the link of
// the Vendra skill registry to the account.
//
// A sign-in (an API key, or a code mailed to the user) is stored as the
// command line's session, so `zv` and the window share one sign-in; the
// window never removes it. The registry link runs the browser grant of
// vendrasource::Linker: the page's call stays pending while the browser is
// out, for at most five minutes, and only one such link may wait at a time
// (a second is refused at once rather than queued behind the first). Status
// and unlink calls go on meanwhile: the guard covers only the waiting flag.
//
// VendraLinker is the link's own object so that the dashboard server can
// build one for its routes and behave as the window does. Nothing here
// follows an HTTP redirect: a redirect answer is an answer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/vendrasource/link.h"
#include "gui/api/dispatch.h"
#include "secrets/auth/session.h"

namespace zv::secrets {
class Store;
}

namespace zv::api {

struct AuthStatusDTO {
  bool Authenticated = false;
  std::string Email, AuthMethod, CreatedAt;
  json::Value ToJSON() const;
};

struct VendraLinkStatusDTO {
  std::string State = "not_linked";
  std::string Issuer, Resource, Subject, Scope, LinkedAt, RevokedAt, Reason, Next;
  json::Value ToJSON() const;
};

struct VendraUnlinkResultDTO {
  bool Removed = false, Revoked = false;
  VendraLinkStatusDTO Status;
  json::Value ToJSON() const;
};

// A link operation's document together with its error: the document is
// filled also when the operation fails.
struct VendraLinkReply {
  VendraLinkStatusDTO Status;
  Error Err;
};
struct VendraUnlinkReply {
  VendraUnlinkResultDTO Result;
  Error Err;
};

// The link status for the page: an empty state is "not_linked", times in
// UTC RFC 3339 with seconds and a Z.
VendraLinkStatusDTO VendraLinkStatusToDTO(const vendrasource::LinkStatus& st);

// Where the link credential is kept; opened anew for each link and unlink.
using LinkVaultOpener = std::function<Result<std::shared_ptr<vendrasource::Vault>>()>;
// The vault over a secrets store the opener gives (the store is kept alive
// with the vault).
LinkVaultOpener SecretsStoreVault(std::function<Result<std::unique_ptr<secrets::Store>>()> open);

class VendraLinker {
 public:
  VendraLinker(std::string home, LinkVaultOpener vault);

  // Replaces the browser opener (vendrasource::OpenBrowser).
  void SetOpenURL(std::function<void(const std::string&)> open);

  VendraLinkReply Status() const;
  // Waits for the browser until it returns or the time limit passes.
  VendraLinkReply Link(const ctx::Context& ctx);
  VendraUnlinkReply Unlink(const ctx::Context& ctx);

  const std::string& Home() const { return home_; }

 private:
  Result<std::shared_ptr<vendrasource::Linker>> NewRegistryLinker() const;

  const std::string home_;
  LinkVaultOpener vault_;
  std::chrono::nanoseconds timeout_ = vendrasource::kDefaultLinkTimeout;
  mutable std::mutex linkMu_;
  std::function<void(const std::string&)> openURL_;
  bool linking_ = false;
};

std::shared_ptr<VendraLinker> NewVendraLinker(std::string home, LinkVaultOpener vault);

// Stores a sign-in reply as the command line's session (the process
// home's auth/session.json) for the registry address; nothing is stored
// for a reply without a usable session.
Result<auth::Session> SaveSession(std::string_view registry, const auth::LoginResponse& resp);

class AccountAPI {
 public:
  // The registry address may be empty: ZOLVANE_REGISTRY_URL, else the
  // built-in one.
  Result<AuthStatusDTO> LoginWithAPIKey(const std::string& api_key,
                                        const std::string& registry) const;
  Error StartOTP(const std::string& email, const std::string& registry) const;
  Result<AuthStatusDTO> VerifyOTP(const std::string& email, const std::string& code,
                                  const std::string& registry) const;

  VendraLinkReply VendraLinkStatus();
  VendraLinkReply LinkVendra();
  VendraUnlinkReply UnlinkVendra();

  // Sets the window's linker (the bridge assembly does, with the window's
  // secrets store).
  AccountAPI& WithVendraLinker(std::shared_ptr<VendraLinker> linker);
  // The linker: the one set, else one built on the process home with a
  // secrets object of its own, kept from then on.
  Result<std::shared_ptr<VendraLinker>> Linker();

 private:
  std::mutex vendraMu_;
  std::shared_ptr<VendraLinker> vendra_;
};

std::shared_ptr<BoundObject> BindAccountAPI(std::shared_ptr<AccountAPI> api);

}  // namespace zv::api
