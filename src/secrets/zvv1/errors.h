// The one failure report of the vault protocol library.
//
// Every operation of zvv1 fails with a protocol Error {Code, Message}. It
// travels inside a zv::Error (as its typed payload), so it passes through
// Result<T> like any other error; CodeOf finds it again anywhere in a chain
// of causes, and the secret-sync layers branch on its code.
//
// zvv1 holds the pure functions with which the secret-sync layers build, seal,
// sign, parse and verify the documents of the end-to-end-encrypted vault.
// Every device and the vault service must produce and accept the same bytes,
// so its documents are wire formats and its error messages are fixed texts.
//
// No input or output, clock, threads or mutable state: callers pass bytes,
// keys, times and the state they witnessed. The only shared facility is the
// system random source (fresh ids, nonces, ephemeral keys, device secrets).
// The forms that take a caller's nonce, ephemeral key or seed live in
// zvv1::testonly and exist for reproducible test vectors only.
//
// One failure report, zvv1::Error{Code, Message} (codes bad_request,
// unsupported_version, invalid_signature, decrypt_failed, forbidden, rollback,
// conflict, tombstoned), carried as the typed payload of a zv::Error whose
// message is "zvv1 <code>: <message>"; CodeOf finds it through any wrapping.
// kVaultErrorCodes lists the 18 codes a vault error may carry on the wire.
//
// Its own value tree (Value, with Valuer records), canonical encoder (CJSON,
// RFC 8785 output over a narrower value set) and strict parser: the base JSON
// module's rules (duplicate keys, numbers, depth, messages) differ.
//
// Primitives: libsodium (Ed25519 signing, X25519, XChaCha20-Poly1305, SHA-2,
// randomness), OpenSSL 3 (HKDF-SHA256 through EVP_KDF), libargon2 (argon2_ctx
// with lanes = p on one thread; libsodium's Argon2id has no lanes; a static zv
// links a copy of its archive with every name prefixed zvargon2_, because
// libsodium's archive defines the same names). Ed25519 verification runs the
// strict checks first (S < L, canonical key not of small order, canonical R)
// and then the cofactorless equation: libsodium's acceptance stands, but its
// refusal never decides alone, since it also refuses an R of small order whose
// equation holds; OpenSSL judges those.
//
// The membership log (membership, replay, chain) verifies into a
// MembershipState; a log behind or forked from a witnessed position is
// rollback. Items (items: payloads, item keys, name tags, signed records),
// item state (itemstate), the change log with its signed fences (changelog),
// checkpoints and the rollback check (checkpoint), the encrypted audit log
// (audit), enrolment codes (enroll), the recovery key (recoverykey) and the
// recovery bundle (bundle) build on it. The remote-access documents: portable
// policies, local grants and item policy resolution (policy), seal keys and
// seal-key documents (sealkey), sealed operations with their drain check
// (sealedop), sealed input requests (input), secret profiles with their
// provenance check (profile), relay frames (relay) and the relay tools'
// argument and result contracts (relay_tools). bench/zvv1-membership.sh times
// a 10,000-event log against python3-cryptography verifying the same
// signatures; the zvv1 fuzz harness (scripts/fuzz.sh) fuzzes the parsers under
// the sanitizers.
//
// Its tests cross-check every known answer at run time against an independent
// computation (tests/secrets/zvv1/xcheck.py: python3-cryptography, hashlib and
// the argon2 program, which scripts/setup-deps.sh installs).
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
