#include "secrets/zvvhttp/tokensource.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/sign.h"
#include "secrets/zvvhttp/devicesession.h"
#include "secrets/zvvhttp/origin.h"

namespace zv::zvvhttp {

namespace {

constexpr std::string_view kCtxTokenRequest = "zvv1/vault-token-request";
constexpr auto kTokenMargin = std::chrono::seconds(30);
constexpr size_t kMaxTokenBytes = 8192;
constexpr int64_t kMaxTokenLifetime = 3600;

constexpr std::array<std::string_view, 11> kTokenRefusalCodes = {
    "not_authenticated", "invalid_request", "invalid_scope",    "stale_request",
    "invalid_signature", "device_revoked",  "device_limit",     "device_conflict",
    "device_mismatch",   "not_found",       "vault_unavailable"};

// A JSON number's literal text as a base-10 integer within [min, max].
bool IntegerIn(const json::Value* v, int64_t min, int64_t max, int64_t* out) {
  if (v == nullptr || !v->is_number()) return false;
  const std::string& text = v->number_text();
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out, 10);
  return ec == std::errc() && ptr == end && *out >= min && *out <= max;
}

// A member that is absent or null reads as empty; one of another type
// fails the whole reading.
bool OptionalString(const json::Value& obj, std::string_view key, std::string* out) {
  const json::Value* v = obj.Get(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = v->as_string();
  return true;
}

std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && strutil::IsSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !strutil::IsSpace(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

struct TokenClaims {
  std::string iss, sub, sid, did, scope;
  std::vector<std::string> aud;  // a single string is one element
  bool aud_is_string = false;
  json::Value exp;  // null when absent
};

Result<TokenClaims> DecodeTokenClaims(std::string_view token) {
  const Error format = Errorf("{}: vault token format", ErrMalformedResponse());
  if (!VisibleASCII(token, 1, kMaxTokenBytes)) return format;
  const size_t a = token.find('.');
  const size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos || a == 0 ||
      b + 1 == token.size())
    return format;
  auto payload = zvv1::B64Decode(token.substr(a + 1, b - a - 1));
  if (!payload.ok()) return format;
  const Error claims_err = Errorf("{}: vault token claims", ErrMalformedResponse());
  TokenClaims c;
  auto doc = json::Decode(*payload);
  if (!doc.ok() || !doc->is_object()) return claims_err;
  const json::Value& d = *doc;
  if (!OptionalString(d, "iss", &c.iss) || !OptionalString(d, "sub", &c.sub) ||
      !OptionalString(d, "sid", &c.sid) || !OptionalString(d, "did", &c.did) ||
      !OptionalString(d, "scope", &c.scope))
    return claims_err;
  if (const json::Value* aud = d.Get("aud"); aud != nullptr && !aud->is_null()) {
    if (aud->is_string()) {
      c.aud = {aud->as_string()};
      c.aud_is_string = true;
    } else if (aud->is_array()) {
      for (const json::Value& v : aud->as_array()) {
        if (!v.is_string()) return claims_err;
        c.aud.push_back(v.as_string());
      }
    } else {
      return claims_err;
    }
  }
  if (const json::Value* exp = d.Get("exp"); exp != nullptr) c.exp = *exp;
  if (!c.exp.is_null() && !c.exp.is_number()) return claims_err;
  return c;
}

bool StoreMissing(const Error& err) { return fsutil::IsNotExist(err); }

}  // namespace

Error MintSlot::Acquire(const ctx::Context& ctx) {
  std::unique_lock<std::mutex> l(mu_);
  // The context has no wake-up of its own here, so a waiter looks at it
  // every few milliseconds.
  while (held_) {
    if (ctx.Done()) return ctx.Err();
    cv_.wait_for(l, std::chrono::milliseconds(20));
  }
  if (ctx.Done()) return ctx.Err();
  held_ = true;
  return {};
}

void MintSlot::Release() {
  {
    std::lock_guard<std::mutex> l(mu_);
    held_ = false;
  }
  cv_.notify_one();
}

TokenError ParseTokenError(int status, std::string_view body) {
  TokenError e;
  e.Status = status;
  const std::string code = RefusalCode(body);
  if (std::find(kTokenRefusalCodes.begin(), kTokenRefusalCodes.end(), code) !=
      kTokenRefusalCodes.end())
    e.Code = code;
  return e;
}

Error CheckSession(std::string_view registry, const auth::Session& s) {
  if (s.Token.empty() || strutil::TrimSpace(s.RegistryURL).empty()) return ErrNotLoggedIn();
  if (auth::CheckSessionRegistry(registry, s)) return ErrNotLoggedIn();
  if ((s.AuthMethod == "email_otp" || s.AuthMethod == "api_key_device") && !s.SessionID.empty())
    return {};
  return ErrSyncSignInNeeded();
}

LoadedSession LoadSession(const auth::Store& sessions, std::string_view registry) {
  LoadedSession out;
  auto cli = sessions.LoadCLI();
  if (!cli.ok()) {
    out.Err = StoreMissing(cli.error()) ? ErrNotLoggedIn()
                                        : Errorf("zvvhttp: read the CLI session: {}", cli.error());
    return out;
  }
  Error r = CheckSession(registry, *cli);
  // A device session belongs in the sync slot; one found in the command
  // line's slot does not mint.
  if (!r && cli->AuthMethod == "api_key_device") r = ErrSyncSignInNeeded();
  if (errors::Is(r, ErrSyncSignInNeeded())) {
    auto sync = sessions.LoadVault();
    if (!sync.ok()) {
      if (StoreMissing(sync.error())) {
        out.Err = r;
        return out;
      }
      out.Err = Errorf("zvvhttp: read the sync sign-in: {}", sync.error());
      return out;
    }
    if (auth::SameAccount(*cli, *sync) && !CheckSession(registry, *sync)) {
      out.FromSync = true;
      out.Session = std::move(sync).value();
      return out;
    }
    out.Err = r;
    return out;
  }
  out.Session = std::move(cli).value();
  out.Err = r;
  return out;
}

Result<APIKeySignIn> LoadAPIKeySignIn(const auth::Store& sessions, std::string_view registry) {
  auto cli = sessions.LoadCLI();
  if (!cli.ok()) {
    if (StoreMissing(cli.error())) return ErrNotLoggedIn();
    return Errorf("zvvhttp: read the CLI session: {}", cli.error());
  }
  if (cli->Token.empty() || strutil::TrimSpace(cli->RegistryURL).empty() ||
      auth::CheckSessionRegistry(registry, *cli))
    return ErrNotLoggedIn();
  if (cli->AuthMethod == "api_key" && !strutil::TrimSpace(cli->Email).empty()) {
    auto key = sessions.LoadAPIKey();
    if (key.ok()) return APIKeySignIn{*key, *cli};
    if (!StoreMissing(key.error()))
      return Errorf("zvvhttp: read the saved API key: {}", key.error());
  }
  return ErrSyncSignInNeeded();
}

bool CanEnrollWithAPIKey(const auth::Store& sessions, std::string_view registry) {
  return LoadAPIKeySignIn(sessions, registry).ok();
}

Result<std::string> SavedAPIKey(const auth::Store& sessions, std::string_view registry) {
  ZV_ASSIGN_OR_RETURN(APIKeySignIn in, LoadAPIKeySignIn(sessions, registry));
  return in.Key;
}

Result<std::shared_ptr<WebTokenSource>> WebTokenSource::New(
    std::string_view registry_url, std::string_view audience, std::string_view seed,
    auth::Store sessions, std::shared_ptr<auth::Renewer> renewer, HTTPDo http,
    std::function<Clock::time_point()> now) {
  auto registry = ParseOrigin(registry_url);
  if (!registry.ok()) return Errorf("zvvhttp: registry URL: {}", registry.error());
  auto aud = ParseOrigin(audience);
  if (!aud.ok()) return Errorf("zvvhttp: token audience: {}", aud.error());
  if (sessions.Path.empty() || !renewer)
    return Errorf("{}: session store and renewer are required", ErrInvalidConfiguration());
  const std::string renewer_url = renewer->RegistryBaseURL();
  if (strutil::TrimSpace(renewer_url).empty())
    return Errorf("{}: the session renewer must name its registry", ErrInvalidConfiguration());
  auto renewer_origin = ParseOrigin(renewer_url);
  if (!renewer_origin.ok() || *renewer_origin != *registry)
    return Errorf("{}: the session renewer targets another registry", ErrInvalidConfiguration());
  ZV_ASSIGN_OR_RETURN(DeviceIdentity id, DeviceIdentityOf(seed));

  std::shared_ptr<WebTokenSource> s(new WebTokenSource());
  s->registry_ = *registry;
  s->audience_ = *aud;
  s->seed_ = std::string(seed);
  s->sign_pub_ = id.SignPub;
  s->device_id_ = id.DeviceID;
  s->sessions_ = std::move(sessions);
  s->renewer_ = std::move(renewer);
  s->http_ = HTTPClientFor(std::move(http));
  s->now_ = now ? std::move(now) : [] { return Clock::now(); };
  return s;
}

WebTokenSource::~WebTokenSource() { sodium_memzero(seed_.data(), seed_.size()); }

void WebTokenSource::Invalidate(std::string_view, std::string_view token) {
  std::lock_guard<std::mutex> l(mu_);
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->second.value == token)
      it = cache_.erase(it);
    else
      ++it;
  }
}

std::optional<std::string> WebTokenSource::Cached(std::string_view scope) {
  std::lock_guard<std::mutex> l(mu_);
  const Clock::time_point deadline = now_() + kTokenMargin;
  // A write token serves reads as well.
  std::vector<std::string_view> look = {scope};
  if (scope == kScopeRead) look.push_back(kScopeWrite);
  for (std::string_view s : look) {
    auto it = cache_.find(s);
    if (it != cache_.end() && it->second.expiresAt > deadline) return it->second.value;
  }
  return std::nullopt;
}

Result<std::string> WebTokenSource::Token(const ctx::Context& ctx, std::string_view scope) {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> claims, Claims(scope));
  if (auto hit = Cached(scope)) return *hit;
  if (Error e = slot_.Acquire(ctx)) return e;
  struct Release {
    MintSlot& s;
    ~Release() { s.Release(); }
  } release{slot_};
  // Another task may have minted while this one waited for the slot.
  if (auto hit = Cached(scope)) return *hit;
  ZV_ASSIGN_OR_RETURN(MintedToken m, Mint(ctx, claims));
  std::lock_guard<std::mutex> l(mu_);
  if (!account_.empty() && account_ != m.Account) return ErrIdentityMismatch();
  account_ = m.Account;
  cache_[std::string(scope)] = CachedToken{m.Token, m.ExpiresAt};
  return m.Token;
}

Result<std::string> WebTokenSource::Account(const ctx::Context& ctx) {
  ZV_TRY_STATUS(Token(ctx, kScopeRead).error());
  std::lock_guard<std::mutex> l(mu_);
  return account_;
}

Result<MintedToken> WebTokenSource::Mint(const ctx::Context& ctx,
                                         const std::vector<std::string>& claims) {
  Error last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    SignIn in = SignInFor(ctx, true);
    if (in.err) return ClassifyRenewalFailure(ctx, in.err);
    MintedToken kept;
    auto step = [&]() -> Error {
      SignIn again = SignInFor(ctx, false);
      if (again.err) return again.err;
      auto m = RequestToken(ctx, claims, again.session);
      if (!m.ok()) return m.error();
      kept = std::move(m).value();
      return {};
    };
    last = in.sync ? auth::WithVaultReauth(ctx, *renewer_, sessions_, step)
                   : auth::WithReauthSlot(ctx, *renewer_, sessions_, auth::Slot::kCLI, step);
    if (!last) return kept;
    // The sign-in layer dropped a dead device session: the next sign-in
    // enrols a new one, unless this one was made just now.
    if (in.session.AuthMethod != "api_key_device" ||
        !errors::Is(last, auth::ErrSyncSignInExpired()))
      break;
    if (in.enrolled) return ErrSessionEndedAfterEnrolment();
  }
  return ClassifyRenewalFailure(ctx, last);
}

WebTokenSource::SignIn WebTokenSource::SignInFor(const ctx::Context& ctx, bool allow_enroll) {
  LoadedSession loaded = LoadSession(sessions_, registry_);
  SignIn in{loaded.FromSync, false, std::move(loaded.Session), loaded.Err};
  if (!in.err && in.session.AuthMethod == "api_key_device" && in.session.DeviceID != device_id_)
    in.err = ErrForeignDeviceSession();
  if (allow_enroll && errors::Is(in.err, ErrSyncSignInNeeded())) {
    auto enrolled = Enroll(ctx);
    if (!enrolled.ok()) return SignIn{false, false, {}, enrolled.error()};
    return SignIn{true, true, std::move(enrolled).value(), {}};
  }
  return in;
}

Result<auth::Session> WebTokenSource::ExchangeSession(const ctx::Context& ctx,
                                                      const APIKeySignIn& key) const {
  ZV_ASSIGN_OR_RETURN(auth::Session s,
                      ExchangeDeviceSession(ctx, http_, registry_, key.Key, seed_, now_()));
  s.Email = key.CLI.Email;
  return s;
}

Result<auth::Session> WebTokenSource::Enroll(const ctx::Context& ctx) {
  ZV_ASSIGN_OR_RETURN(APIKeySignIn key, LoadAPIKeySignIn(sessions_, registry_));
  // A sync session of another device key is revoked once this device's
  // own has replaced it.
  std::optional<auth::Session> replaced;
  if (auto old = sessions_.LoadVault(); old.ok() && old->AuthMethod == "api_key_device" &&
                                        old->DeviceID != device_id_ &&
                                        !auth::CheckSessionRegistry(registry_, *old))
    replaced = std::move(old).value();
  ZV_ASSIGN_OR_RETURN(auth::Session s, ExchangeSession(ctx, key));
  Error saved = sessions_.SaveVaultDeviceSession(key.Key, s);
  if (!saved) {
    if (auto* revoker = dynamic_cast<auth::SessionRevoker*>(renewer_.get());
        revoker != nullptr && replaced)
      revoker->RevokeSession(ctx, *replaced);
    return s;
  }
  if (errors::Is(saved, auth::ErrAPIKeySignInChanged()) ||
      errors::Is(saved, auth::ErrSyncSignInAccount()))
    return Errorf("{} ({})", ErrNotLoggedIn(), saved);
  return Errorf("zvvhttp: keep the sync session: {}", saved);
}

Result<MintedToken> WebTokenSource::RequestToken(const ctx::Context& ctx,
                                                 const std::vector<std::string>& claims,
                                                 const auth::Session& session) const {
  const int64_t ts =
      std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
  zvv1::Array scope;
  for (const std::string& c : claims) scope.emplace_back(c);
  // The audience and the session id are signed but not sent: the registry
  // knows both, and a token request made for another vault or sign-in
  // does not verify.
  const zvv1::Value signed_doc = zvv1::Object{{"aud", audience_},
                                              {"scope", scope},
                                              {"sid", session.SessionID},
                                              {"sign_pub", sign_pub_},
                                              {"ts", ts}};
  auto sig = zvv1::SignDetached(kCtxTokenRequest, signed_doc, seed_);
  if (!sig.ok()) return Errorf("{}: cannot sign the token request", ErrInvalidRequest());
  auto body = zvv1::CJSON(
      zvv1::Object{{"scope", scope}, {"sig", *sig}, {"sign_pub", sign_pub_}, {"ts", ts}});
  if (!body.ok()) return Errorf("{}: cannot encode the token request", ErrInvalidRequest());

  httpx::Request req;
  req.method = "POST";
  req.url = registry_ + std::string(kVaultTokenPath);
  req.headers = {{"Authorization", "Bearer " + session.Token},
                 {"Content-Type", "application/json"},
                 {"Accept", "application/json"}};
  req.body = std::move(body).value();
  req.max_body = static_cast<int64_t>(kMaxRegistryAnswerBytes) + 1;
  req.truncate_body = true;
  auto resp = http_(ctx, req);
  if (!resp.ok()) return TransportFailure(ctx, "vault token request", resp.error());
  if (resp->status != 200)
    return TokenErrorValue(ParseTokenError(
        resp->status, std::string_view(resp->body).substr(0, kMaxRegistryAnswerBytes)));
  if (Error e = CheckCapped(resp->body, kMaxRegistryAnswerBytes)) return e;
  return ParseTokenResponse(resp->body, session.SessionID, claims);
}

Result<MintedToken> WebTokenSource::ParseTokenResponse(
    std::string_view body, std::string_view session_id,
    const std::vector<std::string>& claims) const {
  const Error malformed = Errorf("{}: vault token response", ErrMalformedResponse());
  auto doc = json::Decode(body);
  if (!doc.ok() || !doc->is_object()) return malformed;
  const json::Value* access = doc->Get("access_token");
  const json::Value* type = doc->Get("token_type");
  const json::Value* expires_in = doc->Get("expires_in");
  const json::Value* did = doc->Get("did");
  if (access == nullptr || !access->is_string() || type == nullptr || !type->is_string() ||
      expires_in == nullptr || !expires_in->is_number() || did == nullptr || !did->is_string())
    return malformed;
  if (type->as_string() != "Bearer") return Errorf("{}: vault token type", ErrMalformedResponse());
  int64_t lifetime = 0;
  if (!IntegerIn(expires_in, 1, kMaxTokenLifetime, &lifetime))
    return Errorf("{}: vault token lifetime", ErrMalformedResponse());
  if (did->as_string() != device_id_) return ErrIdentityMismatch();
  ZV_ASSIGN_OR_RETURN(TokenClaims c, DecodeTokenClaims(access->as_string()));

  const bool audience_ok = c.aud.size() == 1 && c.aud[0] == audience_;
  const std::vector<std::string> granted = Words(c.scope);
  const bool scope_ok = std::all_of(claims.begin(), claims.end(), [&](const std::string& want) {
    return std::find(granted.begin(), granted.end(), want) != granted.end();
  });
  if (c.iss != registry_ || !audience_ok || c.did != device_id_ || c.sid != session_id ||
      !VisibleASCII(c.sub, 1, 256) || !scope_ok)
    return ErrIdentityMismatch();
  int64_t exp = 0;
  if (!IntegerIn(&c.exp, 1, kMaxProtocolInteger, &exp))
    return Errorf("{}: vault token expiry", ErrMalformedResponse());

  const Clock::time_point now = now_();
  const Clock::time_point exp_at = Clock::time_point(std::chrono::seconds(exp));
  const Clock::time_point expires = std::min(now + std::chrono::seconds(lifetime), exp_at);
  if (!(now + kTokenMargin < expires))
    return Errorf("{}: vault token expires too soon", ErrMalformedResponse());
  return MintedToken{access->as_string(), expires, c.sub};
}

Error WebTokenSource::ClassifyRenewalFailure(const ctx::Context& ctx, const Error& err) const {
  if (ctx.Done()) return ctx.Err();
  if (errors::Is(err, auth::ErrSyncSignInExpired()))
    return Errorf("{} (the sign-in for sync expired or was revoked)", ErrSyncSignInNeeded());
  if (!ReasonOf(err).empty()) return err;
  const std::string reason = auth::FailureReason(err, true);
  if (reason == "network_unavailable")
    return Errorf("{}: renewing the CLI session", ErrServerUnreachable());
  if (reason == "session_expired" || reason == "not_logged_in")
    return Errorf("{} (the CLI session could not be renewed)", ErrNotLoggedIn());
  return err;
}

}  // namespace zv::zvvhttp
