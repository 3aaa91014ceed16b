// The push: the queued item records go to the vault one request per row, in
// queue order, and what the vault answered is recorded.
//
// An accepted row is not deleted here: it stays queued until a pull finds
// its record in the change log. The push only remembers the log position
// the vault announced for it (Engine::heldApplied), so a vault that later
// withholds or replaces that entry is caught.
//
// One item's pending rows in queue order form its chain: each record builds
// on the previous one's base + 1. When a record of the chain is dropped,
// discarded or logged as a conflict branch, the later records are re-sealed
// onto new bases in the same transaction, so a chain never has a gap. Every
// rebuild renews the row's idempotency key: the vault remembers a key with
// the request it first came with.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/keystore/keystore.h"
#include "secrets/secretsync/cycle.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/items.h"

namespace zv::secretsync {

class Engine;
struct PullState;

// What one row means for the rest of the push.
enum class RowOutcome {
  sent,      // accepted; go on
  relist,    // the item's chain was rebuilt; read the pending rows again
  skipItem,  // leave this item's remaining rows for a later cycle
};

struct RowResult {
  RowOutcome outcome = RowOutcome::skipItem;  // NOLINT(readability-identifier-naming)
  Error refusal;  // a refusal the cycle reports at its end
  Error err;      // a failure that ends the push
};

// The input request riding on a row and the receipt the row produced.
struct RequestSlot {
  std::string requestID;
  std::string receipt;
};

// The base a re-sealed record of a chain gets, from its old base.
using BaseFunc = std::function<int64_t(int64_t)>;

RowResult PushRow(const ctx::Context& ctx, Engine& e, const PullState& ps, RequestSlot& slot,
                  Report& report, const ServerLimits& limits, syncstate::OutboxRow& row,
                  const zvv1::SignedRecord& rec);

// A log position at or before the replay position is the alarm "rollback".
Error CheckAppliedPosition(const ctx::Context& ctx, Engine& e, int64_t log_seq);
// The pending rows of kind "item" after the given id, in queue order.
Result<std::vector<syncstate::OutboxRow>> PendingItemRowsAfter(const ctx::Context& ctx, Engine& e,
                                                               int64_t after_id);
Result<std::optional<syncstate::OutboxRow>> FirstPendingRow(const ctx::Context& ctx,
                                                            syncstate::Tx& tx,
                                                            std::string_view item_id);
Result<bool> HasRowsAfter(const ctx::Context& ctx, syncstate::Tx& tx,
                          const syncstate::OutboxRow& row);
// Counts one failed send of row with code (also when ctx is cancelled) and
// returns err, or the failure to record it.
Error NoteAttempt(const ctx::Context& ctx, Engine& e, std::string_view code, Error err,
                  const syncstate::OutboxRow& row);

// The row of rec re-sealed under key_epoch onto base: same item, deletion
// flag and resolves, the payload it opens to, stamped now. The caller gives
// it the renewed key of the row it replaces.
Result<syncstate::OutboxRow> ResealRecord(const Engine& e, const keystore::VaultKeys& vks,
                                          int64_t key_epoch, int64_t base,
                                          std::string_view vault_key,
                                          const zvv1::SignedRecord& rec);
// Every later row of row whose base is above threshold is re-sealed under
// its own epoch onto base_of(old base).
Error ResealChained(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e,
                    const keystore::VaultKeys& vks, int64_t threshold, const BaseFunc& base_of,
                    const syncstate::OutboxRow& row);
// Closes the chain over a record taken out at base: later records above it
// move one revision down.
Error ShiftChained(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e,
                   const keystore::VaultKeys& vks, int64_t base, const syncstate::OutboxRow& row);
// Puts every later record above base onto base itself, so each meets the
// remote state the first one met.
Error RebaseChained(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e,
                    const keystore::VaultKeys& vks, int64_t base, const syncstate::OutboxRow& row);
// Makes the later records a chain first_base, first_base + 1, ...
Error ResealInOrder(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e,
                    const keystore::VaultKeys& vks, int64_t first_base,
                    const syncstate::OutboxRow& row);

// The page replay found this device's record logged as the item's head at
// revision: the mapping moves up to it, unless the local secret changed
// after the record was made (then the change is still to be sent). deletion
// says the row was a user's deletion, later_rows that the item has more
// queued rows.
Error MarkOwnApplied(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e,
                     const keystore::VaultKeys& vks, int64_t revision, bool deletion,
                     bool later_rows, const zvv1::SignedRecord& rec);

// The mapping after a deletion: entry sequence and synced revision raised to
// the floors, the zero value MAC, no local-only reason.
syncstate::LocalMapRow DeletedMarker(int64_t synced_revision_floor, int64_t entry_seq_floor,
                                     syncstate::LocalMapRow mapping);

// The idempotency renewal window for a vault that remembers keys for ttl:
// ttl less min(ttl / 2, one hour), in milliseconds.
int64_t RenewalWindowMs(std::chrono::seconds ttl);

}  // namespace zv::secretsync
