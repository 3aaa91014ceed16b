// Seal keys: an X25519 pair derived from a vault key of one key epoch, so
// that a party holding no vault key can seal a write to the vault; its
// public half is published in a seal-key document signed by a human owner
// device and trusted only after the membership log is replayed to the
// document's position.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "secrets/zvv1/membership.h"
#include "secrets/zvv1/value.h"

namespace zv::zvv1 {

struct SealKeyPair {
  std::string Secret;  // 32 bytes, an X25519 private key
  std::string Public;  // 32 bytes
};

struct SealKeyDoc : Valuer {
  std::string VaultID;
  int64_t KeyEpoch = 0;
  int64_t MembershipSeq = 0;
  std::string SealPub;  // base64url
  std::string Author;   // device id
  int64_t TS = 0;
  std::string Sig;      // empty: unsigned
  Value JSONValue() const override;
};

Result<SealKeyPair> DeriveSealKeyPair(std::string_view vault_key, std::string_view vault_id, int64_t key_epoch);
Result<SealKeyDoc> BuildSealKeyDoc(std::string_view vault_key, std::string_view vault_id, int64_t key_epoch,
                                   int64_t membership_seq, std::string_view author, int64_t ts,
                                   std::string_view seed);
Result<SealKeyDoc> ParseSealKeyDoc(const Value& v);
// vault_key (when given) must be the key of the document's epoch: the
// published key is then also shown to be the vault's own.
Result<SealKeyDoc> VerifySealKeyDoc(const Value& doc, const Array& events, std::string_view trust_anchor,
                                    const std::optional<WitnessedMembership>& witnessed,
                                    std::string_view expected_vault, const std::optional<std::string>& vault_key);

}  // namespace zv::zvv1
