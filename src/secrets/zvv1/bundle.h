// The recovery bundle: a vault's escrow record, from which a user who lost
// every device restores the vault with the vault password or with the
// recovery key. A random bundle key seals the contents (every vault key,
// the owner's signing key, the recovery signing secret and an owner-signed
// checkpoint); the bundle key is wrapped under an Argon2id password key and
// under the recovery key's key-encryption key.
//
// With a known bundle_seq of 0 any bundle is accepted, and without a
// trusted recovery signing key the bundle's own is taken: a device that
// lost everything cannot tell a stale bundle from the latest.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "secrets/zvv1/checkpoint.h"
#include "secrets/zvv1/devicekeys.h"
#include "secrets/zvv1/envelope.h"

namespace zv::zvv1 {

inline constexpr size_t kMaxBundleEpochs = 10000;

struct BundlePasswordWrap {
  std::string Salt;
  int64_t T = 0, M = 0, P = 0;
  std::string N;
  std::string Ct;
};

struct BundleRecoveryWrap {
  std::string N;
  std::string Ct;
};

struct RecoveryBundle : Valuer {
  std::string VaultID;
  int64_t BundleSeq = 0;
  BundlePasswordWrap PW;
  BundleRecoveryWrap RK;
  Envelope Env;
  Value JSONValue() const override;
};

struct RecoveryBundleInput {
  std::string VaultID;
  int64_t BundleSeq = 0;
  std::map<int64_t, Bytes> VaultKeys;
  std::string OwnerSignPub;
  Bytes RecoverySignSecret;
  Checkpoint Checkpoint_;
  std::string Password;
  Bytes RecoveryKey;
  // All three zero: the defaults (3, 65536, 1).
  int64_t T = 0, M = 0, P = 0;
};

struct OpenedRecoveryBundle {
  int64_t BundleSeq = 0;
  std::map<int64_t, Bytes> VaultKeys;
  std::string OwnerSignPub;
  Bytes RecoverySignSecret;
  std::string RecoverySignPub;
  Checkpoint Checkpoint_;
  // Opened by password from parameters below the defaults.
  bool WeakParams = false;
};

Result<RecoveryBundle> SealRecoveryBundle(const RecoveryBundleInput& in);
Result<RecoveryBundle> ParseRecoveryBundle(const Value& v);
// Exactly one of password (non-empty) and recovery_key. known_seq: the
// highest bundle_seq seen (0 accepts any); trusted_recovery_pub: the
// recovery signing key the verified membership trusts (empty skips it).
Result<OpenedRecoveryBundle> OpenRecoveryBundle(const Value& wire, std::string_view vault_id,
                                                std::string_view password, const std::optional<Bytes>& recovery_key,
                                                int64_t known_seq, std::string_view trusted_recovery_pub);

namespace testonly {
// The random inputs of a seal, given for reproducible bundles (empty: fresh).
struct BundleRandomness {
  Bytes BundleKey, Salt, EnvNonce, PWNonce, RKNonce;
};
Result<RecoveryBundle> SealRecoveryBundle(const RecoveryBundleInput& in, const BundleRandomness& r);
}  // namespace testonly

}  // namespace zv::zvv1
