// The account link: zv acting for the user's Vendra account.
//
// Linking runs an OAuth 2.0 authorization-code grant with PKCE (S256) in the
// user's browser; the redirect lands on a one-shot HTTP server on 127.0.0.1
// that lives only while Link waits. The link's state has two halves: the
// link record <home>/state/vendra-link.json (nothing secret) and the secret
// VENDRA_LINK in the secrets store (the refresh token and the cached access
// token). Every change of either happens under the cross-process lock
// <home>/locks/vendra-link.lock, so two processes that find the token expired
// refresh one after the other. A refresh the server refuses marks the link
// revoked and deletes the secret; a revoked link fails at once, without
// network access. The registry client holds a LinkedTokenSource.
//
// Design: docs/design/kit-commands.md
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/vendrasource/client.h"
#include "platform/httpx/httpx.h"
#include "platform/lockhome/lockhome.h"

namespace zv::secrets {
class Store;
}

namespace zv::vendrasource {

// The host of the Vendra account service, a build setting
// (ZV_VENDRA_ACCOUNT_HOST) with a fallback.
std::string AccountHost();
// "https://" + accountHost(): the authorization server unless
// ZOLVANE_OAUTH_ISSUER names another.
std::string DefaultIssuer();
// "https://" + defaultHost() + "/api": the resource of every authorization
// and token request and the audience every access token must carry.
std::string RegistryResource();

inline constexpr std::string_view kDefaultLinkScope = "vendra-kits:read vendra-kits:write";
inline constexpr std::string_view kLinkSecret = "VENDRA_LINK";
inline constexpr std::string_view kLinkSchema = "zolvane.vendra-link/v1";
inline constexpr std::string_view kLinkRecordPath = "state/vendra-link.json";
inline constexpr std::string_view kLinkLockPath = "locks/vendra-link.lock";
inline constexpr auto kDefaultLinkTimeout = std::chrono::minutes(5);

// The three link states.
inline constexpr std::string_view kLinkLinked = "linked";
inline constexpr std::string_view kLinkRevoked = "revoked";
inline constexpr std::string_view kLinkNotLinked = "not_linked";

// Where the credential lives. Get of a missing name fails with
// secrets::ErrRefNotFound.
class Vault {
 public:
  virtual ~Vault() = default;
  virtual Error Delete(const ctx::Context& ctx, const std::string& name) = 0;
  virtual Result<std::string> Get(const ctx::Context& ctx, const std::string& name) = 0;
  virtual Error Set(const ctx::Context& ctx, const std::string& name, std::string_view value) = 0;
};

// The secrets store as a Vault: writes name "zv skills link" as creator,
// and deleting a missing secret succeeds.
class StoreVault : public Vault {
 public:
  explicit StoreVault(secrets::Store* store) : store_(store) {}
  Error Delete(const ctx::Context& ctx, const std::string& name) override;
  Result<std::string> Get(const ctx::Context& ctx, const std::string& name) override;
  Error Set(const ctx::Context& ctx, const std::string& name, std::string_view value) override;

 private:
  secrets::Store* store_;
};

// The HTTP exchange of the discovery, token and revocation requests.
using HTTPFunc = std::function<Result<httpx::Response>(const ctx::Context&, const httpx::Request&)>;

struct LinkConfig {
  // ZOLVANE_HOME; empty makes every record operation fail.
  std::string Home;
  // The authorization server's origin; empty: ResolveIssuer finds it.
  std::string Issuer;
  // Absent: no secrets store is configured and Link fails.
  std::shared_ptr<vendrasource::Vault> Vault;
  // Absent: httpx with a 30-second limit per request (no redirect is ever
  // followed).
  HTTPFunc HTTP;
  // Absent: the system clock.
  NowFunc Now;
  // Told once when a refreshed credential could not be stored (the process
  // goes on with it in memory). Absent: standard error.
  std::function<void(const std::string&)> Warn;
};

struct LinkOptions {
  // Empty: kDefaultLinkScope.
  std::string Scope;
  // Zero or negative: kDefaultLinkTimeout.
  std::chrono::nanoseconds Timeout{0};
  // Called once with the authorization URL before Link waits (print it,
  // open the browser); may be absent.
  std::function<void(const std::string& url)> OpenURL;
};

struct UnlinkResult {
  bool Removed = false;  // something local was there and is gone
  bool Revoked = false;  // the authorization server confirmed the revocation
  json::Value JSON() const;  // {"removed", "revoked"}
};

// The view of the link; the client id is not shown.
struct LinkStatus {
  std::string State;  // kLinkLinked, kLinkRevoked or kLinkNotLinked
  std::string Issuer, Resource, Subject, Scope, LinkedAt, RevokedAt, Reason;
  std::string Next;  // "zv skills link" when revoked or not linked
  // state first, then the others in this order, each left out when empty.
  json::Value JSON() const;
};

// The issuer origin: the given text, else ZOLVANE_OAUTH_ISSUER, else
// defaultIssuer(); one trailing "/" dropped; https, or http on a loopback
// host; no user information, path, query or fragment.
Result<std::string> ResolveIssuer(std::string_view configured);

// The link's state from the record alone (no network, no secret).
Result<LinkStatus> ReadStatus(const std::string& home);

// "the Vendra link to your <account host> account was revoked or expired;
// ...", tested by identity.
const Error& ErrLinkRevoked();

// Opens url in the default browser without a shell and without waiting for
// it (xdg-open on Linux, open on macOS, rundll32 url.dll on Windows).
Error OpenBrowser(const std::string& url);

class Linker;
std::shared_ptr<Linker> NewLinker(LinkConfig config);

class Linker {
 public:
  // Links the account through the browser; the status read back from the
  // stored record. Stored state changes only after the token exchange
  // succeeded, under the link lock, the credential before the record.
  Result<LinkStatus> Link(const ctx::Context& ctx, const LinkOptions& options);
  // Removes the record and the credential, then revokes the refresh token
  // at the authorization server (best effort).
  Result<UnlinkResult> Unlink(const ctx::Context& ctx);
  // ReadStatus of the home.
  Result<LinkStatus> CurrentStatus() const;
  // Whether a link record exists (linked or revoked).
  Result<bool> Linked() const;
  // A valid access token, refreshed when it has 10 seconds or less left;
  // empty when there is no link; ErrLinkRevoked for a revoked one.
  Result<std::string> AccessToken(const ctx::Context& ctx);
  // The registry refused this token: it is not used again.
  void Invalidate(const std::string& token);

  // ---- the package's own steps (the link flow, the token source, tests) ----
  struct credential {
    std::string refreshToken, accessToken;
    int64_t accessExpires = 0;
  };
  struct record {
    std::string state, issuer, clientId, resource, subject, scope, linkedAt, revokedAt, reason;
  };
  Result<lockhome::Lock> lock(const ctx::Context& ctx) const;
  Result<std::optional<record>> ReadRecord() const;
  // Formerly `writeRecord`.
  Status WriteLinkRecord(record rec) const;
  Status RemoveRecord() const;
  Result<std::optional<credential>> ReadCredential(const ctx::Context& ctx) const;
  Status WriteCredential(const ctx::Context& ctx, const credential& cred) const;
  void SetCached(std::optional<credential> cred);
  std::optional<std::string> CachedToken(SystemTime now) const;
  // Discovery and revocation at issuer; true only when both succeeded.
  bool RevokeBestEffort(const ctx::Context& ctx, const std::string& issuer, const std::string& clientId,
                        const std::string& refreshToken) const;
  const LinkConfig& config() const { return cfg_; }

 private:
  friend std::shared_ptr<Linker> NewLinker(LinkConfig config);
  explicit Linker(LinkConfig config) : cfg_(std::move(config)) {}
  Result<std::string> Refresh(const ctx::Context& ctx, const record& rec, const credential& cred);
  Error MarkRevoked(const ctx::Context& ctx, record rec, std::string_view reason);

  LinkConfig cfg_;
  mutable std::mutex mu_;
  std::optional<credential> cache_;
  std::string refused_;
  // A refreshed credential the vault refused, for the link made at linkedAt.
  struct unsavedCredential {
    std::string linkedAt;
    credential cred;
  };
  std::optional<unsavedCredential> unsaved_;
};

// The token source a registry client holds: the link's access token for
// the default registry host (a revoked link fails, never falling back), the
// fallback (the stored VENDRA_TOKEN) for any other host; the owner routes
// prefer the fallback.
class LinkedTokenSource : public TokenSource, public TokenInvalidator, public OwnerTokenSource {
 public:
  LinkedTokenSource(std::shared_ptr<Linker> linker, std::shared_ptr<vendrasource::TokenSource> fallback)
      : linker_(std::move(linker)), fallback_(std::move(fallback)) {}
  Result<std::string> Token(const ctx::Context& ctx) override;
  Result<std::string> OwnerToken(const ctx::Context& ctx) override;
  void Invalidate(const std::string& token) override;
  // The host of the client this source serves.
  void BindHost(const std::string& host);

 private:
  bool ForLink() const;
  std::shared_ptr<Linker> linker_;
  std::shared_ptr<vendrasource::TokenSource> fallback_;
  mutable std::mutex mu_;
  std::string host_;
};

}  // namespace zv::vendrasource
