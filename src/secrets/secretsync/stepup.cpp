/*
 * Renews the sign-in that sync uses by means of an emailed code, in two calls. The first sends the
 * code to the address in the CLI session; the second reads that session again, trades the code for
 * a new session and saves it as the vault session. The CLI session is only read.
 */
#include "secrets/secretsync/stepup.h"

#include <chrono>

#include "base/strutil/strutil.h"
#include "secrets/zvvhttp/errors.h"

namespace zv::secretsync {

namespace {

std::string TrimmedEmail(const auth::Session& s) { return std::string(strutil::TrimSpace(s.Email)); }

Error NoAddress() {
  return Errorf("{} (the current sign-in names no email address)", zvvhttp::ErrSyncSignInNeeded());
}

ZV_DEFINE_SENTINEL(ErrNoOTPClient, "no sign-in code service was given")

}  // namespace

Result<auth::Session> ReadCLISession(const auth::Store& store) {
  auto cli = store.LoadCLI();
  if (!cli.ok()) return Errorf("read the CLI session: {}", cli.error());
  return cli;
}

Result<std::string> SendStepUpCode(const ctx::Context& ctx, const StepUpCodeServices& services,
                                   const auth::Store& store, const std::string& registry) {
  if (!services.OTPClient) return ErrNoOTPClient();
  ZV_ASSIGN_OR_RETURN(auth::Session cli, ReadCLISession(store));
  std::string email = TrimmedEmail(cli);
  if (email.empty()) return NoAddress();
  if (Error e = services.OTPClient(registry).StartOTP(ctx, email))
    return Errorf("send a sign-in code to {}: {}", email, e);
  return email;
}

Error SaveStepUpCode(const ctx::Context& ctx, const StepUpCodeServices& services,
                     const auth::Store& store, const std::string& registry, std::string_view code) {
  if (!services.OTPClient) return ErrNoOTPClient();
  ZV_ASSIGN_OR_RETURN(auth::Session cli, ReadCLISession(store));
  std::string email = TrimmedEmail(cli);
  if (email.empty()) return NoAddress();
  std::string trimmed(strutil::TrimSpace(code));
  // A blank entry stops here and is not sent to the registry.
  if (trimmed.empty()) return Error::New("no sign-in code was entered");
  auth::Client client = services.OTPClient(registry);
  auto resp = client.VerifyOTP(ctx, email, trimmed);
  if (!resp.ok()) return Errorf("verify the sign-in code: {}", resp.error());
  ZV_ASSIGN_OR_RETURN(auth::Session fresh, auth::SessionFromLoginResponse(
                                               client.BaseURL, std::chrono::system_clock::now(), *resp));
  if (fresh.AuthMethod != "email_otp" || fresh.SessionID.empty())
    return Errorf("{} (the registry did not return an email sign-in session)",
                  zvvhttp::ErrSyncSignInNeeded());
  // Must come before the save: a valid code shows only that some account signed in, and the vault
  // session has to belong to the same account as the CLI session.
  if (!auth::SameAccount(fresh, cli))
    return Errorf("{}: the code signed in {}, but this device is signed in as {}",
                  zvvhttp::ErrIdentityMismatch(), TrimmedEmail(fresh), email);
  // Loaded before the save, while the former session is still there to be revoked below. A failed
  // load only skips that step.
  auto previous = store.LoadVault();
  if (Error e = store.SaveVaultSession(fresh)) {
    if (errors::Is(e, auth::ErrSyncSignInAccount()))
      return Errorf("{}: {}", zvvhttp::ErrIdentityMismatch(), e);
    return e;
  }
  // Revoking waits until the new session is stored, so a failed save does not cost the device its
  // old one. It covers only an API key device session that passes the check against this registry.
  if (previous.ok() && previous->AuthMethod == "api_key_device" &&
      !auth::CheckSessionRegistry(client.BaseURL, *previous) && services.Revoke)
    services.Revoke(ctx, registry, *previous);
  return {};
}

}  // namespace zv::secretsync
