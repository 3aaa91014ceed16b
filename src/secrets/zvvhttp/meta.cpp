/*
 * Fetches the vault's meta document and turns it into a Meta only if its shape, protocol, origins
 * and limits all hold. FetchMeta canonicalises the three origins, sends the request, and passes a
 * 200 body to ParseMeta; other statuses become an APIError. ParseMeta first gathers all shape
 * faults in a Shape and only then looks at values, so the pointers it collected may be
 * dereferenced once both flags are known to be false.
 */
#include "secrets/zvvhttp/meta.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "base/json/json.h"
#include "secrets/zvvhttp/origin.h"

namespace zv::zvvhttp {

namespace {

// What reading the document into its fixed shape found: a member of
// another type fails the reading itself, before any member is found
// missing.
struct Shape {
  bool wrong_type = false;
  bool missing = false;

  // A required member that is present and not null, of the given type.
  const json::Value* Required(const json::Value& obj, std::string_view key, json::Type type) {
    const json::Value* v = obj.Get(key);
    // An explicit null counts as absent: "version": null is a missing field, while "version": 3 is
    // a wrong type.
    if (v == nullptr || v->is_null()) {
      missing = true;
      return nullptr;
    }
    if (v->type() != type) {
      wrong_type = true;
      return nullptr;
    }
    return v;
  }
};

// The number's literal text as a base-10 integer of the protocol's range.
bool ProtocolInteger(const json::Value& v, int64_t* out) {
  // from_chars must consume the whole text, so "1e3" and "1.0" are refused although they are whole
  // numbers. "-5" parses but fails the range check, and 9007199254740992 is one too large. Working
  // on the text avoids rounding through a double.
  const std::string& text = v.number_text();
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out, 10);
  return ec == std::errc() && ptr == end && *out >= 0 && *out <= kMaxProtocolInteger;
}

}  // namespace

Result<Meta> ParseMeta(std::string_view body, std::string_view audience, std::string_view issuer) {
  // Decode takes one value with only white space after it; its numbers keep
  // their literal text.
  auto doc = json::Decode(body);
  if (!doc.ok() || !doc->is_object()) return Errorf("{}: vault meta", ErrMalformedResponse());
  const json::Value& d = *doc;

  Shape shape;
  const json::Value* version = shape.Required(d, "version", json::Type::String);
  const json::Value* sync = shape.Required(d, "sync_enabled", json::Type::Bool);
  const json::Value* limits = shape.Required(d, "limits", json::Type::Object);
  const json::Value* auth = shape.Required(d, "auth", json::Type::Object);
  const json::Value *alg = nullptr, *iss = nullptr, *aud = nullptr, *proof = nullptr,
                    *idem = nullptr;
  // When auth is absent or mistyped the five pointers stay null, but a flag is then set and the
  // function returns before using them.
  if (auth != nullptr) {
    alg = shape.Required(*auth, "token_alg", json::Type::String);
    iss = shape.Required(*auth, "issuer", json::Type::String);
    aud = shape.Required(*auth, "audience", json::Type::String);
    proof = shape.Required(*auth, "proof_header", json::Type::String);
    idem = shape.Required(*auth, "idempotency_header", json::Type::String);
  }
  // This member is optional in shape: absent or null, it leaves the list empty and ends as an
  // unsupported protocol, not as a missing field.
  const json::Value* versions = d.Get("protocol_versions");
  if (versions != nullptr && !versions->is_null()) {
    if (!versions->is_array()) shape.wrong_type = true;
    for (const json::Value& v : versions->as_array())
      if (!v.is_string()) shape.wrong_type = true;
  }
  if (limits != nullptr)
    for (const auto& [name, value] : limits->as_object())
      if (!value.is_number()) shape.wrong_type = true;
  // Wrong types win over missing members wherever they stand: no version together with
  // "sync_enabled": "yes" gives this error, not the one below.
  if (shape.wrong_type) return Errorf("{}: vault meta", ErrMalformedResponse());
  if (shape.missing)
    return Errorf("{}: vault meta is missing required fields", ErrMalformedResponse());

  Meta m;
  if (versions != nullptr)
    for (const json::Value& v : versions->as_array()) m.ProtocolVersions.push_back(v.as_string());
  const bool speaks = std::find(m.ProtocolVersions.begin(), m.ProtocolVersions.end(), "zvv1") !=
                      m.ProtocolVersions.end();
  if (!speaks || alg->as_string() != "ES256" || proof->as_string() != "ZVV-Proof" ||
      idem->as_string() != "Idempotency-Key")
    return ErrUnsupportedProtocol();
  // Compared byte for byte, so the document must name both origins in canonical form; a trailing
  // "/" or a written-out ":443" is a mismatch.
  if (aud->as_string() != audience || iss->as_string() != issuer) return ErrWrongVaultOrigin();
  for (const auto& [name, value] : limits->as_object()) {
    int64_t n = 0;
    // The shape check only asked for numbers. A limit of 1.5 gets past it and is refused here,
    // after the protocol and origin checks.
    if (!ProtocolInteger(value, &n)) return Errorf("{}: vault meta limits", ErrMalformedResponse());
    m.Limits[name] = n;
  }
  m.Version = version->as_string();
  m.SyncEnabled = sync->as_bool();
  m.Issuer = std::string(issuer);
  m.Audience = aud->as_string();
  return m;
}

HTTPDo HTTPClientFor(HTTPDo base) {
  // An empty std::function tests false, so a caller can pass {} to get the default client.
  if (base) return base;
  return [](const ctx::Context& ctx, const httpx::Request& req) { return httpx::Do(ctx, req); };
}

Result<Meta> FetchMeta(const ctx::Context& ctx, const HTTPDo& http, std::string_view vault_origin,
                       std::string_view audience, std::string_view issuer) {
  auto origin = ParseOrigin(vault_origin);
  if (!origin.ok()) return Errorf("zvvhttp: vault origin: {}", origin.error());
  auto aud = ParseOrigin(audience);
  if (!aud.ok()) return Errorf("zvvhttp: token audience: {}", aud.error());
  auto iss = ParseOrigin(issuer);
  if (!iss.ok()) return Errorf("zvvhttp: token issuer: {}", iss.error());

  httpx::Request req;
  req.method = "GET";
  // ParseOrigin returns no trailing slash, so the path can simply be appended.
  req.url = *origin + "/v1/meta";
  req.headers = {{"Accept", "application/json"}};
  req.timeout = std::chrono::seconds(15);
  // One byte past the cap tells a body at the cap from a longer one.
  req.max_body = static_cast<int64_t>(kMaxMetaBytes) + 1;
  req.truncate_body = true;
  auto resp = HTTPClientFor(http)(ctx, req);
  if (!resp.ok()) return TransportFailure(ctx, "vault meta", resp.error());
  // The cap is tested before the status: 65536 bytes pass, 65537 do not, and an oversized error
  // page is reported as malformed rather than as an APIError.
  if (Error e = CheckCapped(resp->body, kMaxMetaBytes)) return e;
  if (resp->status == 200) return ParseMeta(resp->body, *aud, *iss);
  return APIErrorValue(
      ParseAPIError(resp->status, resp->Header("Retry-After"), resp->body, Clock::now()));
}

}  // namespace zv::zvvhttp
