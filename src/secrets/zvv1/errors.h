// The one failure report of the vault protocol library.
//
// Every operation of zvv1 fails with a protocol Error {Code, Message}. It
// travels inside a zv::Error (as its typed payload), so it passes through
// Result<T> like any other error; CodeOf finds it again anywhere in a chain
// of causes, and the secret-sync layers branch on its code.
//
// zvv1 itself holds the pure functions with which the secret-sync layers
// build, seal, sign, parse and verify the documents of the end-to-end
// encrypted vault. Every device and the vault service must produce and
// accept the same bytes, so its documents are wire formats and its error
// messages fixed texts. No input or output, clock, threads or mutable state;
// its tests cross-check every known answer against an independent program.
//
// Design: docs/design/secret-sync.md
#pragma once

#include <fmt/core.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors/error.h"
#include "base/errors/result.h"

namespace zv::zvv1 {

// The codes the library itself raises.
inline constexpr std::string_view kBadRequest = "bad_request";
inline constexpr std::string_view kUnsupportedVersion = "unsupported_version";
inline constexpr std::string_view kInvalidSignature = "invalid_signature";
inline constexpr std::string_view kDecryptFailed = "decrypt_failed";
inline constexpr std::string_view kForbidden = "forbidden";
inline constexpr std::string_view kRollback = "rollback";
inline constexpr std::string_view kConflict = "conflict";
inline constexpr std::string_view kTombstoned = "tombstoned";

inline constexpr std::array<std::string_view, 8> kLibraryCodes = {
    kBadRequest, kUnsupportedVersion, kInvalidSignature, kDecryptFailed,
    kForbidden,  kRollback,           kConflict,         kTombstoned};

// Every code a vault error may carry on the wire, the service's own
// included: the library raises only the eight above, the sync layers map
// the service's answers onto this list.
inline constexpr std::array<std::string_view, 18> kVaultErrorCodes = {
    "unauthorized",       "forbidden",        "not_found",       "conflict",
    "tombstoned",         "rekey_required",   "unsupported_version",
    "invalid_signature",  "rollback",         "rate_limited",    "quota_exceeded",
    "idempotency_mismatch", "sync_disabled",  "bad_request",     "decrypt_failed",
    "no_device_online",   "device_timeout",   "sealed_queue_full"};

struct Error {
  std::string Code;
  std::string Message;
  // "zvv1 <code>: <message>".
  std::string Text() const;
};

// A zv::Error carrying the protocol error; its message is the text form.
zv::Error NewErr(std::string_view code, std::string message);
inline zv::Error BadRequest(std::string message) { return NewErr(kBadRequest, std::move(message)); }
template <typename... Args>
zv::Error BadRequestf(fmt::format_string<Args...> f, Args&&... args) {
  return NewErr(kBadRequest, fmt::format(f, std::forward<Args>(args)...));
}

// The protocol error in err's chain of causes, or nullptr.
const Error* AsProtocolError(const zv::Error& err);
// Its code; empty when the chain holds no protocol error.
std::string CodeOf(const zv::Error& err);
// Its message; empty when the chain holds no protocol error.
std::string MessageOf(const zv::Error& err);

}  // namespace zv::zvv1
