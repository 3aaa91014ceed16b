// The outbox of item records: sealing a record under the current vault key,
// the queued row that carries it, the size check against the vault's limits,
// renewing a row's idempotency key, reading a queued record back, and the
// revision each item will have once its queued records land.
//
// A queued row holds the canonical JSON of the signed record and nothing
// else, so the push (and a re-seal after a chain move) can always read the
// record back from the row alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secretsync/cycle.h"
#include "secrets/secretsync/detect.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/items.h"
#include "secrets/zvv1/profile.h"

namespace zv::secretsync {

class Engine;
struct PullState;

// The outbox's own cap on a stored body: no record larger than this is
// queued, whatever the vault publishes.
inline constexpr int64_t kOutboxBodyCap = static_cast<int64_t>(syncstate::kOutboxBodyMax);
// Room kept free in a request for the name tag the push adds when the vault
// offers name lookups.
inline constexpr int64_t kNameTagRoom = 96;

inline constexpr std::string_view kItemKeyPrefix = "item";
inline constexpr std::string_view kDeleteKeyPrefix = "delete";

// Seals and signs the record under vault_key of key_epoch, authored by this
// device. A deletion seals the deleted payload.
Result<zvv1::SignedRecord> sealRecord(const Engine& e, int64_t key_epoch,
                                      std::string_view vault_key, const NewRecord& in);

// The queued row of a signed record, under a fresh "item." key.
Result<syncstate::OutboxRow> OutboxRowFor(const Engine& e, const zvv1::SignedRecord& rec);

// Whether the record may be sent: its envelope within envelope_max_bytes,
// and the row body within min(request_body_max_bytes, kOutboxBodyCap), less
// kNameTagRoom when the vault offers lookups.
Result<bool> RecordFits(const zvv1::SignedRecord& rec, const syncstate::OutboxRow& row,
                        const ServerLimits& limits);

// A fresh key with the same prefix: the text before the first "." ("item"
// when there is no "." or nothing before it), a "." and a fresh random id.
std::string RenewIdempotencyKey(std::string_view key);
bool IsDeletionKey(std::string_view key);

// The signed record a queued row carries; any failure is ErrCorruptState.
Result<zvv1::SignedRecord> ParseOutboxRecord(std::string_view body);

// Per item, the revision it will have after its queued records land.
Result<std::map<std::string, int64_t>> PendingNextBase(
    const std::vector<syncstate::OutboxRow>& rows);

// ---- the enqueue step: detected changes into records ----
// (EnqueueChanges itself is declared with the cycle's steps.)

// The wire profile of the revision a record builds on: the stored head's
// (its fields with origins), or a queued record's whole profile; empty for
// a deletion; none when unknown or base is 0.
Result<std::optional<zvv1::Profile>> RecordBaseProfile(const ctx::Context& ctx, syncstate::Tx& tx,
                                                       const detection& det, const PullState& ps,
                                                       const std::string& item_id, int64_t base);
// A change a settlement's records carry: only its mapping's sequence and
// MACs move.
Error ConsumeSettledChange(const ctx::Context& ctx, syncstate::Tx& tx, const LocalChange& c);
Error MarkLocalOnly(const ctx::Context& ctx, syncstate::Tx& tx, const LocalChange& c,
                    const std::string& item_id, int64_t synced_revision, std::string_view reason);
// One change sealed and queued (or marked local-only); next holds each
// item's next base and moves with every queued record.
Error EnqueueChange(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e, const detection& det,
                    const PullState& ps, const LocalChange& c, int64_t key_epoch,
                    std::map<std::string, int64_t>& next, std::string_view vault_key,
                    const ServerLimits& limits, Report& report);
// One settlement record; one that does not fit is LocalOnlyError "oversize".
Error EnqueueRecord(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e, int64_t key_epoch,
                    std::string_view vault_key, const NewRecord& r, const ServerLimits& limits);

}  // namespace zv::secretsync
