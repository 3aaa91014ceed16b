// Vault tokens for a device's own sync: short-lived bearer tokens that the
// account registry mints for this device and a set of scope claims. The
// web token source picks the sign-in that may mint them (the command
// line's e-mail sign-in, the stored sign-in for sync, or an API-key device
// session it enrols on the spot), asks the registry in a request signed
// with the device key, checks every claim of the answer against this
// device, sign-in and scope, and caches tokens per scope with one mint at
// a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/auth/reauth.h"
#include "secrets/auth/session.h"
#include "secrets/auth/store.h"
#include "secrets/zvvhttp/client.h"
#include "secrets/zvvhttp/errors.h"

namespace zv::zvvhttp {

inline constexpr std::string_view kVaultTokenPath = "/api/zolvane/vault/token";

// A one-place token: whoever holds it mints. Waiting ends with the context.
class MintSlot {
 public:
  Error Acquire(const ctx::Context& ctx);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// A minted token: its value, when it stops being used, and its account
// (the "sub" claim).
struct MintedToken {
  std::string Token;
  Clock::time_point ExpiresAt;
  std::string Account;
};

// What LoadSession found: the session, whether it is the sign-in for
// sync, and why it may not mint (the session is handed back even then).
struct LoadedSession {
  bool FromSync = false;
  auth::Session Session;
  Error Err;
};

// The command line's session, or the sign-in for sync of the same account
// when the command line's cannot mint vault tokens itself.
LoadedSession LoadSession(const auth::Store& sessions, std::string_view registry);
// No error when the session may mint vault tokens for registry.
Error CheckSession(std::string_view registry, const auth::Session& s);

// The saved API key and the command line's API-key sign-in beside it.
struct APIKeySignIn {
  std::string Key;
  auth::Session CLI;
};
Result<APIKeySignIn> LoadAPIKeySignIn(const auth::Store& sessions, std::string_view registry);
bool CanEnrollWithAPIKey(const auth::Store& sessions, std::string_view registry);
Result<std::string> SavedAPIKey(const auth::Store& sessions, std::string_view registry);

class WebTokenSource : public TokenSource {
 public:
  // registry_url and audience are origins; the renewer must name the
  // registry's origin. http may be empty; now empty is the system clock.
  static Result<std::shared_ptr<WebTokenSource>> New(std::string_view registry_url,
                                                     std::string_view audience,
                                                     std::string_view seed, auth::Store sessions,
                                                     std::shared_ptr<auth::Renewer> renewer,
                                                     HTTPDo http = {},
                                                     std::function<Clock::time_point()> now = {});
  ~WebTokenSource() override;

  std::string Audience() const override { return audience_; }
  void Invalidate(std::string_view scope, std::string_view token) override;
  std::string Issuer() const override { return registry_; }
  Result<std::string> Token(const ctx::Context& ctx, std::string_view scope) override;

  // The account of the tokens; mints a "vault:read" token first if none is.
  Result<std::string> Account(const ctx::Context& ctx);

  // The pieces the lease token source shares.
  const std::string& DeviceID() const { return device_id_; }
  const std::string& SignPub() const { return sign_pub_; }
  const std::string& Registry() const { return registry_; }
  const auth::Store& Sessions() const { return sessions_; }
  const HTTPDo& HTTP() const { return http_; }
  Clock::time_point Now() const { return now_(); }
  MintSlot& Minting() { return slot_; }
  // One token request with the session's bearer token for the claims.
  Result<MintedToken> RequestToken(const ctx::Context& ctx, const std::vector<std::string>& claims,
                                   const auth::Session& session) const;
  // An API-key device session for this device, from the saved key.
  Result<auth::Session> ExchangeSession(const ctx::Context& ctx, const APIKeySignIn& key) const;
  // A sign-in failure in the form the sync layers explain.
  Error ClassifyRenewalFailure(const ctx::Context& ctx, const Error& err) const;

  // Reads the token answer (exposed for its checks).
  Result<MintedToken> ParseTokenResponse(std::string_view body, std::string_view session_id,
                                         const std::vector<std::string>& claims) const;

 private:
  WebTokenSource() = default;

  struct SignIn {
    bool sync = false;
    bool enrolled = false;
    auth::Session session;
    Error err;
  };
  std::optional<std::string> Cached(std::string_view scope);
  Result<MintedToken> Mint(const ctx::Context& ctx, const std::vector<std::string>& claims);
  SignIn SignInFor(const ctx::Context& ctx, bool allow_enroll);
  Result<auth::Session> Enroll(const ctx::Context& ctx);

  std::string registry_;
  std::string audience_;
  std::string seed_;
  std::string sign_pub_;
  std::string device_id_;
  auth::Store sessions_;
  std::shared_ptr<auth::Renewer> renewer_;
  HTTPDo http_;
  std::function<Clock::time_point()> now_;
  MintSlot slot_;
  std::mutex mu_;
  struct CachedToken {
    std::string value;
    Clock::time_point expiresAt;
  };
  std::map<std::string, CachedToken, std::less<>> cache_;
  std::string account_;
};

// The refusal of the token route: "errorCode", else "error", when a known
// token refusal code; "unrecognized" otherwise.
TokenError ParseTokenError(int status, std::string_view body);

}  // namespace zv::zvvhttp
