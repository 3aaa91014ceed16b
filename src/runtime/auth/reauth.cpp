/*
 * Runs an authenticated call and, when it fails for lack of a valid login, renews the session and
 * repeats the call once with the new token. Renewal happens under the session lock, so a process
 * that waited for the lock can pick up a token another one has just saved. The second call's
 * result is returned as it is and starts no further renewal.
 */
#include "runtime/auth/reauth.h"

#include <chrono>

#include "base/strutil/strutil.h"
#include "runtime/auth/client.h"
#include "runtime/lockhome/lockhome.h"

namespace zv::auth {

namespace {
constexpr auto kRenewLockWait = std::chrono::seconds(20);
}  // namespace

Result<LoginResponse> ClientRenewer::LoginAPIKey(const ctx::Context& ctx,
                                                 std::string_view api_key) {
  return client_.LoginAPIKey(ctx, api_key);
}

// Refuses every time, so with this renewer only a saved API key can renew a session.
Result<LoginResponse> ClientRenewer::Refresh(const ctx::Context&, std::string_view) {
  return Error::New("auth: this session cannot be renewed without a saved API key; sign in again");
}

bool IsNotAuthenticated(const Error& err) {
  if (!err) return false;
  if (std::optional<std::string> code = errors::AuthCode(err); code && *code == "not_authenticated")
    return true;
  // Once the error is an HTTPError its status alone decides: a 403 gives false without asking
  // LoginRequired.
  if (const HTTPError* he = errors::As<HTTPError>(err)) return he->StatusCode == 401;
  return errors::LoginRequired(err);
}

Error WithReauth(const ctx::Context& ctx, Renewer& renewer, const Store& store,
                 const std::function<Error(const std::string& token)>& call) {
  ZV_ASSIGN_OR_RETURN(Session first, store.Load());
  Error err = call(first.Token);
  if (!IsNotAuthenticated(err)) return err;

  auto lock = lockhome::AcquirePath(ctx, store.LockPath(), kRenewLockWait);
  if (!lock.ok()) return Errorf("auth: lock session: {}", lock.error());
  Store held = store;
  // Tells the store that the lock is already held, so its reads and writes below need not take it
  // again.
  held.LockHeld = true;
  auto again = held.Load();
  if (again.ok() && again->Token != first.Token && !again->Token.empty()) {
    // Another process renewed the session while this call ran.
    (void)lock->Unlock();
    return call(again->Token);
  }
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
  // Saved before the unlock, so the next process to get the lock loads the new token instead of
  // renewing again.
  if (Error e = held.Save(renewed)) return e;
  (void)lock->Unlock();
  return call(renewed.Token);
}

}  // namespace zv::auth
