// The device's local state of secret sync: one SQLite database, sync.db, in
// the sync state directory.
//
// It holds what this device has verified of the vault (membership, the
// checkpoints, item heads, change-log heads) and the work still to do. Callers
// never write SQL: they run methods of Tx inside Update (a write transaction)
// or View (a read transaction) of the one Store they opened. Writes that would
// move verified state backwards or onto a fork fail with ErrRollback; corrupt
// stored data is reported, never repaired, and a schema that differs from
// ours by a byte is refused. A Store has one connection, so one process's
// transactions run one after another; between processes "BEGIN IMMEDIATE"
// orders single transactions and the cycle lock sync.lock whole sync cycles.
//
//   ZV_ASSIGN_OR_RETURN(auto st, syncstate::Open(ctx, dir));
//   Error e = st->Update(ctx, [&](syncstate::Tx& tx) { return tx.SetMetaInt(ctx, "cursor", 42); });
//
// Design: docs/design/secret-sync.md
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "platform/lockhome/lockhome.h"
#include "platform/sqlitedb/sqlitedb.h"
#include "secrets/syncstate/errors.h"
#include "secrets/zvv1/checkpoint.h"
#include "secrets/zvv1/itemstate.h"

namespace zv::syncstate {

inline constexpr int64_t kSchemaVersion = 4;

// The synced head of one item.
struct ItemRow {
  std::string ItemID;
  int64_t Revision = 0;
  bool Tombstone = false;
  // Revision of the latest tombstone, 0 when none; equals Revision while
  // Tombstone is set.
  int64_t TombstoneRevision = 0;
  std::string HeadDigest;
  int64_t HeadLogSeq = 0;
  int64_t KeyEpoch = 0;
  std::string HeadRecordJSON;
  std::string Kind = "secret";  // "secret" or "policy"
  // "", "decrypt_failed" or "kind_changed".
  std::string Quarantine;
  bool operator==(const ItemRow&) const = default;
};

// One conflict branch; ResolvedAtLogSeq is 0 while it is open.
struct ConflictRow {
  std::string ConflictID;
  std::string ItemID;
  int64_t LogSeq = 0;
  std::string RecordJSON;
  int64_t ResolvedAtLogSeq = 0;
  bool operator==(const ConflictRow&) const = default;
};

// A local store write or delete decided but not yet confirmed.
struct ApplyPendingRow {
  std::string ItemID;
  int64_t Revision = 0;
  std::string Op;  // "write" or "delete"
  // The local store's expected entry sequence for the write; -1 or more.
  int64_t ExpectEntrySeq = 0;
  bool operator==(const ApplyPendingRow&) const = default;
};

// The latest checkpoint received from another device.
struct PeerCheckpointRow {
  zvv1::Checkpoint Checkpoint;
  int64_t ReceivedAtMS = 0;
};

// One secret of the local store tied to the vault item that carries it,
// known here only by keyed MACs of its name, value and metadata.
struct LocalMapRow {
  std::string NameMAC;
  std::string ItemID;
  // The secrets store's entry sequence when the row was written; 0 or more.
  int64_t EntrySeq = 0;
  std::string ValueMAC;
  std::string MetaMAC;
  // The item revision last synced; 0 or more.
  int64_t SyncedRevision = 0;
  // Empty for a synced secret; otherwise a short code saying why it stays
  // on this device only.
  std::string LocalOnlyReason;
  bool operator==(const LocalMapRow&) const = default;
};

// One accepted membership log event as stored (the protocol's own event
// type is zvv1::MembershipEvent).
struct MembershipEvent {
  int64_t Seq = 0;
  std::string Hash;
  std::string EventJSON;
  bool operator==(const MembershipEvent&) const = default;
};

// One incarnation of a device: present from AddedSeq until RemovedSeq.
struct DeviceHistoryRow {
  std::string DeviceID;
  std::string SignPub;
  int64_t AddedSeq = 0;
  bool AddedByRecovery = false;
  int64_t RemovedSeq = 0;   // 0: not removed
  int64_t FenceLogSeq = 0;  // 0: the removal has no change-log fence
  bool operator==(const DeviceHistoryRow&) const = default;
};

// A pending enrolment of one role ("joiner" or "approver"): a JSON object
// without private key material, until its expiry.
struct PendingEnroll {
  std::string Role;
  std::string JSON;
  int64_t ExpiresAtMS = 0;
  bool operator==(const PendingEnroll&) const = default;
};

// One request this device still owes the vault service, stored in full so
// that it is sent again with the same idempotency key after a crash.
// The largest body an outbox row may hold; EnqueueOutbox refuses more.
inline constexpr size_t kOutboxBodyMax = 262144;

struct OutboxRow {
  int64_t ID = 0;      // queue position
  std::string Kind;    // "item", "audit", "recovery", "checkpoint", "membership"
  std::string ItemID;  // "item" rows only
  std::string Method;  // "PUT", "POST" or "DELETE"
  std::string Path;    // below "/v1/"
  std::string Body;    // at most 256 KiB; may be empty
  std::string IdempotencyKey;
  std::string RecordDigest;  // "item" rows only: the digest of the uploaded record
  int64_t CreatedAtMS = 0;
  int64_t Attempts = 0;
  std::string LastError;  // short code of the last failed send
  bool operator==(const OutboxRow&) const = default;
};

// The change-log head at a position; position 0 is the empty log.
struct LogHead {
  int64_t LogSeq = 0;
  std::string Head;
  bool operator==(const LogHead&) const = default;
};

// One call the vault's relay forwarded to this device, queued until the
// sync engine moves it into the vault's audit.
struct RelayAuditRow {
  int64_t Seq = 0;  // queue position
  std::string Tool;
  std::string ClientID;
  std::string Outcome;  // "started", "duplicate" or the final outcome
  int64_t TSMS = 0;
  bool operator==(const RelayAuditRow&) const = default;
  // Printable ASCII texts of 1 to 256 bytes and a time in range.
  Error Check() const;
};

// What became of one sealed remote write: "pending", then "applied" or
// "refused".
struct SealedHandledRow {
  std::string SealedID;
  int64_t TSMS = 0;  // the sealed operation's own time
  int64_t HandledAtMS = 0;
  std::string Outcome;
  std::string ItemID;  // may be empty
  int64_t StoreSeq = 0;
  bool operator==(const SealedHandledRow&) const = default;
  // Ids and times; the outcome is checked by the operation.
  Error Check() const;
};

// Which side last set each profile field of an item ("local", "import" or
// "sync"), as of a revision.
struct ProfileOriginsRow {
  std::string ItemID;
  int64_t Revision = 0;
  std::map<std::string, std::string> Origins;
  bool operator==(const ProfileOriginsRow&) const = default;
};

class Store;

// One transaction on the store's connection. Every write method first
// returns ErrReadOnly, unwrapped, inside a read transaction. None of them
// begins or ends a transaction.
class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  bool Writable() const { return writable_; }

  // ---- meta keys: a closed set of named values ----
  // Integer keys; none stored gives no value.
  Result<std::optional<int64_t>> MetaInt(const ctx::Context& ctx, std::string_view key);
  Error SetMetaInt(const ctx::Context& ctx, std::string_view key, int64_t value);
  // Text, pin-once, short-code and JSON-object keys.
  Result<std::optional<std::string>> MetaString(const ctx::Context& ctx, std::string_view key);
  Error SetMetaString(const ctx::Context& ctx, std::string_view key, std::string_view value);
  // Only the short-code keys ("last_error", "alarm") may be cleared.
  Error ClearMeta(const ctx::Context& ctx, std::string_view key);

  // ---- state digests ----
  Error PutStateDigest(const ctx::Context& ctx, int64_t log_seq, std::string_view digest);
  Result<std::optional<std::string>> StateDigestAt(const ctx::Context& ctx, int64_t log_seq);
  // The protocol's state digest over the stored item heads.
  Result<std::string> ComputeStateDigest(const ctx::Context& ctx);
  // Deletes the digests below the lowest checkpoint position of this device
  // and the named peers; returns how many.
  Result<int64_t> PruneStateDigests(const ctx::Context& ctx, const std::vector<std::string>& peers);

  // ---- checkpoints ----
  Error SetWitnessedCheckpoint(const ctx::Context& ctx, const zvv1::Checkpoint& cp);
  Result<std::optional<zvv1::Checkpoint>> WitnessedCheckpoint(const ctx::Context& ctx);
  Error PutPeerCheckpoint(const ctx::Context& ctx, int64_t received_at_ms,
                          const zvv1::Checkpoint& cp);
  Result<std::optional<PeerCheckpointRow>> PeerCheckpoint(const ctx::Context& ctx,
                                                          std::string_view author);
  // Ordered by author.
  Result<std::vector<PeerCheckpointRow>> PeerCheckpoints(const ctx::Context& ctx);
  Error DeletePeerCheckpoint(const ctx::Context& ctx, std::string_view author);

  // ---- item heads, conflicts and pending item work ----
  Result<std::optional<ItemRow>> GetItem(const ctx::Context& ctx, std::string_view item_id);
  // In item id order.
  Result<std::vector<ItemRow>> ListItems(const ctx::Context& ctx);
  // Each stored head's item id, revision and digest, in item id order: what
  // the state digest is taken over, without reading the head records.
  Result<std::vector<zvv1::StateRow>> ItemStates(const ctx::Context& ctx);
  // Stores a head that is not behind the stored one; returns it as stored
  // (with the quarantine it carries over).
  Result<ItemRow> PutItem(const ctx::Context& ctx, const ItemRow& row);
  Error SetItemQuarantine(const ctx::Context& ctx, std::string_view item_id,
                          std::string_view reason);
  Error AddRecordDigest(const ctx::Context& ctx, std::string_view item_id, std::string_view digest);
  Result<std::vector<std::string>> RecordDigests(const ctx::Context& ctx, std::string_view item_id);
  Error AddConflict(const ctx::Context& ctx, const ConflictRow& row);
  // The conflicts of one item, or of all items for an empty id; ordered by
  // log position, then conflict id.
  Result<std::vector<ConflictRow>> Conflicts(const ctx::Context& ctx, std::string_view item_id,
                                             bool open_only);
  Error ResolveConflict(const ctx::Context& ctx, std::string_view conflict_id, int64_t log_seq);
  Error PutApplyPending(const ctx::Context& ctx, const ApplyPendingRow& row);
  // In item id order.
  Result<std::vector<ApplyPendingRow>> ApplyPending(const ctx::Context& ctx);
  Error DeleteApplyPending(const ctx::Context& ctx, std::string_view item_id);
  Error MarkNeedsRotate(const ctx::Context& ctx, std::string_view item_id, int64_t since_epoch);
  Result<std::map<std::string, int64_t>> NeedsRotate(const ctx::Context& ctx);
  Error ClearNeedsRotate(const ctx::Context& ctx, std::string_view item_id);

  // ---- the local name map ----
  // Inserts the row, or replaces the row of its name MAC. An item maps to
  // one name: a second name for a mapped item is refused.
  Error PutLocalMap(const ctx::Context& ctx, const LocalMapRow& row);
  Result<std::optional<LocalMapRow>> LocalMapByName(const ctx::Context& ctx,
                                                    std::string_view name_mac);
  Result<std::optional<LocalMapRow>> LocalMapByItem(const ctx::Context& ctx,
                                                    std::string_view item_id);
  // Every row in name MAC order.
  Result<std::vector<LocalMapRow>> LocalMap(const ctx::Context& ctx);
  Error DeleteLocalMap(const ctx::Context& ctx, std::string_view name_mac);

  // ---- membership records, device history, pending enrolment, labels ----
  // Appends the next event of the chain; the stored event at seq again (same
  // hash) is a no-op, another hash there a fork.
  Error AppendMembershipEvent(const ctx::Context& ctx, int64_t seq, std::string_view hash,
                              std::string_view event_json);
  Result<std::optional<MembershipEvent>> MembershipHead(const ctx::Context& ctx);
  // The events at or above first_seq, in seq order.
  Result<std::vector<MembershipEvent>> MembershipEvents(const ctx::Context& ctx, int64_t first_seq);
  Error PutMembershipState(const ctx::Context& ctx, std::string_view state_json);
  Result<std::optional<std::string>> MembershipState(const ctx::Context& ctx);
  Error PutDeviceAdded(const ctx::Context& ctx, const DeviceHistoryRow& row);
  // Records the removal of the device's open incarnation at removed_seq with
  // its change-log fence (0 and an empty head: no fence).
  Error MarkDeviceRemoved(const ctx::Context& ctx, std::string_view device_id, int64_t removed_seq,
                          int64_t fence_log_seq, std::string_view fence_log_head);
  Result<std::optional<std::string>> RemovalLogHead(const ctx::Context& ctx,
                                                    std::string_view device_id,
                                                    int64_t removed_seq);
  // The device's incarnations in addition order.
  Result<std::vector<DeviceHistoryRow>> DeviceHistory(const ctx::Context& ctx,
                                                      std::string_view device_id);
  // Devices with an incarnation not removed, each once, ascending.
  Result<std::vector<std::string>> CurrentDeviceIDs(const ctx::Context& ctx);
  Error PutPendingEnroll(const ctx::Context& ctx, std::string_view role, std::string_view json,
                         int64_t expires_at_ms);
  // The role's enrolment while it has not expired at now_ms.
  Result<std::optional<PendingEnroll>> PendingEnrollment(const ctx::Context& ctx,
                                                         std::string_view role, int64_t now_ms);
  // Deletes the role's enrolment and every one expired at now_ms.
  Error DeletePendingEnroll(const ctx::Context& ctx, std::string_view role, int64_t now_ms);
  // An empty label removes the device's label.
  Error SetDeviceLabel(const ctx::Context& ctx, std::string_view device_id, std::string_view label);
  Result<std::map<std::string, std::string>> DeviceLabels(const ctx::Context& ctx);

  // ---- the outbox and the change-log heads ----
  // Queues the request and returns its id; the same request under a stored
  // key returns the stored id.
  Result<int64_t> EnqueueOutbox(const ctx::Context& ctx, const OutboxRow& row);
  // Every row in queue order.
  Result<std::vector<OutboxRow>> PendingOutbox(const ctx::Context& ctx);
  // Counts a failed send with its short error code.
  Error RecordOutboxAttempt(const ctx::Context& ctx, int64_t id, std::string_view code);
  Error CompleteOutbox(const ctx::Context& ctx, int64_t id);
  // Deletes the item writes whose record the pulled change log already
  // holds; returns how many.
  Result<int64_t> CompleteLoggedOutbox(const ctx::Context& ctx);
  // Replaces the request of a queued row in place, under a new key.
  Error RebuildOutbox(const ctx::Context& ctx, int64_t id, const OutboxRow& row);
  // Records the head at the next position; a stored position accepts only
  // its own head.
  Error PutLogHead(const ctx::Context& ctx, int64_t log_seq, std::string_view head);
  Result<std::optional<std::string>> LogHeadAt(const ctx::Context& ctx, int64_t log_seq);
  // The highest stored position and its head; {0, ""} when none.
  Result<LogHead> LastLogHead(const ctx::Context& ctx);

  // ---- relay audit queue, sealed-write records, profile origins ----
  // Queues a relayed call; a full queue (256 rows) is ErrRelayAuditFull.
  Result<int64_t> InsertRelayAudit(const ctx::Context& ctx, const RelayAuditRow& row);
  // Sets the final outcome of a queued call, or queues the row again when
  // it is gone already (whatever the queue holds).
  Error FinishRelayAudit(const ctx::Context& ctx, int64_t seq, const RelayAuditRow& row);
  // Up to limit rows in seq order, leaving out the "started" rows of calls
  // that running (when given) says are still running.
  Result<std::vector<RelayAuditRow>> RelayAuditRows(const ctx::Context& ctx, int64_t limit,
                                                    const std::function<bool(int64_t)>& running);
  Error DeleteRelayAudit(const ctx::Context& ctx, const std::vector<int64_t>& seqs);
  // True when the call id was not claimed in the last 30 days.
  Result<bool> ClaimRelayCall(const ctx::Context& ctx, std::string_view call_id, int64_t now_ms);
  Result<int64_t> RelayAuditCount(const ctx::Context& ctx);
  Error MarkSealedPending(const ctx::Context& ctx, const SealedHandledRow& row);
  Error MarkSealedHandled(const ctx::Context& ctx, const SealedHandledRow& row);
  Result<std::optional<SealedHandledRow>> SealedHandled(const ctx::Context& ctx,
                                                        std::string_view sealed_id);
  // Deletes the records older than retention_ms at now_ms; returns how many.
  Result<int64_t> PruneSealedHandled(const ctx::Context& ctx, int64_t now_ms, int64_t retention_ms);
  Error PutProfileOrigins(const ctx::Context& ctx, std::string_view item_id, int64_t revision,
                          const std::map<std::string, std::string>& origins);
  Result<std::optional<ProfileOriginsRow>> ProfileOrigins(const ctx::Context& ctx,
                                                          std::string_view item_id);
  Error DeleteProfileOrigins(const ctx::Context& ctx, std::string_view item_id);

 private:
  friend class Store;
  friend struct storeAccess;
  friend struct txAccess;
  // Shared by the table operations (package code reaches them through
  // txAccess).
  // A query of at most one row of one text column; no row is no value.
  // Failures read "syncstate: read: ...".
  Result<std::optional<std::string>> SingleText(const ctx::Context& ctx, std::string_view query,
                                                const std::vector<sqlitedb::Arg>& args);
  // A statement that must change exactly one row.
  Error ExecOne(const ctx::Context& ctx, std::string_view statement,
                const std::vector<sqlitedb::Arg>& args);

  Tx(sqlitedb::DB& conn, bool writable) : conn_(conn), writable_(writable) {}

  // ErrReadOnly inside a read transaction.
  Error WriteCheck() const;
  // Runs one statement to its end.
  Error exec(const ctx::Context& ctx, std::string_view sql, const std::vector<sqlitedb::Arg>& args);
  // The outbox row whose column (id or idempotency_key) holds value.
  Result<std::optional<OutboxRow>> OutboxBy(const ctx::Context& ctx, std::string_view column,
                                            const sqlitedb::Arg& value);
  // Queues a relay audit row whatever the queue holds. Formerly `insertRelayAudit`.
  Result<int64_t> WriteRelayAuditRow(const ctx::Context& ctx, const RelayAuditRow& row);
  // Inserts the meta key or replaces its value.
  Error PutMeta(const ctx::Context& ctx, std::string_view key, std::string_view value);

  sqlitedb::DB& conn_;
  bool writable_;
};

using TxFunc = std::function<Error(Tx&)>;

// One open sync.db. Its owner closes it (Close, or the destructor) on every
// way out.
class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the connection ("syncstate: close database: ..."); a second call
  // does nothing.
  Error Close();
  // Runs fn in a write transaction: committed when fn succeeds, rolled back
  // on its error, on a cancelled context, or when fn throws.
  Error Update(const ctx::Context& ctx, const TxFunc& fn);
  // Runs fn in a read transaction.
  Error View(const ctx::Context& ctx, const TxFunc& fn);
  // Whether a write / read transaction of this store is running now.
  bool WriteHeld() const { return writers_.load() > 0; }
  bool ReadHeld() const { return readers_.load() > 0; }
  bool ReadOnly() const { return read_only_; }

 private:
  friend Result<std::unique_ptr<Store>> Open(const ctx::Context& ctx, const std::string& dir);
  friend Result<std::unique_ptr<Store>> OpenReadOnly(const ctx::Context& ctx,
                                                     const std::string& dir);
  friend class connHold;
  friend struct storeAccess;
  Store(std::string path, bool read_only, sqlitedb::DB db)
      : path_(std::move(path)), read_only_(read_only), db_(std::move(db)) {}

  std::string path_;
  bool read_only_;
  std::atomic<int32_t> writers_{0};
  std::atomic<int32_t> readers_{0};
  // Guards the one connection: held by a transaction for its whole length.
  std::timed_mutex mu_;
  // The thread holding mu_, so that a transaction started from inside
  // another one fails at once instead of waiting for itself.
  std::atomic<std::thread::id> holder_{};
  sqlitedb::DB db_;
  // The connection's per-connection settings have been applied.
  bool configured_ = false;
  // A rollback failed: the connection's state is unknown, so it is closed
  // and opened afresh before its next use.
  bool broken_ = false;
  bool closed_ = false;
};

// Opens or creates sync.db in dir (an absolute path; created with mode 0700)
// and brings its schema to the current version.
Result<std::unique_ptr<Store>> Open(const ctx::Context& ctx, const std::string& dir);
// Opens an existing, current sync.db for reading only; nothing is created or
// migrated. A missing directory or file is ErrNoDatabase.
Result<std::unique_ptr<Store>> OpenReadOnly(const ctx::Context& ctx, const std::string& dir);
// Takes the sync cycle lock sync.lock of dir, waiting up to wait while
// another holder has it.
Result<lockhome::Lock> AcquireCycleLock(const ctx::Context& ctx, const std::string& dir,
                                        std::chrono::nanoseconds wait);

}  // namespace zv::syncstate
