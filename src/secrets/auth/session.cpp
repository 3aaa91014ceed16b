/*
 * Turns a login answer into a session, and a session into its stored JSON and back.
 * LoginResponse::FromJSON copies the answer as text without requiring any member;
 * SessionFromLoginResponse then checks it, parses the times and stamps the registry. An empty
 * string or an epoch time means "not set" throughout: writing leaves such members out, and reading
 * leaves absent ones at that default. The registry and account checks compare normalised
 * addresses, so a trailing slash does not make two registries differ.
 */
#include "secrets/auth/session.h"

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/registryurl/registryurl.h"

namespace zv::auth {

namespace {

// The epoch stands for "no time", so that exact instant cannot be stored.
bool IsSet(Time t) { return t.time_since_epoch().count() != 0; }

// An absent, null or empty member leaves *out untouched, so the caller's default stands. Any other
// value must be an RFC 3339 string, or the error names the member.
Error ReadTime(const json::Value& v, std::string_view key, Time* out) {
  const json::Value* m = v.Get(key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_string())
    return Error::New(fmt::format("auth: session member {} must be a string", key));
  if (m->as_string().empty()) return {};
  auto t = timefmt::ParseRFC3339(m->as_string());
  if (!t.ok()) return Errorf("auth: session member {}: {}", key, t.error());
  *out = t.value();
  return {};
}

// Absent and null leave *out as it is; a number or an object is refused rather than converted.
Error ReadString(const json::Value& v, std::string_view key, std::string* out) {
  const json::Value* m = v.Get(key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_string())
    return Error::New(fmt::format("auth: session member {} must be a string", key));
  *out = m->as_string();
  return {};
}

}  // namespace

json::Value Session::ToJSON() const {
  json::Object o;
  // The version is written even for an empty session, so a slot set from ToJSON is not an empty
  // object and SlotHolds counts it as filled.
  o.Set("schemaVersion", kSessionSchemaVersion);
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) o.Set(key, v);
  };
  auto put_time = [&](const char* key, Time t) {
    if (IsSet(t)) o.Set(key, timefmt::FormatRFC3339Nano(t));
  };
  put("token", Token);
  put("refreshToken", RefreshToken);
  put_time("accessTokenExpiresAt", AccessTokenExpiresAt);
  put_time("refreshTokenExpiresAt", RefreshTokenExpiresAt);
  put("sessionId", SessionID);
  put("email", Email);
  put("authMethod", AuthMethod);
  put("registryUrl", RegistryURL);
  put("deviceId", DeviceID);
  put_time("createdAt", CreatedAt);
  put_time("lastVerifiedAt", LastVerifiedAt);
  return json::Value(std::move(o));
}

Result<Session> Session::FromJSON(const json::Value& v) {
  if (!v.is_object()) return Error::New("auth: session must be a JSON object");
  // A missing or null version is accepted. A version of 2, or a value that cannot be read as an
  // integer, is refused before any member is read.
  if (const json::Value* sv = v.Get("schemaVersion"); sv != nullptr && !sv->is_null()) {
    int64_t n = 0;
    if (!sv->GetInt64(&n) || n != kSessionSchemaVersion) {
      return Error::New(fmt::format("auth: unsupported session schema {}", json::Compact(*sv)));
    }
  }
  Session s;
  // The first bad member ends the read, so a caller gets a complete session or an error. An empty
  // token passes here; the store refuses it in SlotOf.
  ZV_TRY_STATUS(ReadString(v, "token", &s.Token));
  ZV_TRY_STATUS(ReadString(v, "refreshToken", &s.RefreshToken));
  ZV_TRY_STATUS(ReadTime(v, "accessTokenExpiresAt", &s.AccessTokenExpiresAt));
  ZV_TRY_STATUS(ReadTime(v, "refreshTokenExpiresAt", &s.RefreshTokenExpiresAt));
  ZV_TRY_STATUS(ReadString(v, "sessionId", &s.SessionID));
  ZV_TRY_STATUS(ReadString(v, "email", &s.Email));
  ZV_TRY_STATUS(ReadString(v, "authMethod", &s.AuthMethod));
  ZV_TRY_STATUS(ReadString(v, "registryUrl", &s.RegistryURL));
  ZV_TRY_STATUS(ReadString(v, "deviceId", &s.DeviceID));
  ZV_TRY_STATUS(ReadTime(v, "createdAt", &s.CreatedAt));
  ZV_TRY_STATUS(ReadTime(v, "lastVerifiedAt", &s.LastVerifiedAt));
  return s;
}

Result<LoginResponse> LoginResponse::FromJSON(const json::Value& v) {
  if (!v.is_object()) return Error::New("auth: login response must be a JSON object");
  LoginResponse r;
  r.SchemaVersion = v.GetString("schemaVersion");
  r.Token = v.GetString("token");
  r.AccessToken = v.GetString("accessToken");
  r.RefreshToken = v.GetString("refreshToken");
  // Expiry times stay text here and are parsed in SessionFromLoginResponse, which can then report
  // a malformed one.
  r.AccessTokenExpiresAt = v.GetString("accessTokenExpiresAt");
  r.RefreshTokenExpiresAt = v.GetString("refreshTokenExpiresAt");
  r.SessionID = v.GetString("sessionId");
  if (const json::Value* u = v.Get("user"); u != nullptr) r.UserEmail = u->GetString("email");
  r.AuthMethod = v.GetString("authMethod");
  r.DeviceID = v.GetString("deviceId");
  return r;
}

Result<Session> SessionFromLoginResponse(std::string_view registry, Time now,
                                         const LoginResponse& resp) {
  Session s;
  // accessToken wins when both are present: with accessToken "a" and token "b" the session gets
  // "a". With neither there is no session.
  s.Token = !resp.AccessToken.empty() ? resp.AccessToken : resp.Token;
  if (s.Token.empty()) return Error::New("auth: login response did not include an access token");
  s.RefreshToken = resp.RefreshToken;
  s.SessionID = resp.SessionID;
  s.Email = std::string(strutil::TrimSpace(resp.UserEmail));
  s.AuthMethod = resp.AuthMethod;
  s.DeviceID = resp.DeviceID;
  // An e-mail session must be renewable later, so all five members are required. Other methods may
  // omit them: an "api_key" answer with just a token gives a valid session.
  if (s.AuthMethod == "email_otp" &&
      (resp.RefreshToken.empty() || resp.SessionID.empty() || resp.DeviceID.empty() ||
       resp.AccessTokenExpiresAt.empty() || resp.RefreshTokenExpiresAt.empty())) {
    return Error::New("auth: email login response did not include a complete renewable session");
  }
  // A missing expiry leaves the time unset, but one that does not parse fails the whole login.
  if (!resp.AccessTokenExpiresAt.empty()) {
    auto t = timefmt::ParseRFC3339(resp.AccessTokenExpiresAt);
    if (!t.ok()) return Errorf("auth: invalid access token expiry: {}", t.error());
    s.AccessTokenExpiresAt = t.value();
  }
  if (!resp.RefreshTokenExpiresAt.empty()) {
    auto t = timefmt::ParseRFC3339(resp.RefreshTokenExpiresAt);
    if (!t.ok()) return Errorf("auth: invalid refresh token expiry: {}", t.error());
    s.RefreshTokenExpiresAt = t.value();
  }
  // Stored in normalised form, so the session records the resolved registry even when the caller
  // passed an empty one.
  s.RegistryURL = NormalizeRegistryURL(registry);
  s.CreatedAt = now;
  s.LastVerifiedAt = now;
  return s;
}

std::string NormalizeRegistryURL(std::string_view url) {
  // Resolving comes first, so slashes in the resolver's own result are removed too: "r//" becomes
  // "r".
  std::string r = registryurl::Resolve(url);
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r;
}

Error CheckSessionRegistry(std::string_view url, const Session& s) {
  // A blank registry must be caught before normalising, since the resolver would turn it into a
  // default and the comparison could then fail.
  if (strutil::TrimSpace(s.RegistryURL).empty()) return {};
  const std::string have = NormalizeRegistryURL(s.RegistryURL);
  const std::string want = NormalizeRegistryURL(url);
  if (have == want) return {};
  return Error::New(fmt::format(
      "registry mismatch: session was created for {} but current registry is {}; sign in again "
      "with the current registry or switch ZOLVANE_REGISTRY_URL",
      have, want));
}

// Addresses match without regard to case or outer spaces, so "Ann " equals "ann". A session
// without an e-mail matches nothing, not even itself, so two unknown accounts are not taken for
// one.
bool SameAccount(const Session& a, const Session& b) {
  std::string ea(strutil::TrimSpace(a.Email));
  std::string eb(strutil::TrimSpace(b.Email));
  if (ea.empty() || strutil::ToLower(ea) != strutil::ToLower(eb)) return false;
  // A session that records no registry is compared as if made for the one the resolver gives for
  // an empty address.
  return NormalizeRegistryURL(a.RegistryURL) == NormalizeRegistryURL(b.RegistryURL);
}

}  // namespace zv::auth
