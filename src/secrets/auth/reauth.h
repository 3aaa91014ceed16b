// One renewal of a rejected sign-in: a call that the service refuses because
// the session is no longer authenticated gets the session renewed once and
// is run again with the new token.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/auth/client.h"
#include "secrets/auth/session.h"
#include "secrets/auth/store.h"

namespace zv::auth {

// What a renewal calls: the API-key sign-in, and the refresh of a renewable
// e-mail or device session.
class Renewer {
 public:
  virtual ~Renewer() = default;
  virtual Result<LoginResponse> LoginAPIKey(const ctx::Context& ctx, std::string_view api_key) = 0;
  virtual Result<LoginResponse> Refresh(const ctx::Context& ctx,
                                        std::string_view refresh_token) = 0;
  // The registry the renewed session is made for; empty: the one in use.
  virtual std::string RegistryBaseURL() const { return ""; }
};

// A renewer that can also end a session at the registry (outcome ignored).
class SessionRevoker {
 public:
  virtual ~SessionRevoker() = default;
  virtual void RevokeSession(const ctx::Context& ctx, const Session& s) = 0;
};

// The account-service client as a renewer that can also end sessions. The
// service's refresh exchange is not part of this client: a session without
// a saved API key cannot be renewed and its call fails with the original
// refusal's reason.
class ClientRenewer : public Renewer, public SessionRevoker {
 public:
  explicit ClientRenewer(Client c) : client_(std::move(c)) {}
  Result<LoginResponse> LoginAPIKey(const ctx::Context& ctx, std::string_view api_key) override;
  Result<LoginResponse> Refresh(const ctx::Context& ctx, std::string_view refresh_token) override;
  std::string RegistryBaseURL() const override { return client_.RegistryBaseURL(); }
  void RevokeSession(const ctx::Context& ctx, const Session& s) override {
    (void)client_.RevokeSession(ctx, s);
  }

 private:
  Client client_;
};

// "auth: the sign-in for sync expired or was revoked": the sync slot's
// session could not be renewed and was dropped.
const Error& ErrSyncSignInExpired();

// Runs step once; when it fails with the auth code "not_authenticated" the
// session of slot (kCLI or kVault) is renewed under the session lock and
// step runs once more:
//  - a token changed by another process meanwhile is used as it is;
//  - an "email_otp" or "api_key_device" session with a refresh token is
//    refreshed and the rotated session saved into the same slot; for the
//    sync slot a refresh refused as a dead session, or one that names
//    another device, drops the sync session and gives
//    ErrSyncSignInExpired wrapping the cause;
//  - a sync session that cannot be renewed is dropped the same way;
//  - the command line's slot with a saved API key signs in again with it;
//  - otherwise the step's error, with its failure reason attached.
// Every other failure of step is returned unchanged.
Error WithReauthSlot(const ctx::Context& ctx, Renewer& renewer, const Store& store, Slot slot,
                     const std::function<Error()>& step);
// WithReauthSlot for the sign-in for sync.
Error WithVaultReauth(const ctx::Context& ctx, Renewer& renewer, const Store& store,
                      const std::function<Error()>& step);

// True when the service answered that the session is not authenticated (a
// 401 of the account service or of the registry).
bool IsNotAuthenticated(const Error& err);

// Runs call with the stored session's token. When it fails as not
// authenticated: under the session lock the session is read again, and if
// another process renewed it meanwhile the call runs again with that token;
// otherwise the session is renewed once (the saved API key, else the
// session's refresh token), saved, and the call runs once more. Any other
// failure, and a failed renewal, is returned.
Error WithReauth(const ctx::Context& ctx, Renewer& renewer, const Store& store,
                 const std::function<Error(const std::string& token)>& call);

}  // namespace zv::auth
