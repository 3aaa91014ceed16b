// The vault's encrypted audit stream, both halves.
//
// Writing: audit events are sealed into hash-chained, signed batches, each
// kept as one outbox row of kind "audit" until the vault acknowledges it.
// Rows always form one contiguous continuation of the stored tip; when the
// stream moved on under them (another device appended, the key epoch
// changed) a row is opened and sealed again onto the new tip in place.
//
// Reading: before appending, the stream is read from the last verified entry
// (the stored tip) to the service's head; every new entry is opened under
// its epoch's audit key and its event read strictly, the page head and the
// devices' signed audit checkpoints are held against what was read, and the
// tip moves forward. A service that drops, rewrites or withholds entries
// raises an integrity alarm.
//
// The byte budget of one batch is the smaller of the vault's published
// request_body_max_bytes and the outbox's own body cap (256 KiB): a larger
// published limit would otherwise make every enqueue fail on the outbox's
// cap.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secretsync/auditevent.h"
#include "secrets/secretsync/cycle.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/value.h"

namespace zv::secretsync {

struct PullState;

// The last verified entry of the stream.
struct AuditTip {
  bool present = false;
  int64_t seq = 0;
  std::string hash;
  int64_t epoch = 0;

  int64_t NextSeq() const { return present ? seq + 1 : 0; }
  std::string Prev() const { return present ? hash : std::string(); }
  bool operator==(const AuditTip&) const = default;
};

// A stored batch body, parsed.
struct AuditBatch {
  int64_t start = 0;
  std::string prev;
  std::vector<zvv1::Envelope> envelopes;
  std::vector<std::string> hashes;  // entry hash of each envelope
  std::string author;               // the checkpoint's; empty without one

  // The tip after the batch; an unreadable kid is ErrCorruptState.
  Result<AuditTip> end() const;
  // Whether the batch still chains onto tip as sealed, by this author under
  // this key epoch.
  bool Fits(const AuditTip& tip, int64_t key_epoch, std::string_view device_id) const;
};

// Pending audit rows ordinary queueing keeps at most; strict queueing (the
// membership audit) may go up to the larger figure.
inline constexpr size_t kAuditRowsOrdinary = 64;
inline constexpr size_t kAuditRowsStrict = 128;

// ---- sealing and queueing ----
// The size estimate of one event's entry: max(1024, 2 * L + 256) for L the
// bytes of its canonical JSON.
Result<int64_t> AuditEntryBytes(const AuditEvent& ev);
// Events split into batches of at most max_events and, unless one event
// alone is larger, at most budget estimated bytes.
// Formerly auditChunks.
Result<std::vector<std::vector<AuditEvent>>> AuditChunks(const std::vector<AuditEvent>& events,
                                                         int64_t max_events, int64_t budget);
// The byte budget of one batch under the vault's limits.
int64_t AuditBudget(const ServerLimits& limits);
Result<AuditBatch> ParseAuditBatch(std::string_view body);

struct SealedAudit {
  AuditTip tip;  // NOLINT(readability-identifier-naming)
  syncstate::OutboxRow row;
};
// Seals one chunk onto tip under the current key epoch of the pull's
// membership, signed by this device.
Result<SealedAudit> SealAuditRow(Engine& e, const PullState& ps, const AuditTip& tip,
                                 const std::vector<AuditEvent>& events);
// Decrypts a stored batch back into its events.
Result<std::vector<AuditEvent>> OpenAuditBatch(Engine& e, const PullState& ps,
                                               const AuditBatch& batch);

// All pending rows of kind "audit", in enqueue order.
Result<std::vector<syncstate::OutboxRow>> PendingAuditRows(const ctx::Context& ctx,
                                                           syncstate::Tx& tx);
// Queues inside the caller's transaction; the events queued are always a
// prefix of the list, and their number is returned.
Result<int64_t> EnqueueAuditPrefixTx(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e,
                                     const PullState& ps, const std::vector<AuditEvent>& events,
                                     bool strict, const ServerLimits& limits);
// Whether every event was queued.
Result<bool> EnqueueAuditEventsTx(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e,
                                  const PullState& ps, const std::vector<AuditEvent>& events,
                                  bool strict, const ServerLimits& limits);
// Ordinary queueing in its own write transaction; the result says whether
// every event was queued (events beyond the capacity, or behind an oldest
// row the vault refused over quota, are dropped).
Result<bool> EnqueueAuditEvents(const ctx::Context& ctx, Engine& e, const PullState& ps,
                                const std::vector<AuditEvent>& events,
                                const ServerLimits& limits);
// Validates every event first: the first invalid one is returned and
// nothing is queued. Dropped events add the attention "audit_backlog" to
// report when one is given.
Error QueueAuditEventsChecked(const ctx::Context& ctx, Engine& e, const PullState& ps,
                              const std::vector<AuditEvent>& events, const ServerLimits& limits,
                              Report* report);

// ---- the stored rows against the stream ----
// Drops each pending row whose entries the stream already holds (logged:
// position to entry hash); a row held only in part is the alarm "fork".
Error CompleteLoggedAuditRows(const ctx::Context& ctx, syncstate::Tx& tx,
                              const std::map<int64_t, std::string>& logged);
// Seals again every pending row that no longer chains onto tip; returns the
// pending rows afterwards.
Result<std::vector<syncstate::OutboxRow>> ResealAudit(const ctx::Context& ctx, Engine& e,
                                                      const PullState& ps, const AuditTip& tip);
// Appends the rows in order; the first failure ends the run.
Error SendAuditRows(const ctx::Context& ctx, Engine& e,
                    const std::vector<syncstate::OutboxRow>& rows);
// Queues events, then reads the stream, reseals and sends every pending
// row, retrying a "conflict" up to three attempts in all.
Error RunAuditAppend(const ctx::Context& ctx, Engine& e, const PullState& ps,
                     const std::vector<AuditEvent>& events, const ServerLimits& limits,
                     Report* report = nullptr);
// RunAuditAppend with a vault refusal wrapped after ErrAuditUpdateRefused.
Error AppendAuditEvents(const ctx::Context& ctx, Engine& e, const PullState& ps,
                        const std::vector<AuditEvent>& events, const ServerLimits& limits);

// ---- reading and verifying the stream ----
struct AuditRead {
  AuditTip tip;  // NOLINT(readability-identifier-naming)
  std::map<int64_t, std::string> hashes;  // position -> entry hash read in this run
};
// Reads and verifies the chain from the stored tip; stores the new tip and
// drops the rows the stream already holds.
Result<AuditRead> ReadAuditChain(const ctx::Context& ctx, Engine& e, const PullState& ps,
                                 int64_t page_size);
// The key epoch of the last membership event that added the device.
// Formerly joinedKeyEpoch.
Result<int64_t> JoinedKeyEpoch(const std::vector<zvv1::MembershipEvent>& events,
                               std::string_view device_id);
Result<AuditTip> LoadAuditTip(const ctx::Context& ctx, syncstate::Tx& tx);
Error StoreAuditTip(const ctx::Context& ctx, syncstate::Tx& tx, const AuditTip& tip);
// The checkpoints of the last page against the verified chain.
Error CheckAuditCheckpoints(const PullState& ps, const std::vector<zvv1::Value>& raw,
                            const AuditTip& tip, const std::map<int64_t, std::string>& hashes);

}  // namespace zv::secretsync
