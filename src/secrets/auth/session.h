// The account sign-in: the stored session, the service's login answer, and
// the checks that keep a session's token with the registry it was made for.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::auth {

using Time = std::chrono::system_clock::time_point;

inline constexpr int kSessionSchemaVersion = 1;

// A signed-in account session. Unset times are the epoch.
struct Session {
  std::string Token;  // the registry's bearer token
  std::string RefreshToken;
  Time AccessTokenExpiresAt{};
  Time RefreshTokenExpiresAt{};
  std::string SessionID;
  std::string Email;
  std::string AuthMethod;   // "email_otp", "api_key" or "api_key_device"
  std::string RegistryURL;  // the registry the session was made for
  std::string DeviceID;
  Time CreatedAt{};
  Time LastVerifiedAt{};

  json::Value ToJSON() const;
  static Result<Session> FromJSON(const json::Value& v);
};

// The account service's login answer.
struct LoginResponse {
  std::string SchemaVersion;
  std::string Token;
  std::string AccessToken;
  std::string RefreshToken;
  std::string AccessTokenExpiresAt;
  std::string RefreshTokenExpiresAt;
  std::string SessionID;
  std::string UserEmail;  // user.email
  std::string AuthMethod;
  std::string DeviceID;

  static Result<LoginResponse> FromJSON(const json::Value& v);
};

// The session a login answer describes, made for registry (normalised).
Result<Session> SessionFromLoginResponse(std::string_view registry, Time now,
                                         const LoginResponse& resp);

// The registry address after the resolver's defaulting, without trailing "/".
std::string NormalizeRegistryURL(std::string_view url);

// Refuses a session made for another registry than url (empty: the one in
// use). A session that records no registry passes.
Error CheckSessionRegistry(std::string_view url, const Session& s);

// Both sessions belong to the same account at the same registry.
bool SameAccount(const Session& a, const Session& b);

}  // namespace zv::auth
