/*
 * Turns failed registry and vault calls into errors that callers can match, show to a user and
 * reduce to a short reason word. Fixed failures are sentinels, while refusals are typed values
 * that keep the status and code. The parsers treat an answer as untrusted: they bound its size,
 * check its shape and keep a code only when it is a known one. ReasonOf stands at the end of the
 * path, trying the sentinels first and then the typed refusals. Nothing here changes after its
 * first use, so calls do not depend on one another.
 */
#include "secrets/zvvhttp/errors.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strutil/strutil.h"
#include "platform/httpx/httpx.h"
#include "secrets/zvv1/errors.h"

namespace zv::zvvhttp {

// These sentinels are read through functions, as in ErrInvalidRequest(), and serve both as match
// targets and as the opening text of longer errors. Rewording one also rewords the errors built on
// it.
ZV_DEFINE_SENTINEL(ErrInvalidConfiguration, "zvvhttp: invalid configuration")
ZV_DEFINE_SENTINEL(ErrInvalidOrigin, "zvvhttp: invalid origin")
ZV_DEFINE_SENTINEL(ErrInvalidRequest, "zvvhttp: invalid request")
ZV_DEFINE_SENTINEL(ErrMalformedResponse, "zvvhttp: malformed server response")
ZV_DEFINE_SENTINEL(ErrServerUnreachable, "zvvhttp: server unreachable")
ZV_DEFINE_SENTINEL(ErrNotSent, "zvvhttp: the request was not sent")
ZV_DEFINE_SENTINEL(ErrNotLoggedIn, "zvvhttp: not logged in; run `zv login` with your email")
ZV_DEFINE_SENTINEL(
    ErrSyncSignInNeeded,
    "zvvhttp: sync needs an email sign-in or an API-key sign-in (`zv login --api-key-stdin`), and "
    "this "
    "one cannot get vault tokens; run the sync command in an interactive terminal to add an email "
    "sign-in that keeps your current login, or run `zv login --email <email>`")
// Its own value, and a sync sign-in that is needed: callers that only ask
// whether a new sign-in is wanted find that too.
const Error& ErrForeignDeviceSession() {
  // Built on the first call, which lets it use the other sentinel's text without depending on the
  // order of static initialisation. Later calls return the same object.
  static const Error e = Error::SentinelWrapping(
      ErrSyncSignInNeeded().Message() + " (the stored sync session belongs to another device key)",
      {ErrSyncSignInNeeded()});
  return e;
}

ZV_DEFINE_SENTINEL(
    ErrSessionEndedAfterEnrolment,
    "zvvhttp: the registry ended this device's sync session right after creating it; "
    "check that the API "
    "key is still active and has vault sync turned on, then run the command again")
ZV_DEFINE_SENTINEL(ErrIdentityMismatch,
                   "zvvhttp: the registry returned a vault token for a different identity")
ZV_DEFINE_SENTINEL(
    ErrRecoveryNeedsEmailSignIn,
    "zvvhttp: this command uses the vault's recovery path (recovery, recovery-key rotation, or "
    "resealing "
    "the recovery bundle), which needs an email sign-in; an API-key device session cannot use it. "
    "Run "
    "this command in an interactive terminal to add an email sign-in for sync, or sign in with `zv "
    "login --email <email>`")
ZV_DEFINE_SENTINEL(
    ErrNoKnownVaultOrigin,
    "zvvhttp: this registry has no known vault origin; pass the vault origin explicitly")
ZV_DEFINE_SENTINEL(ErrWrongVaultOrigin, "zvvhttp: vault server does not serve the expected origin")
ZV_DEFINE_SENTINEL(ErrUnsupportedProtocol,
                   "zvvhttp: vault server does not support this client's protocol")

Error APIErrorValue(APIError e) {
  // The text is made before e is moved into the error, since the move may empty Code.
  std::string text =
      fmt::format("zvvhttp: vault server refused the request: HTTP {} {}", e.Status, e.Code);
  return Error::Typed(std::move(text), std::move(e));
}

const APIError* AsAPIError(const Error& err) { return errors::As<APIError>(err); }

Error TokenErrorValue(TokenError e) {
  std::string text =
      fmt::format("zvvhttp: registry refused a vault token: HTTP {} {}", e.Status, e.Code);
  // Copied out first because e is moved away in the next statement, before WithAuthCode needs the
  // code.
  std::string code = e.Code;
  return Error::Typed(std::move(text), std::move(e)).WithAuthCode(std::move(code));
}

const TokenError* AsTokenError(const Error& err) { return errors::As<TokenError>(err); }

// The fixed texts are tried first, then the groups that print their code, then the bare status. A
// new code in kDeviceSessionCodes needs a text here, or the user sees just the HTTP number.
std::string DeviceSessionError::Explain() const {
  static const std::map<std::string, std::string, std::less<>> kFixed = {
      {"not_found", "vault sync is turned off on this registry"},
      {"device_limit",
       "this account already has the most vault devices it allows; revoke one in your Zolvane "
       "account and try again"},
      {"rate_limited",
       "too many sync enrollment attempts for this API key; wait a minute and try again"},
      {"device_revoked",
       "this device's sync key was revoked in your Zolvane account; set sync up again with a new "
       "key (`zv secrets sync disable --purge`, then `zv secrets devices add`)"},
      {"internal_error", "the registry could not enroll this device for sync; try again later"},
      {"device_conflict",
       "this device's sync key is registered to another Zolvane account; sign in with that "
       "account (`zv login --email <email>`), or set sync up again with a new key (`zv secrets "
       "sync disable --purge --yes`, then `zv secrets sync enable`; local secrets stay)"},
      {"invalid_api_key",
       "the saved API key is invalid, revoked or expired; sign in again by piping a fresh key to "
       "`zv login --api-key-stdin`, or with `zv login --email <email>`"},
      {"vault_unavailable",
       "vault sync is temporarily unavailable on the registry; try again later"},
      {"vault_scope_missing",
       "this API key is not allowed to sync secrets; turn on vault sync for it on the API keys "
       "page of your Zolvane account, or sign in with `zv login --email <email>`"},
      {"api_key_device_limit",
       "this API key already has the most sync devices it allows; revoke one on the API keys "
       "page of your Zolvane account and try again"},
  };
  if (auto it = kFixed.find(Code); it != kFixed.end()) return it->second;
  // "Twice" matches the two rounds in ExchangeDeviceSession; a change to the number of rounds
  // there calls for a change to this wording.
  if (WantsNewChallenge())
    return fmt::format(
        "the registry refused the sync enrollment challenge twice ({}); check this computer's "
        "clock and try again",
        Code);
  if (Code == "invalid_request" || Code == "invalid_signature")
    return fmt::format(
        "the registry refused this device's sync enrollment request ({}); update zv and try again",
        Code);
  // The branches above cover all fifteen codes that ParseDeviceSessionError keeps (ten, three and
  // two), so from that parser only an unrecognized refusal gets here, and its status is the one
  // detail left to show.
  return fmt::format("the registry refused to enroll this device for sync (HTTP {})", Status);
}

// Decides both whether ExchangeDeviceSession tries again and which text Explain picks.
// "invalid_signature" is not among these codes, so it ends the exchange at once.
bool DeviceSessionError::WantsNewChallenge() const {
  return Code == "nonce_reused" || Code == "invalid_nonce" || Code == "stale_request";
}

// Named codes win over the status, which sorts the rest: an unrecognized code with 502 is "busy",
// "device_limit" with 403 is "token_refused", and the same code with 429 is "rate_limited".
std::string DeviceSessionError::Reason() const {
  if (Code == "not_found") return "server_disabled";
  if (Code == "rate_limited") return "rate_limited";
  if (Code == "device_revoked") return "device_removed";
  if (Code == "internal_error") return "busy";
  if (Code == "invalid_api_key") return "not_logged_in";
  if (Code == "vault_unavailable") return "busy";
  if (Status == 429) return "rate_limited";
  if (Status >= 500) return "busy";
  return "token_refused";
}

Error DeviceSessionErrorValue(DeviceSessionError e) {
  std::string text = "zvvhttp: " + e.Explain();
  return Error::Typed(std::move(text), std::move(e));
}

// Gives nullptr when err carries no such refusal; callers test for that before reading Code.
const DeviceSessionError* AsDeviceSessionError(const Error& err) {
  return errors::As<DeviceSessionError>(err);
}

bool IsKnownVaultErrorCode(std::string_view code) {
  if (code == "internal") return true;
  // Tested before the list is searched, so this code is refused from a server even if the list
  // contains it. ParseAPIError then leaves the error's code at its default.
  if (code == zvv1::kDecryptFailed) return false;
  return std::find(zvv1::kVaultErrorCodes.begin(), zvv1::kVaultErrorCodes.end(), code) !=
         zvv1::kVaultErrorCodes.end();
}

namespace {

bool ExtraMemberName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Unlike VisibleASCII this admits spaces and an empty string, as suits a message meant for people.
bool PrintableASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

}  // namespace

ErrorEnvelope DecodeErrorEnvelope(std::string_view body) {
  ErrorEnvelope out;
  auto doc = json::Decode(body);
  // The envelope must be an object with exactly one member, so a second member beside "error"
  // rejects the whole body.
  if (!doc.ok() || !doc->is_object() || doc->as_object().size() != 1) return out;
  const json::Value* e = doc->Get("error");
  if (e == nullptr || !e->is_object()) return out;
  const json::Value* code = e->Get("code");
  if (code == nullptr || !code->is_string()) return out;
  const json::Value* message = e->Get("message");
  if (message != nullptr && !message->is_string()) return out;
  std::map<std::string, json::Value> extra;
  for (const auto& [name, value] : e->as_object()) {
    if (name == "code" || name == "message") continue;
    // One bad extra member rejects the envelope, code included: {"code":"x","limit":3} is accepted
    // inside "error", but adding "list":[] is not. Extras are therefore flat values under
    // lower-case names.
    if (!ExtraMemberName(name) || !(value.is_string() || value.is_number() || value.is_bool()))
      return out;
    extra[name] = value;
  }
  // Filled in only after every member has passed, so each earlier return hands back an envelope
  // that is not accepted and has no half-read fields.
  out.accepted = true;
  out.code = code->as_string();
  // An unfit message is dropped without losing the code: with 257 bytes, or with a line break in
  // it, the envelope is still accepted and message stays empty.
  if (message != nullptr && message->as_string().size() <= 256 &&
      PrintableASCII(message->as_string()))
    out.message = message->as_string();
  out.extra = std::move(extra);
  return out;
}

// Reads a wait given as whole seconds or as an HTTP date, and holds it between 1 and 300 seconds.
// On false, out is left untouched, which ParseAPIError relies on for its own default.
bool ParseRetryAfter(std::string_view value, Clock::time_point now,
                     std::chrono::milliseconds* out) {
  using std::chrono::seconds;
  const std::string v(strutil::TrimSpace(value));
  if (v.empty()) return false;
  std::chrono::milliseconds d{0};
  if (v.find_first_not_of("0123456789") == std::string::npos) {
    // Ten digits or more go straight to the upper limit, so neither stoll nor the change to
    // milliseconds can overflow. Nine digits still fit: 999999999 is converted and then clamped to
    // 300 seconds, while "0" is raised to 1.
    d = v.size() > 9 ? seconds(300) : seconds(std::stoll(v));
  } else {
    auto at = httpx::ParseHTTPDate(v);
    if (!at) return false;
    // A date already past gives a negative span, which the clamp raises to 1 second; a date ten
    // minutes ahead is lowered to 300.
    d = std::chrono::duration_cast<std::chrono::milliseconds>(*at - now);
  }
  *out = std::clamp<std::chrono::milliseconds>(d, seconds(1), seconds(300));
  return true;
}

APIError ParseAPIError(int status, std::string_view retry_after, std::string_view body,
                       Clock::time_point now) {
  APIError e;
  e.Status = status;
  // Cutting the body bounds the work on a long answer. A JSON object that was cut no longer
  // decodes, so such an answer keeps its status and loses its code.
  ErrorEnvelope env = DecodeErrorEnvelope(body.substr(0, kMaxErrorAnswerBytes));
  if (env.accepted && IsKnownVaultErrorCode(env.code)) {
    e.Code = std::move(env.code);
    e.Message = std::move(env.message);
    e.Extra = std::move(env.extra);
  }
  // The header is parsed first and counts for any code. When it is missing or unreadable, a
  // "rate_limited" answer still gets a wait of 1 second. Code must be set before this line.
  if (!ParseRetryAfter(retry_after, now, &e.RetryAfter) && e.Code == "rate_limited")
    e.RetryAfter = std::chrono::seconds(1);
  return e;
}

Error TransportFailure(const ctx::Context& ctx, std::string_view label, const Error& cause) {
  // An ended context can surface as a transport error, so it is checked first; otherwise ReasonOf
  // would report a cancelled call as "offline".
  if (ctx.Done()) return ctx.Err();
  return Errorf("{}: {}: {}", ErrServerUnreachable(), label, cause);
}

Error CheckCapped(std::string_view body, size_t cap) {
  // A body of exactly cap bytes passes. The reader has to fetch at least one byte more than cap,
  // or a longer body would look complete.
  if (body.size() > cap)
    return Errorf("{}: response larger than {} bytes", ErrMalformedResponse(), cap);
  return {};
}

namespace {

// The code is tested before the status, so "vault_unavailable" is "busy" under any status. The
// numbers sort just the codes not named here.
std::string TokenReason(const TokenError& e) {
  if (e.Code == "device_revoked") return "device_removed";
  if (e.Code == "not_authenticated") return "not_logged_in";
  if (e.Code == "vault_unavailable") return "busy";
  if (e.Code == "not_found") return "server_disabled";
  if (e.Status == 429) return "rate_limited";
  if (e.Status >= 500) return "busy";
  return "token_refused";
}

std::string APIReason(const APIError& e) {
  if (e.Code == "internal") return "busy";
  // ParseAPIError does not set MemberRead, so its caller must set it for a forbidden answer to
  // count as a removed device. Without it the reason stays empty.
  if (e.Code == "forbidden") return e.MemberRead ? "device_removed" : "";
  if (e.Code == "rate_limited") return "rate_limited";
  if (e.Code == "unauthorized") return e.Status == 503 ? "busy" : "token_refused";
  // An answer without a known code is judged by status: 502 is "busy", while 404 suggests that the
  // other side speaks a different protocol.
  if (e.Code == "unrecognized") return e.Status >= 500 ? "busy" : "protocol_unsupported";
  if (e.Code == "sync_disabled") return "server_disabled";
  if (e.Code == "quota_exceeded") return "quota";
  if (e.Code == "invalid_signature") return e.Status == 401 ? "token_refused" : "";
  if (e.Code == "unsupported_version") return "protocol_unsupported";
  return "";
}

}  // namespace

std::string ReasonOf(const Error& err) {
  if (!err) return "";
  struct Row {
    const Error& (*is)();
    const char* reason;
  };
  // Rows hold functions instead of errors so that the table can be constexpr while the sentinels
  // are fetched during the lookup. The first match wins: an error that wraps another listed
  // sentinel must come before it if the two are to have different reasons. ErrForeignDeviceSession
  // wraps ErrSyncSignInNeeded, and both give "session_without_sid".
  static constexpr Row kRows[] = {
      {&ErrNotLoggedIn, "not_logged_in"},
      {&ErrSessionEndedAfterEnrolment, "not_logged_in"},
      {&ErrRecoveryNeedsEmailSignIn, "recovery_needs_email_sign_in"},
      {&ErrSyncSignInNeeded, "session_without_sid"},
      {&ErrForeignDeviceSession, "session_without_sid"},
      {&ErrIdentityMismatch, "token_refused"},
      {&ErrServerUnreachable, "offline"},
      {&ErrMalformedResponse, "protocol_unsupported"},
      {&ErrUnsupportedProtocol, "protocol_unsupported"},
  };
  for (const Row& r : kRows)
    if (errors::Is(err, r.is())) return r.reason;
  // Typed refusals come after the sentinels, so an error that matches both gets the sentinel's
  // reason.
  if (const TokenError* te = AsTokenError(err)) return TokenReason(*te);
  if (const DeviceSessionError* de = AsDeviceSessionError(err)) return de->Reason();
  if (const APIError* api = AsAPIError(err)) return APIReason(*api);
  // Errors outside the table and the three types, such as a plain ErrInvalidRequest, end here.
  // Empty therefore means either no error or no reason word, and callers must test err itself to
  // tell them apart.
  return "";
}

}  // namespace zv::zvvhttp
