// The failures of the vault client: fixed base errors (tested by identity
// through any wrapping), the vault service's refusals (APIError), the
// helpers that read answers, and ReasonOf, which reduces any of them to the
// short reason code the sync layers choose messages and exit codes by.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::zvvhttp {

const Error& ErrInvalidConfiguration();  // "zvvhttp: invalid configuration"
const Error& ErrInvalidOrigin();         // "zvvhttp: invalid origin"
const Error& ErrInvalidRequest();        // "zvvhttp: invalid request"
const Error& ErrMalformedResponse();     // "zvvhttp: malformed server response"
const Error& ErrServerUnreachable();     // "zvvhttp: server unreachable"
const Error& ErrNotSent();               // "zvvhttp: the request was not sent"
const Error& ErrNotLoggedIn();           // "zvvhttp: not logged in; run `zv login` with your email"
const Error& ErrSyncSignInNeeded();      // sync needs an email or API-key sign-in
// "<ErrSyncSignInNeeded> (the stored sync session belongs to another
// device key)"; it matches ErrSyncSignInNeeded too.
const Error& ErrForeignDeviceSession();
const Error& ErrSessionEndedAfterEnrolment();
const Error& ErrIdentityMismatch();
const Error& ErrRecoveryNeedsEmailSignIn();
const Error& ErrNoKnownVaultOrigin();
const Error& ErrWrongVaultOrigin();  // "zvvhttp: vault server does not serve the expected origin"
const Error&
ErrUnsupportedProtocol();  // "zvvhttp: vault server does not support this client's protocol"

// Integers stored or exchanged lie in the protocol's canonical range.
inline constexpr int64_t kMaxProtocolInteger = 9007199254740991;  // 2^53 - 1

// The body caps of the answers read.
inline constexpr size_t kMaxVaultAnswerBytes = 40 << 20;
inline constexpr size_t kMaxErrorAnswerBytes = 16 << 10;
inline constexpr size_t kMaxRegistryAnswerBytes = 16 << 10;
inline constexpr size_t kMaxMetaBytes = 64 << 10;

// The vault service answered with a status outside 200 to 299.
struct APIError {
  int Status = 0;
  std::string Code = "unrecognized";  // a known vault error code, or "unrecognized"
  std::string Message;                // the envelope's, when short and printable
  std::chrono::milliseconds RetryAfter{0};
  std::map<std::string, json::Value> Extra;  // strings, exact numbers, booleans
  bool MemberRead = false;                   // the request was a member read
  bool AfterUnclearAttempt = false;          // an earlier attempt may have taken effect
};

// The APIError as an error value: "zvvhttp: vault server refused the
// request: HTTP <status> <code>".
Error APIErrorValue(APIError e);
// The APIError an error is or wraps, or nullptr.
const APIError* AsAPIError(const Error& err);

// The registry's vault token route refused: "zvvhttp: registry refused a
// vault token: HTTP <status> <code>". Its code is also the error's auth
// code, by which the sign-in layer knows a session to renew
// ("not_authenticated").
struct TokenError {
  int Status = 0;
  std::string Code = "unrecognized";  // a known token refusal code, or "unrecognized"
};
Error TokenErrorValue(TokenError e);
const TokenError* AsTokenError(const Error& err);

// The registry refused an API-key device session, or the API key was
// unusable before sending (status 401, "invalid_api_key"). Its text is
// "zvvhttp: " and the explanation for the user.
struct DeviceSessionError {
  int Status = 0;
  std::string Code = "unrecognized";  // a known device-session refusal code, or "unrecognized"

  std::string Explain() const;
  std::string Reason() const;
  // The refusal names the challenge (reused, unknown or stale): a fresh
  // one may succeed.
  bool WantsNewChallenge() const;
};
Error DeviceSessionErrorValue(DeviceSessionError e);
const DeviceSessionError* AsDeviceSessionError(const Error& err);

// A known vault error code ("internal" and the protocol's codes but
// "decrypt_failed").
bool IsKnownVaultErrorCode(std::string_view code);

struct ErrorEnvelope {
  bool accepted = false;
  std::string code, message;
  std::map<std::string, json::Value> extra;
};
// {"error": {"code": ..., "message"?: ..., other short lower-case members
// holding strings, numbers or booleans}} and nothing else.
ErrorEnvelope DecodeErrorEnvelope(std::string_view body);

using Clock = std::chrono::system_clock;

// An error answer: its status, its Retry-After header ("" when none), up
// to 16 KiB of its body and the time now.
APIError ParseAPIError(int status, std::string_view retry_after, std::string_view body,
                       Clock::time_point now);

// Seconds or an HTTP date, raised to 1 s and lowered to 300 s; false when
// the value is neither.
bool ParseRetryAfter(std::string_view value, Clock::time_point now, std::chrono::milliseconds* out);

// A request that got no answer: the context's error when it has ended,
// else "zvvhttp: server unreachable: <label>: <cause>".
Error TransportFailure(const ctx::Context& ctx, std::string_view label, const Error& cause);

// A body read with a cap: more than cap bytes is
// "zvvhttp: malformed server response: response larger than <cap> bytes".
Error CheckCapped(std::string_view body, size_t cap);

// The reason code of a vault client error ("" for none).
std::string ReasonOf(const Error& err);

}  // namespace zv::zvvhttp
