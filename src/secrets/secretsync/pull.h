// The pull: bringing this device up to the vault's change-log head. It
// syncs the membership log, asks whether anything changed since the kept
// head, pages the change log from the kept position, verifies and replays
// each page in its own transaction, and holds the result against the
// checkpoints the devices posted.
//
// Every contradiction with what this device already verified is an
// integrity alarm; a page's transaction rolls back whole on one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "secrets/secretsync/auditevent.h"
#include "secrets/secretsync/cycle.h"
#include "secrets/secretsync/itemheads.h"
#include "secrets/secretsync/membership.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/checkpoint.h"
#include "secrets/zvv1/items.h"
#include "secrets/zvv1/itemstate.h"

namespace zv::secretsync {

// The sync.db meta key of the replay position.
inline constexpr std::string_view kCursorKey = "cursor";

// The change-log head the vault reports.
struct WireHead {
  int64_t log_seq = 0;
  std::string log_head;
  int64_t membership_seq = 0;
  std::string membership_head;
  int64_t key_epoch = 0;
  bool rekey_required = false;
  bool operator==(const WireHead&) const = default;
};

// One change-log entry as the vault lists it; the record stays raw until it
// is verified.
struct WireChange {
  int64_t log_seq = 0;
  std::string kind;
  std::string item_id;
  std::optional<int64_t> revision;
  std::optional<std::string> conflict_id;
  std::optional<zvv1::Value> record;  // strictly parsed; none when missing or not strict
  bool recordPresent = false;
};

struct WireChanges {
  std::vector<WireChange> changes;  // NOLINT(readability-identifier-naming)
  bool has_more = false;
  std::optional<WireHead> head;  // NOLINT(readability-identifier-naming)
};

struct RereadState {
  std::vector<std::string> heads;  // positions 1, 2, ...
  std::map<std::string, ItemReplay> items;  // NOLINT(readability-identifier-naming)
  std::map<std::string, std::vector<syncstate::ConflictRow>> conflicts;
  StateDigestRows digests;  // NOLINT(readability-identifier-naming)
};

// The working state of one pull, shared by the replay and its checks.
struct ReplayContext {
  MembershipView mv;  // NOLINT(readability-identifier-naming)
  keystore::VaultKeys vks;
  int64_t cursor = 0;
  int64_t logSeq = 0;
  std::string logHead;
  std::optional<RereadState> reread;  // NOLINT(readability-identifier-naming)
  bool replayFromStart = false;
  StateDigestRows digests;  // NOLINT(readability-identifier-naming)
  std::map<int64_t, syncstate::ConflictRow> held;
  std::vector<Attention> attention;
  std::vector<AuditEvent> audit;
};

// The result of one pull.
struct PullState {
  MembershipView mv;  // NOLINT(readability-identifier-naming)
  keystore::VaultKeys vks;
  WireHead head;  // NOLINT(readability-identifier-naming)
  std::string logHead;
  std::string digest;
  std::optional<zvv1::Checkpoint> witnessed;
  std::optional<zvv1::Checkpoint> ownServer;
  Error auditErr;
};

// A page the protocol library refused: reads as the alarm it became and
// unwraps to it; the pull retries once on it.
struct LogRefusalError {
  std::string Code;
};

// ---- the pull ----
// Formerly `pull`.
Result<PullState> PullWithRetry(const ctx::Context& ctx, Engine& e, Report& report,
                       const ServerLimits& limits);
Result<PullState> PullOnce(const ctx::Context& ctx, Engine& e, Report& report,
                           const ServerLimits& limits);
Error SyncMembership(const ctx::Context& ctx, Engine& e, const std::string& anchor,
                     const std::optional<zvv1::Checkpoint>& witnessed, ReplayContext& rc,
                     Report& report, const ServerLimits& limits);
Result<WireHead> PullChanges(const ctx::Context& ctx, Engine& e, const std::string& anchor,
                             const std::optional<zvv1::Checkpoint>& witnessed, ReplayContext& rc,
                             Report& report, const ServerLimits& limits);
// The head the vault would report when nothing changed, and whether it says
// so.
Result<std::optional<WireHead>> PullUnchanged(const ctx::Context& ctx, Engine& e,
                                              ReplayContext& rc);
Result<std::string> ChangesHeadTag(const WireHead& h);
// The open conflicts of mapped items with no stored head, held by log
// position; rc.digests must already hold a row for every stored item.
Error HeldConflictsOnNewItems(const ctx::Context& ctx, syncstate::Tx& tx, ReplayContext& rc);
// A change page as the vault answers it; a missing head is kept absent.
Result<WireChanges> ParseChanges(const json::Value& body);

// ---- replay ----
Error ReplayPage(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e, ReplayContext& rc,
                 const std::vector<WireChange>& entries, bool final_page);
Result<ItemReplay> LoadItemReplay(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e,
                                  const std::string& item_id, int64_t position);
Result<std::map<std::string, syncstate::OutboxRow>> PendingByDigest(const ctx::Context& ctx,
                                                                    syncstate::Tx& tx);
Error CheckHeldPosition(const Engine& e, const ReplayContext& rc, const std::string& record_json,
                        const std::string& record_digest, const WireChange& entry);
// The applied revision, 0 for a conflict branch.
Result<int64_t> ReplayOne(ItemReplay& item, const std::string& record_json,
                          const WireChange& entry, const zvv1::SignedRecord& rec);
Result<zvv1::SignedRecord> ParseStoredRecord(const std::string& json);

// ---- verification and re-reads ----
struct VerifiedPage {
  std::vector<zvv1::SignedRecord> records;
  std::vector<std::string> heads;    // the log head at every entry
  std::vector<std::string> digests;  // the record digest of every entry
  int64_t endSeq = 0;
  std::string endHead;
};
Result<VerifiedPage> VerifyChangesFrom(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e,
                                       const ReplayContext& rc, int64_t from,
                                       const std::string& from_head, bool final_page,
                                       const std::vector<WireChange>& entries);
Result<VerifiedPage> VerifyChangePage(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e,
                                      const ReplayContext& rc,
                                      const std::vector<WireChange>& entries, bool final_page);
Error VerifyKeptPosition(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e,
                         const ReplayContext& rc, const std::vector<WireChange>& entries);
Error ChangeLogAlarm(const Error& refusal);
Result<std::optional<std::string>> KeptHead(const ctx::Context& ctx, syncstate::Tx& tx,
                                            const ReplayContext& rc, int64_t position);
Error RereadEntry(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e, ReplayContext& rc,
                  const std::string& head, const WireChange& entry,
                  const zvv1::SignedRecord& rec);
Error CheckRereadBranches(const std::vector<syncstate::ConflictRow>& rows,
                          const std::string& record_json, const WireChange& entry,
                          const zvv1::SignedRecord& rec);
Error FinishReread(const ctx::Context& ctx, syncstate::Tx& tx, ReplayContext& rc);
bool SameStrings(const std::vector<std::string>& a, const std::vector<std::string>& b);

// ---- the pulled state against the checkpoints ----
Error CheckPulledState(const ctx::Context& ctx, Engine& e, PullState& ps,
                       const std::vector<zvv1::Value>& raw);
Result<zvv1::Checkpoint> VerifyPeerCheckpoint(Engine& e, const PullState& ps,
                                              const zvv1::Value& raw);
// Formerly `digestAt`.
Result<std::string> RecordedDigestAt(const ctx::Context& ctx, syncstate::Tx& tx, int64_t position);
Error CheckReplayedLogged(const ctx::Context& ctx, syncstate::Tx& tx, Engine& e);

}  // namespace zv::secretsync
