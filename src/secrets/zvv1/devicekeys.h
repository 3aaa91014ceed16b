// Device keys, X25519 key wraps of the vault key and password keys.
//
// A device holds an Ed25519 signing seed and an X25519 key-exchange
// secret; the vault key of each epoch reaches it only as a wrap: an
// ephemeral key agreement with its kx_pub, an HKDF wrap key, and the
// 32-byte vault key sealed with XChaCha20-Poly1305 under the wrap context.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/membership.h"
#include "secrets/zvv1/value.h"

namespace zv::zvv1 {

struct DeviceKeys {
  DeviceRecord Record;
  Bytes SignSeed;
  Bytes KxSecret;
};

struct X25519Wrap : Valuer {
  std::string Rcpt;
  int64_t KeyEpoch = 0;
  std::string Epk;
  std::string N;
  std::string Ct;
  Value JSONValue() const override;
};

struct ArgonParams {
  int64_t T = 0;
  int64_t M = 0;
  int64_t P = 0;
};
inline constexpr ArgonParams kArgonDefault{3, 65536, 1};
inline constexpr ArgonParams kArgonMinimum{2, 19456, 1};
inline constexpr ArgonParams kArgonMaximum{10, 1048576, 16};

// Fresh random secrets; the record is checked as a device record.
Result<DeviceKeys> CreateDeviceKeys(std::string_view account, std::string_view role, std::string_view kind);

Result<Bytes> X25519Shared(std::string_view own_secret, std::string_view peer_pub);
Result<Bytes> DeriveWrapKey(std::string_view shared, std::string_view epk, std::string_view rcpt_pub);
// The wrap's associated data object.
Value WrapAAD(std::string_view vault_id, int64_t key_epoch, std::string_view recipient);

Result<X25519Wrap> ParseX25519Wrap(const Value& v);
Result<X25519Wrap> ParseX25519WrapAs(const Value& v, std::string_view path);

// Wraps under a fresh ephemeral key and nonce.
Result<X25519Wrap> WrapToDevice(std::string_view vault_key, std::string_view vault_id, int64_t key_epoch,
                                std::string_view recipient_id, std::string_view recipient_kx_pub);
Result<Bytes> UnwrapFromDevice(const Value& wrap, std::string_view vault_id, std::string_view own_device_id,
                               std::string_view own_kx_secret);

Status ValidateArgonValues(int64_t t, int64_t m, int64_t p);
Status ValidateArgonParams(const ArgonParams& a);
bool ArgonNeedsUpgrade(const ArgonParams& a);
// Argon2id (v0x13) of the NFC form of the password, lanes = p, one thread.
Result<Bytes> DerivePasswordKEK(std::string_view password, std::string_view salt, int64_t t, int64_t m, int64_t p);

// Unicode NFC of valid UTF-8 text.
Result<std::string> NormalizeNFC(std::string_view text);

// Forms that take the caller's secrets or nonces, for reproducible test
// vectors only: production code draws them fresh so that nothing repeats.
namespace testonly {
Result<DeviceKeys> CreateDeviceKeys(std::string_view account, std::string_view role, std::string_view kind,
                                    std::string_view sign_seed, std::string_view kx_secret);
Result<X25519Wrap> WrapToDevice(std::string_view vault_key, std::string_view vault_id, int64_t key_epoch,
                                std::string_view recipient_id, std::string_view recipient_kx_pub,
                                std::string_view ephemeral_secret, std::string_view nonce);
// Argon2id with secret and associated data (the RFC 9106 vector uses both).
Result<Bytes> Argon2id(std::string_view password, std::string_view salt, std::string_view secret,
                       std::string_view ad, uint32_t t, uint32_t m, uint32_t p, size_t out_len);
}  // namespace testonly

}  // namespace zv::zvv1
