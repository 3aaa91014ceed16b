// The account service client and the API-key sign-in.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/auth/session.h"
#include "secrets/auth/store.h"

namespace zv::auth {

inline constexpr std::string_view kAPIKeyPath = "/api/zolvane/auth/api-key";
inline constexpr std::string_view kOTPStartPath = "/api/zolvane/auth/otp/start";
inline constexpr std::string_view kOTPVerifyPath = "/api/zolvane/auth/otp/verify";
inline constexpr std::string_view kRevokeSessionPath = "/api/zolvane/auth/sessions/current/revoke";

// A refusal of the account service: its status and, when the answer said
// so, its code and message.
struct HTTPError {
  int StatusCode = 0;
  std::string Code;
  std::string Message;
};

struct Client {
  std::string BaseURL;
  std::chrono::milliseconds Timeout{15000};

  // Exchanges an API key for a session.
  Result<LoginResponse> LoginAPIKey(const ctx::Context& ctx, std::string_view api_key) const;
  // Asks the service to mail a one-time code to email; the answer's body is
  // not read.
  Error StartOTP(const ctx::Context& ctx, std::string_view email) const;
  // Exchanges the mailed code for a session.
  Result<LoginResponse> VerifyOTP(const ctx::Context& ctx, std::string_view email,
                                  std::string_view code) const;
  std::string RegistryBaseURL() const { return BaseURL; }
  // Ends the session at the registry, with its token as bearer.
  Error RevokeSession(const ctx::Context& ctx, const Session& s) const;

  // Posts body as JSON and decodes the JSON reply; a non-success status is
  // an HTTPError. Formerly `postJSON`.
  Result<json::Value> PostJSON(const ctx::Context& ctx, std::string_view path,
                               const json::Value& body, std::string_view bearer = {}) const;
};

// A stable reason text for a sign-in failure: the reason the error carries;
// "network_unavailable" for a 5xx answer or a network failure;
// "session_expired" (had_session) or "not_logged_in" for a 401 whose code is
// absent or names a dead session; empty for a cancelled context and
// anything else.
std::string FailureReason(const Error& err, bool had_session);

// The client for url (empty: the configured or default registry), with a
// 15-second limit per request.
Client NewClient(std::string_view url);

// Signs the command line in with an API key at registry (empty: the
// default) and saves the session and the key in store.
Result<Session> LoginAPIKey(const ctx::Context& ctx, const Store& store, std::string_view api_key,
                            std::string_view registry);

// Signs the command line in by e-mail at registry (empty: the default):
// requests a one-time code for the trimmed address, calls code_sent (may be
// empty) once the code is on its way, asks prompt for the code, verifies it
// and saves the session in store. Nothing is saved on any failure.
using CodePrompt = std::function<Result<std::string>()>;
Result<Session> LoginEmail(const ctx::Context& ctx, const Store& store, std::string_view email,
                           const CodePrompt& prompt, std::string_view registry,
                           const std::function<void()>& code_sent);

}  // namespace zv::auth
