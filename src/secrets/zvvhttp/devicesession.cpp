/*
 * Trades an API key for a registry session tied to this device's signing key.
 * ExchangeDeviceSession derives the public key and key id from the seed, fetches a challenge,
 * signs it, posts the proof and hands the answer to ParseDeviceSession. That parser compares the
 * answer with the key id from the challenge and the device id from the seed, so a session made for
 * something else is refused. Challenge and proof both travel through PostDeviceSessionRoute, which
 * turns a status other than 200 into a typed refusal, and the retry decision reads that type. No
 * state is kept between calls.
 */
#include "secrets/zvvhttp/devicesession.h"

#include <algorithm>
#include <array>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/sign.h"
#include "secrets/zvvhttp/client.h"
#include "secrets/zvvhttp/origin.h"

namespace zv::zvvhttp {

namespace {

constexpr std::string_view kCtxDeviceSession = "zvv1/api-key-device-session";
// Bounds each string member that ParseDeviceSession takes through its field helper; a longer one
// makes the whole answer malformed.
constexpr size_t kMaxSessionField = 4096;

// The codes that ParseDeviceSessionError keeps. The size is written out, so a new code needs the
// 15 raised too. A code that Explain or Reason tests for must also stand here, or a parsed refusal
// never reaches that branch.
constexpr std::array<std::string_view, 15> kDeviceSessionCodes = {
    "not_found",           "vault_unavailable", "invalid_api_key",      "rate_limited",
    "vault_scope_missing", "invalid_request",   "invalid_nonce",        "stale_request",
    "invalid_signature",   "nonce_reused",      "api_key_device_limit", "device_limit",
    "device_revoked",      "device_conflict",   "internal_error"};

bool Known(std::string_view code) {
  return std::find(kDeviceSessionCodes.begin(), kDeviceSessionCodes.end(), code) !=
         kDeviceSessionCodes.end();
}

// Letters and digits pass along with the bytes in extra: with "-" as extra, "ab-1" passes and
// "ab_1" fails. An empty string fails whatever the limit.
bool Matches(std::string_view s, size_t max, std::string_view extra) {
  if (s.empty() || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

Error MalformedSession() { return Errorf("{}: sync enrollment response", ErrMalformedResponse()); }

}  // namespace

// Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they exceed
// 0x7e). With a min of 0 an empty string passes.
bool VisibleASCII(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

std::string RefusalCode(std::string_view body) {
  auto doc = json::Decode(body);
  if (!doc.ok() || !doc->is_object()) return "";
  const json::Value* code = doc->Get("errorCode");
  // The fallback depends on absence alone: an "errorCode" that is present but holds, say, a number
  // gives an empty code even when "error" holds a good one.
  if (code == nullptr) code = doc->Get("error");
  if (code == nullptr || !code->is_string()) return "";
  const std::string& c = code->as_string();
  if (c.empty() || c.size() > 64) return "";
  if (!std::all_of(c.begin(), c.end(),
                   [](char ch) { return (ch >= 'a' && ch <= 'z') || ch == '_'; }))
    return "";
  return c;
}

DeviceSessionError ParseDeviceSessionError(int status, std::string_view body) {
  DeviceSessionError e;
  e.Status = status;
  // An unlisted code is dropped, so text chosen by the server does not enter the messages that
  // print Code. Status is kept, and Reason can still sort the refusal by its number.
  if (std::string code = RefusalCode(body); Known(code)) e.Code = code;
  return e;
}

Result<std::string> PostDeviceSessionRoute(const ctx::Context& ctx, const HTTPDo& http,
                                           std::string_view url, std::string_view api_key,
                                           std::string_view body) {
  // The key becomes part of a header value, where a line break would end the header. The refusal
  // has the form of a registry 401, so callers handle both alike; the status alone therefore does
  // not prove that a request was sent.
  if (strutil::TrimSpace(api_key).empty() || !VisibleASCII(api_key, 1, SIZE_MAX))
    return DeviceSessionErrorValue(DeviceSessionError{401, "invalid_api_key"});
  httpx::Request req;
  req.method = "POST";
  req.url = std::string(url);
  req.headers = {{"Authorization", "Bearer " + std::string(api_key)},
                 {"Accept", "application/json"}};
  if (!body.empty()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::string(body);
  }
  // Asking for one byte past the cap lets CheckCapped tell a full body from a longer one: 16384
  // bytes pass, 16385 do not.
  req.max_body = static_cast<int64_t>(kMaxRegistryAnswerBytes) + 1;
  req.truncate_body = true;
  auto resp = HTTPClientFor(http)(ctx, req);
  if (!resp.ok()) return TransportFailure(ctx, "sync enrollment request", resp.error());
  if (resp->status != 200) {
    // A refusal body over the cap is cut instead of rejected, so the status survives. A JSON
    // object cut short no longer decodes, which leaves the code unrecognized.
    return DeviceSessionErrorValue(ParseDeviceSessionError(
        resp->status, std::string_view(resp->body).substr(0, kMaxRegistryAnswerBytes)));
  }
  if (Error e = CheckCapped(resp->body, kMaxRegistryAnswerBytes)) return e;
  return std::move(resp->body);
}

Result<DeviceSessionChallenge> RequestDeviceSessionChallenge(const ctx::Context& ctx,
                                                             const HTTPDo& http,
                                                             std::string_view registry,
                                                             std::string_view api_key) {
  // The path is appended to registry as plain text, so registry has to be an origin without a
  // trailing slash.
  ZV_ASSIGN_OR_RETURN(
      std::string body,
      PostDeviceSessionRoute(ctx, http,
                             std::string(registry) + std::string(kDeviceSessionChallengePath),
                             api_key, ""));
  auto doc = json::Decode(body);
  const Error malformed = Errorf("{}: sync enrollment challenge", ErrMalformedResponse());
  if (!doc.ok() || !doc->is_object()) return malformed;
  const json::Value* id = doc->Get("apiKeyId");
  const json::Value* nonce = doc->Get("nonce");
  if (id == nullptr || !id->is_string() || !Matches(id->as_string(), 64, "-")) return malformed;
  if (nonce == nullptr || !nonce->is_string() || !Matches(nonce->as_string(), 128, "_-"))
    return malformed;
  return DeviceSessionChallenge{id->as_string(), nonce->as_string()};
}

Result<std::string> SignDeviceSessionProof(std::string_view api_key_id, std::string_view nonce,
                                           std::string_view sign_pub, std::string_view seed) {
  // The key id is signed although the exchange body carries just nonce, sign_pub and sig. Renaming
  // a member or changing the context string changes the signed bytes, and the proof would no
  // longer verify.
  const zvv1::Value doc =
      zvv1::Object{{"api_key_id", api_key_id}, {"nonce", nonce}, {"sign_pub", sign_pub}};
  return zvv1::SignDetached(kCtxDeviceSession, doc, seed);
}

Result<auth::Session> ParseDeviceSession(std::string_view body, std::string_view registry,
                                         std::string_view api_key_id, std::string_view device_id,
                                         auth::Time now) {
  auto doc = json::Decode(body);
  if (!doc.ok() || !doc->is_object()) return MalformedSession();
  // The pointers that field returns point into doc, so doc has to live until the strings are
  // copied into the session below.
  const json::Value& d = *doc;
  // A member that must be a string of visible ASCII; nullptr when absent
  // or of another form.
  auto field = [&](std::string_view key) -> const std::string* {
    const json::Value* v = d.Get(key);
    if (v == nullptr || !v->is_string() || !VisibleASCII(v->as_string(), 1, kMaxSessionField))
      return nullptr;
    return &v->as_string();
  };
  // Presence decides which name is read: a malformed "accessToken" fails the answer and does not
  // fall back to "token".
  const json::Value* access = d.Get("accessToken");
  const std::string* token = field(access != nullptr ? "accessToken" : "token");
  const std::string* refresh = field("refreshToken");
  const std::string* sid = field("sessionId");
  const std::string* access_exp = field("accessTokenExpiresAt");
  const std::string* refresh_exp = field("refreshTokenExpiresAt");
  if (!token || !refresh || !sid || !access_exp || !refresh_exp) return MalformedSession();
  const json::Value* schema = d.Get("schemaVersion");
  int64_t version = 0;
  // The number's text is compared as well as its value, so another spelling of one, such as 1.0,
  // is refused.
  if (schema == nullptr || !schema->is_number() || !schema->GetInt64(&version) || version != 1 ||
      schema->number_text() != "1")
    return MalformedSession();
  if (d.GetString("authMethod") != "api_key_device") return MalformedSession();
  const json::Value* key_id = d.Get("apiKeyId");
  if (key_id == nullptr || !key_id->is_string() || key_id->as_string() != api_key_id)
    return MalformedSession();
  const json::Value* did = d.Get("deviceId");
  // A missing or different device id is reported apart from a malformed answer, and ReasonOf then
  // gives "token_refused" instead of "protocol_unsupported".
  if (did == nullptr || !did->is_string() || did->as_string() != device_id)
    return ErrIdentityMismatch();
  auto access_at = timefmt::ParseRFC3339(*access_exp);
  auto refresh_at = timefmt::ParseRFC3339(*refresh_exp);
  if (!access_at.ok() || !refresh_at.ok()) return MalformedSession();

  auth::Session s;
  s.Token = *token;
  s.RefreshToken = *refresh;
  s.AccessTokenExpiresAt = *access_at;
  s.RefreshTokenExpiresAt = *refresh_at;
  s.SessionID = *sid;
  s.AuthMethod = "api_key_device";
  s.RegistryURL = auth::NormalizeRegistryURL(registry);
  s.DeviceID = std::string(device_id);
  s.CreatedAt = now;
  s.LastVerifiedAt = now;
  return s;
}

Result<auth::Session> ExchangeDeviceSession(const ctx::Context& ctx, const HTTPDo& http,
                                            std::string_view registry, std::string_view api_key,
                                            std::string_view seed, auth::Time now) {
  // A seed of the wrong length fails here, before any request is made.
  ZV_ASSIGN_OR_RETURN(DeviceIdentity id, DeviceIdentityOf(seed));
  const std::string url = std::string(registry) + std::string(kDeviceSessionPath);
  Error refused;
  // Two rounds at most. If the first proof is refused with "nonce_reused", a second challenge is
  // fetched and signed; if that proof is refused with "stale_request", the loop ends and that
  // second refusal is returned. A failed challenge request returns at once from either round.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ZV_ASSIGN_OR_RETURN(DeviceSessionChallenge ch,
                        RequestDeviceSessionChallenge(ctx, http, registry, api_key));
    auto sig = SignDeviceSessionProof(ch.APIKeyID, ch.Nonce, id.SignPub, seed);
    if (!sig.ok()) return Errorf("{}: cannot sign the sync enrollment proof", ErrInvalidRequest());
    // The nonce and public key must be the ones just signed, so the body is rebuilt in each round.
    auto body =
        zvv1::CJSON(zvv1::Object{{"nonce", ch.Nonce}, {"sign_pub", id.SignPub}, {"sig", *sig}});
    if (!body.ok())
      return Errorf("{}: cannot encode the sync enrollment request", ErrInvalidRequest());
    auto answer = PostDeviceSessionRoute(ctx, http, url, api_key, *body);
    if (answer.ok()) return ParseDeviceSession(*answer, registry, ch.APIKeyID, id.DeviceID, now);
    const DeviceSessionError* de = AsDeviceSessionError(answer.error());
    // Transport failures and refusals such as "device_limit" leave here without a second round.
    if (de == nullptr || !de->WantsNewChallenge()) return answer.error();
    refused = answer.error();
  }
  return refused;
}

Error CheckAPIKeyVaultScope(const ctx::Context& ctx, HTTPDo http, std::string_view registry_url,
                            std::string_view api_key) {
  // The URL is made canonical first because the challenge request joins its path straight onto it.
  auto registry = ParseOrigin(registry_url);
  if (!registry.ok()) return Errorf("zvvhttp: registry URL: {}", registry.error());
  return RequestDeviceSessionChallenge(ctx, HTTPClientFor(std::move(http)), *registry, api_key)
      .error();
}

bool IsVaultScopeMissing(const Error& err) {
  // Transport failures and other refusals give false too, so false does not mean that the key may
  // sync.
  const DeviceSessionError* de = AsDeviceSessionError(err);
  return de != nullptr && de->Code == "vault_scope_missing";
}

}  // namespace zv::zvvhttp
