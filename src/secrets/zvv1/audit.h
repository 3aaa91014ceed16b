// The encrypted audit log: an append-only chain of entries sealed under
// the epoch's audit key, each bound by its associated data to its position
// and the hash of the entry before it, and signed audit checkpoints.
//
// Entries are encrypted but not signed: any holder of the epoch's audit
// key can append one; the chain and the checkpoints stop reordering and
// truncation, not authorship.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/membership.h"

namespace zv::zvv1 {

struct AuditHead {
  int64_t Seq = 0;
  std::string Head;
};

struct AuditEntry {
  Envelope Env;
  int64_t Seq = 0;
  std::string Hash;
};

struct AuditCheckpoint : Valuer {
  std::string VaultID;
  int64_t Seq = 0;
  std::string Head;
  std::string Author;
  int64_t TS = 0;
  std::string Sig;
  Value JSONValue() const override;
};

Result<Bytes> DeriveAuditKey(std::string_view vault_key, std::string_view vault_id, int64_t key_epoch);
Result<std::string> AuditEntryHash(const Envelope& env);
// The associated data of the entry at seq after the entry hashed prev.
Value AuditAAD(std::string_view vault_id, int64_t key_epoch, int64_t seq, std::string_view prev);
// Seals under a fresh nonce; head is none for an empty chain.
Result<AuditEntry> AppendAuditEntry(std::string_view vault_key, std::string_view vault_id, int64_t key_epoch,
                                    const std::optional<AuditHead>& head, const Value& event);
// Opens entry seq of a chain under the key of the epoch its kid names.
Result<Value> OpenAuditEntry(std::string_view vault_key, std::string_view vault_id, const Value& envelope, int64_t seq,
                             std::string_view prev);

Result<AuditCheckpoint> SignAuditCheckpoint(std::string_view seed, const AuditCheckpoint& c);
Result<AuditCheckpoint> ParseAuditCheckpoint(const Value& v);
Result<AuditCheckpoint> VerifyAuditCheckpoint(const Value& v, const MembershipState& state);

namespace testonly {
Result<AuditEntry> AppendAuditEntry(std::string_view vault_key, std::string_view vault_id, int64_t key_epoch,
                                    const std::optional<AuditHead>& head, const Value& event, std::string_view nonce);
}  // namespace testonly

}  // namespace zv::zvv1
