/*
 * Runs a caller's work and, when it is refused as not authenticated, renews the stored session and
 * runs the work a second time. WithReauth hands the token to the call, while WithReauthSlot leaves
 * the step to read the store itself. Both read the session again once they hold the session lock,
 * so a token that another process has just renewed is used instead of being renewed twice. The new
 * session is saved before the lock is released, and the lock is released before the work is
 * repeated.
 */
#include "secrets/auth/reauth.h"

#include <chrono>

#include "base/strutil/strutil.h"
#include "secrets/auth/client.h"
#include "platform/lockhome/lockhome.h"

namespace zv::auth {

ZV_DEFINE_SENTINEL(ErrSyncSignInExpired, "auth: the sign-in for sync expired or was revoked")

namespace {

constexpr auto kRenewLockWait = std::chrono::seconds(20);

// Looks at the auth code alone. IsNotAuthenticated is wider: it also accepts an HTTPError with
// status 401 and a login-required error.
bool StepNotAuthenticated(const Error& err) {
  std::optional<std::string> code = errors::AuthCode(err);
  return code && *code == "not_authenticated";
}

// Works on a copy, so the caller's store keeps its slot. lock_held may be true only while the
// session lock is really held, because the store then skips taking it.
Store InSlot(const Store& st, Slot slot, bool lock_held) {
  Store s = st;
  s.slot = slot;
  s.LockHeld = lock_held;
  return s;
}

// The session a renewal answer describes, made for the renewer's registry
// (else the old session's), keeping what the answer leaves out.
Result<Session> RenewedSession(Renewer& renewer, const Session& old, const LoginResponse& resp) {
  std::string registry = renewer.RegistryBaseURL();
  if (registry.empty()) registry = old.RegistryURL;
  ZV_ASSIGN_OR_RETURN(Session s,
                      SessionFromLoginResponse(registry, std::chrono::system_clock::now(), resp));
  // The tokens and expiry times are not carried over: an answer without a refresh token gives a
  // session without one. A missing e-mail is filled in from the old session, which SameAccount
  // needs to match the two.
  for (auto [field, kept] :
       {std::pair{&s.AuthMethod, &old.AuthMethod}, std::pair{&s.Email, &old.Email},
        std::pair{&s.SessionID, &old.SessionID}, std::pair{&s.DeviceID, &old.DeviceID}})
    if (field->empty()) *field = *kept;
  return s;
}

// An empty reason leaves the error as it was, so a reason is attached just where FailureReason
// finds one.
Error WithReason(const Error& err, bool had_session) {
  const std::string reason = FailureReason(err, had_session);
  return reason.empty() ? err : err.WithAuthReason(reason);
}

}  // namespace

Result<LoginResponse> ClientRenewer::LoginAPIKey(const ctx::Context& ctx,
                                                 std::string_view api_key) {
  return client_.LoginAPIKey(ctx, api_key);
}

// The account service's refresh exchange is not part of this client: no
// route for it is agreed with the service, and a guessed one would send the
// refresh token where nothing answers for it.
Result<LoginResponse> ClientRenewer::Refresh(const ctx::Context&, std::string_view) {
  // Fails before any request is sent. WithReauth returns this error in place of the call's own
  // refusal.
  return Error::New("auth: this session cannot be renewed without a saved API key; sign in again");
}

bool IsNotAuthenticated(const Error& err) {
  if (!err) return false;
  if (std::optional<std::string> code = errors::AuthCode(err); code && *code == "not_authenticated")
    return true;
  // An HTTPError is judged by its status alone: a 403 gives false here and does not reach the
  // login-required test.
  if (const HTTPError* he = errors::As<HTTPError>(err)) return he->StatusCode == 401;
  return errors::LoginRequired(err);
}

// The call may run twice, so it must bear repeating. The second result is returned as it is, even
// if it is another refusal.
Error WithReauth(const ctx::Context& ctx, Renewer& renewer, const Store& store,
                 const std::function<Error(const std::string& token)>& call) {
  ZV_ASSIGN_OR_RETURN(Session first, store.Load());
  Error err = call(first.Token);
  if (!IsNotAuthenticated(err)) return err;

  auto lock = lockhome::AcquirePath(ctx, store.LockPath(), kRenewLockWait);
  if (!lock.ok()) return Errorf("auth: lock session: {}", lock.error());
  // Without LockHeld the store would ask for the file lock that this function already holds.
  Store held = store;
  held.LockHeld = true;
  auto again = held.Load();
  if (again.ok() && again->Token != first.Token && !again->Token.empty()) {
    // Another process renewed the session while this call ran.
    (void)lock->Unlock();
    return call(again->Token);
  }
  // A saved API key is preferred; the refresh token is used when no key can be loaded.
  auto key = held.LoadAPIKey();
  if (!key.ok() && first.RefreshToken.empty()) return err;  // nothing to renew with
  Result<LoginResponse> resp = key.ok() ? renewer.LoginAPIKey(ctx, *key)
                                        : renewer.Refresh(ctx, first.RefreshToken);
  if (!resp.ok()) return resp.error();
  std::string registry = renewer.RegistryBaseURL();
  if (registry.empty()) registry = first.RegistryURL;
  ZV_ASSIGN_OR_RETURN(Session renewed,
                      SessionFromLoginResponse(registry, std::chrono::system_clock::now(), *resp));
  if (renewed.AuthMethod.empty()) renewed.AuthMethod = first.AuthMethod;
  // A failed save ends here, and the call is not repeated with a token that was not stored.
  if (Error e = held.Save(renewed)) return e;
  (void)lock->Unlock();
  return call(renewed.Token);
}

}  // namespace zv::auth

namespace zv::auth {

Error WithReauthSlot(const ctx::Context& ctx, Renewer& renewer, const Store& store, Slot slot,
                     const std::function<Error()>& step) {
  // Taken before the step runs, to tell later whether the session changed. If nothing can be
  // loaded it stays empty, so a session that appears meanwhile counts as renewed.
  std::string first_token;
  if (auto s = InSlot(store, slot, store.LockHeld).Load(); s.ok()) first_token = s->Token;
  Error err = step();
  if (!StepNotAuthenticated(err)) return err;

  auto lock = lockhome::AcquirePath(ctx, store.LockPath(), kRenewLockWait);
  if (!lock.ok()) return Errorf("auth: cannot safely refresh session: {}", lock.error());
  const Store held = InSlot(store, slot, true);
  const bool sync = slot == Slot::kVault;
  // The step reads the store itself, so it runs again only after the lock
  // is released.
  auto again = [&] {
    (void)lock->Unlock();
    return step();
  };
  auto current = held.Load();
  if (current.ok() && current->Token != first_token) return again();  // renewed meanwhile

  // An "api_key" session skips this branch even with a refresh token, and goes on to the saved key
  // below.
  if (current.ok() && !current->RefreshToken.empty() &&
      (current->AuthMethod == "email_otp" || current->AuthMethod == "api_key_device")) {
    auto resp = renewer.Refresh(ctx, current->RefreshToken);
    Result<Session> rotated = resp.ok() ? RenewedSession(renewer, *current, *resp) : resp.error();
    bool dead = false;
    // RenewedSession has already filled in a device the answer left out, so this differs only when
    // the answer names another one: "d1" stored and "d2" answered is refused, "d1" and nothing
    // passes.
    if (rotated.ok() && current->AuthMethod == "api_key_device" &&
        rotated->DeviceID != current->DeviceID) {
      rotated = Error::New("auth: refresh response names another device than this device session");
      dead = true;
    }
    if (!rotated.ok()) {
      if (!sync) return rotated.error();
      const std::string reason = FailureReason(rotated.error(), true);
      // Only a dead session is dropped. After a network failure the reason is
      // "network_unavailable", and the stored session stays for a later try.
      if (dead || reason == "not_logged_in" || reason == "session_expired") {
        (void)held.Clear();
        return Errorf("{}: {}", ErrSyncSignInExpired(), rotated.error());
      }
      return rotated.error();
    }
    // The step reads its token from the store, so the rotated session must be saved before it runs
    // again.
    if (Error e = held.Save(*rotated)) return Errorf("auth: persist rotated session: {}", e);
    return again();
  }
  // The sync slot stops here, so a saved API key is not tried for it.
  if (sync) {
    if (current.ok()) (void)held.Clear();
    return Errorf("{}: {}", ErrSyncSignInExpired(), err);
  }
  if (auto key = held.LoadAPIKey(); key.ok()) {
    auto resp = renewer.LoginAPIKey(ctx, *key);
    if (!resp.ok()) return Errorf("auth: renew API-key session: {}", resp.error());
    // With no readable session the renewal starts from an empty one, and the method falls back to
    // "api_key" if the answer names none.
    Session old = current.ok() ? *current : Session{};
    if (old.AuthMethod.empty()) old.AuthMethod = "api_key";
    ZV_ASSIGN_OR_RETURN(Session renewed, RenewedSession(renewer, old, *resp));
    if (Error e = held.SaveCLI(renewed)) return Errorf("auth: persist renewed session: {}", e);
    return again();
  }
  // The flag tells FailureReason whether a session was stored: a plain 401 becomes
  // "session_expired" with one and "not_logged_in" without.
  if (current.ok())
    return WithReason(
        Errorf("auth: saved session cannot be renewed automatically; run 'zv login' again: {}",
               err),
        true);
  return WithReason(err, false);
}

Error WithVaultReauth(const ctx::Context& ctx, Renewer& renewer, const Store& store,
                      const std::function<Error()>& step) {
  return WithReauthSlot(ctx, renewer, store, Slot::kVault, step);
}

}  // namespace zv::auth
