// Authenticated envelopes and key derivation.
//
// All secret content is sealed with XChaCha20-Poly1305 under associated
// data that is the canonical JSON of a context object; opening under any
// other context fails with decrypt_failed and yields no plaintext. Derived
// keys are HKDF-SHA256 under the library's fixed labels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/value.h"

namespace zv::zvv1 {

inline constexpr size_t kMaxPlaintext = 65536;
inline constexpr size_t kTagBytes = 16;

// Key-derivation labels (those ending in a line feed hold it as last byte).
inline constexpr std::string_view kLabelItemKey = "zvv1/item-key\n";
inline constexpr std::string_view kLabelAuditKey = "zvv1/audit-key\n";
inline constexpr std::string_view kLabelSealKey = "zvv1/seal-key\n";
inline constexpr std::string_view kLabelNameIndex = "zvv1/name-index\n";
inline constexpr std::string_view kLabelNameTag = "zvv1/name-tag\n";
inline constexpr std::string_view kLabelWrap = "zvv1/wrap/x25519";
inline constexpr std::string_view kLabelSeal = "zvv1/seal";
inline constexpr std::string_view kLabelInputSeal = "zvv1/input-seal";
inline constexpr std::string_view kLabelRecoveryKEK = "zvv1/recovery-kek";

// The wire form of one ciphertext.
struct Envelope : Valuer {
  std::string Kid;
  std::string N;
  std::string Ct;
  Value JSONValue() const override;
};

Result<Bytes> XC20PSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                        const Value& associated);
Result<Bytes> XC20POpen(std::string_view key, std::string_view nonce, std::string_view ciphertext,
                        const Value& associated);

// Seals under a fresh random nonce.
Result<Envelope> SealEnvelope(std::string_view key, std::string_view plaintext, const Value& associated,
                              std::string_view kid);
// Test-only: seals under the caller's nonce (reproducible vectors). A
// production caller never passes a nonce, so no nonce repeats under a key.
Result<Envelope> SealEnvelopeWithNonce(std::string_view key, std::string_view plaintext, const Value& associated,
                                       std::string_view kid, std::string_view nonce);

Result<Envelope> ParseEnvelope(const Value& v);
Result<Envelope> ParseEnvelopeAs(const Value& v, std::string_view path);
// Empty expected_kid accepts any kid.
Result<Bytes> OpenEnvelope(std::string_view key, const Value& envelope, const Value& associated,
                           std::string_view expected_kid);
Result<Bytes> OpenParsedEnvelope(std::string_view key, const Envelope& env, const Value& associated);

Result<std::string> EpochTag(int64_t epoch);
Result<int64_t> ParseEpochTag(std::string_view text);
// The kid pattern ^[A-Za-z0-9_-]{1,64}$.
bool ValidEnvelopeKid(std::string_view kid);

// 16 random bytes as unpadded base64url.
std::string RandomID();

Status AssertUniqueNonces(const std::vector<Envelope>& envs);

// HKDF-SHA256 to 32 bytes (16 for the name tag: HkdfN). A failure of the
// underlying library is an error value, never an exit.
Result<Bytes> Hkdf32(std::string_view ikm, std::string_view salt, std::string_view info);
Result<Bytes> HkdfN(std::string_view ikm, std::string_view salt, std::string_view info, size_t n);
Result<Bytes> DeriveEpochKey(std::string_view vault_key, std::string_view vault_id, int64_t epoch,
                             std::string_view label);
Result<Bytes> NameIndexKey(std::string_view vault_key, std::string_view vault_id, int64_t epoch);

}  // namespace zv::zvv1
