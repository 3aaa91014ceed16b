// The OAuth exchanges of the account link (discovery, token, revocation)
// and the checks of what the authorization server hands back.
#include "core/vendrasource/linkoauth.h"

#include <fmt/core.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "base/strutil/strutil.h"
#include "install/harnessconfig/url.h"
#include "platform/env/env.h"

namespace zv::vendrasource {
namespace {

constexpr std::string_view kIssuerVar = "ZOLVANE_OAUTH_ISSUER";
// Limits for the server's `error` and `error_description` texts in Refusal, counted in bytes kept
// after Printable has filtered them.
constexpr size_t kCodeCap = 64;
constexpr size_t kTextCap = 200;

bool LoopbackName(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

// The lenient counterpart of ReadText: a missing member or one of the wrong type reads as empty,
// so an oddly shaped error body still yields a Refusal with its status.
std::string StringMember(const json::Value& obj, std::string_view name) {
  const json::Value* v = obj.Get(name);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// A member of the wrong type fails the decoding, as a typed reader would.
Status ReadText(const json::Value& obj, std::string_view name, std::string* out) {
  const json::Value* v = obj.Get(name);
  // Absent and null both succeed and leave *out at its default. Whether a member is required is
  // decided later, by Discover, TokenRequest and ReadClaims.
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Error::New(fmt::format("member {} is not a string", name));
  *out = v->as_string();
  return {};
}

Status ReadInteger(const json::Value& obj, std::string_view name, int64_t* out) {
  const json::Value* v = obj.Get(name);
  if (v == nullptr || v->is_null()) return {};
  // A quoted number fails here: `"expires_in": "3600"` is an error, not 3600.
  if (!v->is_number() || !v->GetInt64(out)) return Error::New(fmt::format("member {} is not an integer", name));
  return {};
}

Result<metadata> DecodeMetadata(const json::Value& doc) {
  if (!doc.is_object()) return Error::New("the metadata is not a JSON object");
  metadata md;
  ZV_TRY_STATUS(ReadText(doc, "issuer", &md.issuer));
  ZV_TRY_STATUS(ReadText(doc, "authorization_endpoint", &md.authorizationEndpoint));
  ZV_TRY_STATUS(ReadText(doc, "token_endpoint", &md.tokenEndpoint));
  ZV_TRY_STATUS(ReadText(doc, "revocation_endpoint", &md.revocationEndpoint));
  // A missing list leaves codeChallengeMethods empty, which Discover then rejects because S256 is
  // not in it.
  if (const json::Value* m = doc.Get("code_challenge_methods_supported"); m != nullptr && !m->is_null()) {
    if (!m->is_array()) return Error::New("member code_challenge_methods_supported is not a list");
    for (const json::Value& e : m->as_array()) {
      if (!e.is_string()) return Error::New("member code_challenge_methods_supported holds a non-string");
      md.codeChallengeMethods.push_back(e.as_string());
    }
  }
  return md;
}

Result<tokenResponse> DecodeToken(const json::Value& doc) {
  if (!doc.is_object()) return Error::New("the token response is not a JSON object");
  tokenResponse t;
  ZV_TRY_STATUS(ReadText(doc, "access_token", &t.accessToken));
  ZV_TRY_STATUS(ReadText(doc, "token_type", &t.tokenType));
  ZV_TRY_STATUS(ReadText(doc, "refresh_token", &t.refreshToken));
  ZV_TRY_STATUS(ReadText(doc, "scope", &t.scope));
  // When expires_in is missing it stays 0, and the `expiresIn < 1` test in TokenRequest turns that
  // into an error.
  ZV_TRY_STATUS(ReadInteger(doc, "expires_in", &t.expiresIn));
  return t;
}

Result<accessClaims> DecodeClaims(const json::Value& doc) {
  if (!doc.is_object()) return Error::New("not an object");
  accessClaims c;
  ZV_TRY_STATUS(ReadText(doc, "iss", &c.iss));
  ZV_TRY_STATUS(ReadText(doc, "sub", &c.sub));
  ZV_TRY_STATUS(ReadInteger(doc, "exp", &c.exp));
  // A JWT may write aud as one string or as a list. Both end up in the same vector, so "x" and
  // ["x"] each give one entry, and audList keeps which form was used.
  if (const json::Value* a = doc.Get("aud"); a != nullptr && !a->is_null()) {
    if (a->is_string()) {
      c.aud.push_back(a->as_string());
    } else if (a->is_array()) {
      c.audList = true;
      for (const json::Value& e : a->as_array()) {
        if (!e.is_string()) return Error::New("aud holds a non-string");
        c.aud.push_back(e.as_string());
      }
    } else {
      return Error::New("aud is neither a string nor a list");
    }
  }
  return c;
}

// Builds, for example, "the <account host> authorization server answered 400 invalid_grant: token
// expired"; an empty code or description is left out together with its separator.
std::string OauthErrorText(const oauthError& e) {
  std::string text = fmt::format("the {} authorization server answered {}", AccountHost(), e.status);
  if (!e.error.empty()) text += " " + e.error;
  if (!e.description.empty()) text += ": " + e.description;
  return text;
}

// Turns a non-200 answer into a typed error. The body is read on a best-effort basis: if it is not
// a JSON object, only the status is reported. The oauthError travels inside the error so that
// GrantRefused can judge the code instead of matching the message text.
Error Refusal(int status, std::string_view body) {
  oauthError e;
  e.status = status;
  if (Result<json::Value> doc = json::Decode(body); doc.ok() && doc->is_object()) {
    e.error = Printable(StringMember(*doc, "error"), kCodeCap);
    e.description = Printable(StringMember(*doc, "error_description"), kTextCap);
  }
  // The text is built in its own statement because e is moved from on the next one.
  std::string text = OauthErrorText(e);
  return Error::Typed(std::move(text), std::move(e));
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  // The unsigned type matters: std::isalnum is undefined for negative values, and bytes from 0x80
  // up must format as two hex digits. "vendra-kits:read vendra-kits:write" becomes
  // "vendra-kits%3Aread+vendra-kits%3Awrite".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string DefaultIssuer() { return "https://" + AccountHost(); }
std::string RegistryResource() { return "https://" + DefaultHost() + "/api"; }
// The path is appended as is, so the issuer must come without a trailing slash, the form
// ResolveIssuer returns.
std::string ClientId(std::string_view issuer) { return std::string(issuer) + "/oauth/clients/zv-cli.json"; }

Result<std::string> ResolveIssuer(std::string_view configured) {
  std::string text(strutil::TrimSpace(configured));
  if (text.empty()) text = std::string(strutil::TrimSpace(env::Get(kIssuerVar)));
  if (text.empty()) return DefaultIssuer();
  // Keeps the text as configured, slash included, for the error messages; the checks below work on
  // the shortened copy.
  const std::string trimmed = text;
  // Only one slash goes. With two at the end, the remaining one is parsed as a path and the issuer
  // is refused.
  if (!text.empty() && text.back() == '/') text.pop_back();
  auto notOrigin = [&] {
    return Error::New(fmt::format("vendra link: the issuer {} is not an origin such as {}", strutil::Quote(trimmed),
                                  DefaultIssuer()));
  };
  Result<harnessconfig::ParsedURL> u = harnessconfig::ParseURL(text);
  // The search for "?" and "#" runs on the raw text, so a bare one with nothing after it is
  // refused too.
  if (!u.ok() || u->scheme.empty() || u->host.empty() || !u->opaque.empty() || u->has_userinfo ||
      !u->path.empty() || text.find_first_of("?#") != std::string::npos)
    return notOrigin();
  if (u->scheme != "https" && !(u->scheme == "http" && LoopbackName(u->Hostname())))
    return Error::New(fmt::format("vendra link: the issuer {} must use https (plain http only on a loopback host)",
                                  strutil::Quote(trimmed)));
  // Scheme and host alone, without a trailing slash. Discover appends a path to this value and
  // compares it byte for byte with the issuer in the metadata, and SameOrigin compares endpoints
  // with it in the same form.
  return u->scheme + "://" + u->host;
}

std::string FormEncode(formParams params) {
  // The stable sort keeps parameters of the same name in the order given. The three that Revoke
  // passes come out as client_id, token, token_type_hint.
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

std::string Base64Url(std::string_view bytes) {
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The length libsodium reports includes a terminating NUL, which the resize below removes. For
  // 32 bytes it is 44, leaving 43 characters.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(out.size() - 1);
  return out;
}

// n counts random bytes, not characters: 32 give a text of 43. A PKCE verifier must have at least
// 43 characters, so one made here needs n of 32 or more. n must also fit in an int for RAND_bytes.
std::string RandomString(size_t n) {
  std::string raw(n, '\0');
  // Without a working random source no secret can be made at all.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1) std::abort();
  return Base64Url(raw);
}

// The hash covers the verifier's encoded text, not the random bytes behind it, because the server
// hashes the text it receives. The result has 43 characters whatever the verifier's length.
std::string ChallengeS256(std::string_view verifier) {
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return Base64Url(std::string_view(reinterpret_cast<const char*>(sum), sizeof sum));
}

bool ValidToken(std::string_view token) {
  return !token.empty() && token.size() <= 4096 && std::all_of(token.begin(), token.end(), [](char c) {
           const auto b = static_cast<unsigned char>(c);
           return b >= 0x21 && b <= 0x7e;
         });
}

std::string Printable(std::string_view text, size_t cap) {
  std::string out;
  for (char c : text) {
    // The cap counts bytes kept, not bytes read: with a cap of 3, "a", a line break and "bcd" give
    // "abc". Bytes outside the range are dropped without a replacement, so non-ASCII UTF-8
    // characters vanish whole.
    if (out.size() >= cap) break;
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b <= 0x7e) out += c;
  }
  return out;
}

// Path and query play no part in the comparison. An empty url returns false, which is how Discover
// catches a missing authorization or token endpoint.
bool SameOrigin(std::string_view origin, std::string_view url) {
  if (url.find('#') != std::string_view::npos) return false;
  Result<harnessconfig::ParsedURL> u = harnessconfig::ParseURL(url);
  if (!u.ok() || u->has_userinfo || u->scheme.empty() || u->host.empty() || !u->opaque.empty()) return false;
  return u->scheme + "://" + u->host == origin;
}

Status DoJson(const ctx::Context& parent, const HTTPFunc& http, httpx::Request req, json::Value* target) {
  ctx::Cancellable c = ctx::WithTimeout(parent, kOAuthRequestLimit);
  // Cancels the timeout context on every return path below. It is declared after c, so it is
  // destroyed first and its reference stays valid.
  struct End {
    ctx::Cancellable& c;
    ~End() { c.cancel(); }
  } end{c};
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kOAuthRequestLimit);
  req.max_body = kOAuthBodyCap;
  Result<httpx::Response> resp = http(c.ctx, req);
  if (!resp.ok()) {
    // Gives the transport's own size error the same wording as the check below.
    if (errors::Is(resp.error(), httpx::ErrBodyTooLarge()))
      return Error::New("the authorization server answer is over its size cap");
    return resp.error();
  }
  // The HTTP function can be supplied through LinkConfig and may not honour max_body, so the size
  // is checked again here.
  if (static_cast<int64_t>(resp->body.size()) > kOAuthBodyCap)
    return Error::New("the authorization server answer is over its size cap");
  // Any other status takes this path, 201 and 204 included, and redirects too.
  if (resp->status != 200) return Refusal(resp->status, resp->body);
  // Revoke passes no target: the status alone decides and the body is never parsed.
  if (target == nullptr) return {};
  Result<json::Value> doc = json::Decode(resp->body);
  if (!doc.ok()) return Errorf("the authorization server answered malformed JSON: {}", doc.error());
  *target = std::move(*doc);
  return {};
}

Result<metadata> Discover(const ctx::Context& ctx, const HTTPFunc& http, const std::string& issuer) {
  httpx::Request req;
  req.url = issuer + "/.well-known/oauth-authorization-server";
  req.headers = {{"Accept", "application/json"}};
  json::Value doc;
  // The lambda gathers request and decoding failures so that both get the prefix naming the issuer
  // below.
  Result<metadata> md = [&]() -> Result<metadata> {
    ZV_TRY_STATUS(DoJson(ctx, http, req, &doc));
    Result<metadata> m = DecodeMetadata(doc);
    if (!m.ok()) return Errorf("the authorization server answered malformed JSON: {}", m.error());
    return m;
  }();
  if (!md.ok()) return Errorf("vendra link: read the authorization server metadata of {}: {}", issuer, md.error());
  // An exact match is required, so metadata describing one server is not used for another.
  if (md->issuer != issuer)
    return Error::New(fmt::format("vendra link: the authorization server metadata names issuer {}, not {}",
                                  strutil::Quote(md->issuer), strutil::Quote(issuer)));
  // Both endpoints are mandatory and must lie on the issuer's origin, which keeps token requests
  // built from this metadata from going to another host.
  for (const auto& [name, url] : {std::pair<const char*, const std::string*>{"authorization", &md->authorizationEndpoint},
                                  {"token", &md->tokenEndpoint}})
    if (!SameOrigin(issuer, *url))
      return Error::New(
          fmt::format("vendra link: the {} endpoint {} is not on {}", name, strutil::Quote(*url), issuer));
  // Revocation is optional, so a foreign endpoint is cleared instead of failing discovery. Linking
  // and refreshing still work, and Revoke later reports that there is no endpoint.
  if (!md->revocationEndpoint.empty() && !SameOrigin(issuer, md->revocationEndpoint)) md->revocationEndpoint.clear();
  const auto& methods = md->codeChallengeMethods;
  if (std::find(methods.begin(), methods.end(), "S256") == methods.end())
    return Error::New("vendra link: the authorization server does not support S256 PKCE");
  return md;
}

Result<tokenResponse> TokenRequest(const ctx::Context& ctx, const HTTPFunc& http, const std::string& endpoint,
                                   formParams params) {
  httpx::Request req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  req.body = FormEncode(std::move(params));
  json::Value doc;
  // A refusal is passed on unwrapped, so the caller can hand it to GrantRefused.
  ZV_TRY_STATUS(DoJson(ctx, http, req, &doc));
  Result<tokenResponse> t = DecodeToken(doc);
  if (!t.ok()) return Errorf("the authorization server answered malformed JSON: {}", t.error());
  // The token type is compared without regard to case, so "Bearer" passes. A missing refresh token
  // is accepted and reaches the caller as an empty string; one that is present must be well
  // formed.
  if (strutil::ToLower(t->tokenType) != "bearer" || !ValidToken(t->accessToken) ||
      (!t->refreshToken.empty() && !ValidToken(t->refreshToken)) || t->expiresIn < 1)
    return Error::New("the authorization server answered a malformed token response");
  return t;
}

Result<accessClaims> ReadClaims(std::string_view token, std::string_view issuer) {
  const std::vector<std::string> parts = strutil::Split(token, ".");
  // Header, payload and signature are expected; only the payload in the middle is read.
  if (parts.size() != 3) return Error::New("the access token is not a JWT");
  const std::string& mid = parts[1];
  // Base64url turns four characters into at most three bytes, so a buffer of the encoded size is
  // large enough.
  std::string raw(mid.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  // When given an end pointer, libsodium stops at the first foreign character and may still report
  // success. Comparing end with the end of the text is what rejects trailing garbage.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), mid.data(), mid.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != mid.data() + mid.size())
    return Error::New("the access token payload is not base64url");
  // Without this the unused zero bytes of the buffer would be passed to the JSON decoder.
  raw.resize(len);
  Result<json::Value> doc = json::Decode(raw);
  if (!doc.ok()) return Error::New("the access token payload is not JSON");
  Result<accessClaims> c = DecodeClaims(*doc);
  if (!c.ok()) return Error::New("the access token payload is not JSON");
  if (c->iss != issuer)
    return Error::New(fmt::format("the access token was issued by {}, not {}", strutil::Quote(c->iss),
                                  strutil::Quote(issuer)));
  // A list is fine if it holds exactly the registry; a token that also names a second audience is
  // refused. exp is not judged here and is handed to the caller as read, 0 when absent.
  if (c->aud.size() != 1 || c->aud.front() != RegistryResource())
    return Error::New(fmt::format("the access token is not for {}", RegistryResource()));
  if (c->sub.empty() || c->sub.size() > 256) return Error::New("the access token names no account");
  return c;
}

// Separates a lost grant from a passing failure. Network errors, malformed answers and refusals
// with another code, such as invalid_request, give false. The HTTP status is not consulted, only
// the code.
bool GrantRefused(const Error& err) {
  const oauthError* e = errors::As<oauthError>(err);
  return e != nullptr &&
         (e->error == "invalid_grant" || e->error == "invalid_client" || e->error == "unauthorized_client");
}

Status Revoke(const ctx::Context& ctx, const HTTPFunc& http, const metadata& md, const std::string& clientId,
              const std::string& refreshToken) {
  if (md.revocationEndpoint.empty()) return Error::New("the authorization server names no revocation endpoint");
  httpx::Request req;
  req.method = "POST";
  req.url = md.revocationEndpoint;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // The client is identified by client_id alone; no client secret is sent.
  req.body = FormEncode({{"token", refreshToken}, {"token_type_hint", "refresh_token"}, {"client_id", clientId}});
  return DoJson(ctx, http, req, nullptr);
}

std::string PageBody(std::string_view text) {
  std::string escaped;
  // One pass over the source characters, so the ampersands of inserted entities are not escaped
  // again: "<" becomes "&lt;", not "&amp;lt;".
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '\'': escaped += "&#39;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&#34;"; break;
      default: escaped += c;
    }
  }
  return "<!doctype html><meta charset=utf-8><title>Zolvane</title><p "
         "style=\"font:16px system-ui;margin:3em auto;max-width:32em\">" +
         escaped + "</p>";
}

}  // namespace zv::vendrasource
