// API-key device sessions: a command line signed in with an API key can
// still sync by trading the saved key for a registry session bound to this
// device's signing key. The registry hands out a one-time challenge, the
// device signs it with its public key, and the registry answers with an
// "api_key_device" session that mints vault tokens like an e-mail sign-in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/auth/session.h"
#include "secrets/zvvhttp/errors.h"
#include "secrets/zvvhttp/meta.h"

namespace zv::zvvhttp {

inline constexpr std::string_view kDeviceSessionChallengePath =
    "/api/zolvane/auth/api-key-device-session/challenge";
inline constexpr std::string_view kDeviceSessionPath = "/api/zolvane/auth/api-key-device-session";

struct DeviceSessionChallenge {
  std::string APIKeyID;  // 1 to 64 letters, digits and "-"
  std::string Nonce;     // 1 to 128 letters, digits, "_" and "-"
};

// POSTs to url with the API key as bearer and the body when not empty.
// A blank key, or one with a byte outside 0x21 to 0x7E, is refused as
// DeviceSessionError{401, "invalid_api_key"} without sending. Status 200
// gives the answer (read up to 16 KiB); any other status its
// DeviceSessionError.
Result<std::string> PostDeviceSessionRoute(const ctx::Context& ctx, const HTTPDo& http,
                                           std::string_view url, std::string_view api_key,
                                           std::string_view body);

// The refusal's code is "errorCode", else "error", when that is a known
// device-session refusal code; "unrecognized" otherwise.
DeviceSessionError ParseDeviceSessionError(int status, std::string_view body);

Result<DeviceSessionChallenge> RequestDeviceSessionChallenge(const ctx::Context& ctx,
                                                             const HTTPDo& http,
                                                             std::string_view registry,
                                                             std::string_view api_key);

// The device's signature over {"api_key_id", "nonce", "sign_pub"} under
// "zvv1/api-key-device-session".
Result<std::string> SignDeviceSessionProof(std::string_view api_key_id, std::string_view nonce,
                                           std::string_view sign_pub, std::string_view seed);

// The session of an exchange answer: registry is the canonical origin the
// session is made for, device_id this device's key id, now its creation
// time. A session naming another device is ErrIdentityMismatch.
Result<auth::Session> ParseDeviceSession(std::string_view body, std::string_view registry,
                                         std::string_view api_key_id, std::string_view device_id,
                                         auth::Time now);

// Challenge, signed proof, exchange; a refusal of the challenge itself
// (reused, unknown or stale) is tried once more with a fresh challenge.
// Nothing is stored: the caller keeps the session (and sets its Email).
Result<auth::Session> ExchangeDeviceSession(const ctx::Context& ctx, const HTTPDo& http,
                                            std::string_view registry, std::string_view api_key,
                                            std::string_view seed, auth::Time now);

// No error when the API key may enrol a vault device: a challenge is asked
// for and thrown away.
Error CheckAPIKeyVaultScope(const ctx::Context& ctx, HTTPDo http, std::string_view registry_url,
                            std::string_view api_key);

// The error is or wraps a DeviceSessionError with code
// "vault_scope_missing": the key needs vault sync turned on.
bool IsVaultScopeMissing(const Error& err);

// Whether every byte of s is printable ASCII other than space, and s has
// min to max bytes.
bool VisibleASCII(std::string_view s, size_t min, size_t max);

// A refusal body's code: "errorCode" when present, else "error", used only
// when it is 1 to 64 lower-case letters and "_"; empty otherwise.
std::string RefusalCode(std::string_view body);

}  // namespace zv::zvvhttp
