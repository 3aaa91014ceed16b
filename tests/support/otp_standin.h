// The account service's email sign-in by code, as a stand-in registry
// answers it: the code start is accepted and any code signs in the given
// address with a fresh email sign-in session; every other route is 404.
#pragma once

#include <string>

#include "base/json/json.h"
#include "secrets/auth/client.h"
#include "secrets/auth/session.h"
#include "support/registry_standin.h"

namespace zv::testing {

inline StandinResponse OTPSignIn(const StandinRequest& r, const std::string& email) {
  if (r.path == auth::kOTPStartPath) return {200, "application/json", "{}"};
  if (r.path != auth::kOTPVerifyPath) return {404, "application/json", "{}"};
  json::Object user;
  user.Set("email", email);
  json::Object o;
  o.Set("accessToken", "tok-new");
  o.Set("refreshToken", "ref-new");
  o.Set("sessionId", "sid-new");
  o.Set("deviceId", "dev-1");
  o.Set("accessTokenExpiresAt", "2099-01-01T00:00:00Z");
  o.Set("refreshTokenExpiresAt", "2099-02-01T00:00:00Z");
  o.Set("authMethod", "email_otp");
  o.Set("user", std::move(user));
  return {200, "application/json", json::Compact(o)};
}

// A saved sign-in of the registry at url, with the token "tok-<sid>".
inline auth::Session SignedSession(const std::string& email, const std::string& method,
                                   const std::string& sid, const std::string& url) {
  auth::Session s;
  s.Token = "tok-" + sid;
  s.SessionID = sid;
  s.Email = email;
  s.AuthMethod = method;
  s.RegistryURL = url;
  return s;
}

}  // namespace zv::testing
