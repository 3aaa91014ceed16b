// The operational store: one private SQLite database per user,
// <home>/operational/operational.db, behind a lease on operational.lock.
//
// Open (a writer: exclusive lease, creates or upgrades the store) and
// OpenRead (shared lease, changes nothing) are the only ways in. Every open
// reports a Health; only "ready" comes with a usable Service. A writer
// changes data only through Mutate, one transaction per call; reads go
// through Readers, one statement each outside any transaction.
//
//   auto [svc, health, err] = operationalstore::Open(ctx, home, 0ms);
//   if (health != Health::kReady) ... Inspection{health, ...}.Remedy() ...
//   svc->RecordSecretsAudit(ctx, event);
//   svc->Close(ctx);
//
// The operational store (state/operationalstore) is
// <home>/operational/operational.db behind a lease on operational.lock:
// lockhome takes it shared for readers, inspections and checkpoint copies and
// exclusive for a writer, per open handle, so two handles of one process
// exclude each other. Open creates the store (seven checksummed migrations, a
// personal tenant) or upgrades an older one in one transaction, and refuses
// foreign, newer, corrupt or unsafe files without touching them; every open
// reports a health word, and Inspect explains it with a remedy. Writes are one
// transaction each through Mutate. backups takes the lease around its copies
// and restores of the store and exports it with operationalstore::Snapshot.
// The effectiveness records it stores are declared in
// state/effectivenessmodel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/effectivenessmodel/records.h"
#include "platform/lockhome/lockhome.h"
#include "state/operationalstore/migrations.h"
#include "platform/sqlitedb/sqlitedb.h"

namespace zv::operationalstore {

enum class Health {
  kReady,
  kMissing,
  kBusy,
  kPermission,
  kCorrupt,
  kIncompatible,
  kNewerSchema,
  kForeignDatabase,
};
// "ready", "missing", "busy", "permission", "corrupt", "incompatible",
// "newer-schema", "foreign-database".
std::string_view HealthText(Health h);

// "operationalstore: unsafe local storage path": a store path failed its
// privacy check (callers report "permission").
const Error& ErrUnsafeStoragePath();
// "operationalstore: operational store is busy": the lease wait ran out.
const Error& ErrStoreBusy();
// "operationalstore: store is closed".
const Error& ErrStoreClosed();
// "operationalstore: invalid identifier".
const Error& ErrInvalidID();

// <home>/operational/operational.db, absolute and clean. An empty home is
// $HOME/.zolvane; the store never reads ZOLVANE_HOME itself.
Result<std::string> StorePath(const std::string& home);

// ---- identifiers ----

// Bytes from a random source; the cryptographic one is CryptoEntropy.
using Entropy = std::function<Error(void* out, size_t n)>;
Error CryptoEntropy(void* out, size_t n);
// A canonical lower-case UUIDv7 whose first 48 bits are t's Unix
// milliseconds. A missing source or a time outside 0..2^48-1 wraps
// ErrInvalidID.
Result<std::string> NewID(std::chrono::system_clock::time_point t, const Entropy& entropy);
Error ValidateID(std::string_view text);
// The smallest identifier after id with the same timestamp.
// Formerly nextIDAfter.
Result<std::string> NextIDAfter(std::string_view id);
// Formerly nowMillis.
int64_t NowMillis();

// ---- the lease ----

// Holds the store's lease while the caller copies or restores its files: a
// shared lease keeps writers out, an exclusive one keeps everybody out. A
// wait of zero or less means 2 seconds. The result releases it.
Result<std::function<Error()>> HoldLease(const ctx::Context& ctx, const std::string& home,
                                         std::chrono::nanoseconds wait, bool exclusive);

// ---- rows ----

struct SecretsAuditEvent {
  std::string ID;
  int64_t CreatedAtMS = 0;
  std::string Ref, Project, AgentFingerprint, AgentLabel, Purpose, Decision, Source, SessionID,
      ErrorCode, Context;
  bool IsCompareCheck() const { return Purpose == "compare" && AgentFingerprint.empty(); }
  bool operator==(const SecretsAuditEvent&) const = default;
};

// The ledger's chain as a check found it: intact, or the problem in words
// (rows removed, added, changed or reordered, a trigger, a missing head).
struct SecretsAuditChainState {
  bool intact = true;
  std::string problem;
  int64_t rows = 0;
  bool started = false;  // no chain was kept yet; the next write starts it
  bool from_checkpoint = false;  // the sealed checkpoint vouched for the older rows
  // The head the rows match (when intact): the database's id and how many
  // rows the chain has held, pruned ones included.
  std::string store_id;
  int64_t count = 0;
};
// The least the ledger's head must be: what its last writer recorded in a
// place of its own, so that a ledger removed with its head file, or cut
// shorter with a head file to match, is broken rather than started afresh.
struct SecretsAuditFloor {
  std::string store_id;
  int64_t count = 0;
};
// Why a ledger of this head falls short of the floor; empty when it does not.
std::string SecretsAuditFloorProblem(std::string_view store_id, int64_t count, const SecretsAuditFloor& floor);
// How much of the chain a check folds: every row, or from the sealed
// checkpoint when it still holds (every row when it does not).
enum class SecretsAuditCheck { kFull, kFromCheckpoint };
// A write or prune refused because the chain does not match.
const Error& ErrSecretsAuditChainBroken();

struct SecretsAuditFilter {
  std::string Ref, AgentFingerprint, Decision, Source;
  int64_t SinceMS = 0, UntilMS = 0;
  int64_t BeforeCreatedAtMS = 0;
  std::string BeforeID;
  int64_t Limit = 0;
  bool ExcludeCompareChecks = false;
};

struct Policy {
  bool Syncable = false;
  bool Prunable = false;
};
// Every one of the 38 tables.
const std::vector<std::pair<std::string_view, Policy>>& TablePolicies();

struct Tenant {
  std::string ID, Kind, Name;
  int64_t CreatedAtMS = 0, UpdatedAtMS = 0, Revision = 0;
  std::string CreatedByActorID, UpdatedByActorID;
  std::optional<int64_t> DeletedAtMS;
};
struct Actor {
  std::string ID, TenantID, Kind, DisplayName;
  int64_t CreatedAtMS = 0, UpdatedAtMS = 0, Revision = 0;
  std::string CreatedByActorID, UpdatedByActorID;
  std::optional<int64_t> DeletedAtMS;
};
struct Device {
  std::string ID, TenantID, ActorID, Label;
  std::optional<int64_t> LastSeenAtMS;
  int64_t CreatedAtMS = 0, UpdatedAtMS = 0, Revision = 0;
  std::string CreatedByActorID, UpdatedByActorID;
  std::optional<int64_t> DeletedAtMS;
};
struct MaintenanceRun {
  std::string ID, Kind;
  int64_t StartedAtMS = 0;
  std::optional<int64_t> FinishedAtMS;
  std::string Outcome;
  std::optional<std::string> ErrorCode;
  int64_t CreatedAtMS = 0;
};
struct RuntimeSessionRow {
  std::string ID, RuntimeID, LogicalKey;
  std::optional<int64_t> StartedAtMS, EndedAtMS;
  int64_t MessageCount = 0;
  int64_t InputTokens = 0, OutputTokens = 0, CacheCreationTokens = 0, CacheReadTokens = 0,
          ReasoningOutputTokens = 0;
  int64_t ToolCalls = 0, SkillsUsed = 0, SubagentSpawns = 0;
};
struct RuntimeSkillInvocationRow {
  std::string Skill, Kit, RuntimeID, Status;
  int64_t OccurredAtMS = 0;
};
// Where an active source lies and how far its checkpoint read it.
struct RuntimeSourceState {
  std::string LogicalKey, AbsolutePath;
  int64_t SizeBytes = -1;  // -1 without a checkpoint
  int64_t ModTimeMS = 0, ByteOffset = 0;
};
struct RuntimeIngestionStatus {
  std::string RuntimeID, Status;
  int64_t StartedAtMS = 0;
  std::optional<int64_t> FinishedAtMS;
};

// ---- reading ----

// The read queries over an open store's handle. It owns nothing; use it only
// while its store is open, and never from inside a Mutate callback.
class Readers {
 public:
  explicit Readers(sqlitedb::DB* db) : db_(db) {}

  // Newest first by (created_at_ms, id).
  Result<std::vector<SecretsAuditEvent>> SecretsAudit(const ctx::Context& ctx,
                                                      const SecretsAuditFilter& filter) const;

  // The stored consent over the default one (collection and sharing off,
  // policy version "1").
  Result<effectivenessmodel::Consent> EffectivenessConsent(const ctx::Context& ctx) const;
  // Everything, in one read transaction: at most 50,000 executions and
  // 50,000 evaluations by id, Truncated when either table holds more.
  Result<effectivenessmodel::Snapshot> EffectivenessSnapshot(const ctx::Context& ctx) const;
  Result<std::optional<effectivenessmodel::ContributionRecord>> EffectivenessContribution(
      const ctx::Context& ctx, std::string_view month) const;

  Result<std::vector<Tenant>> Tenants(const ctx::Context& ctx) const;
  Result<std::vector<Actor>> Actors(const ctx::Context& ctx) const;
  Result<std::vector<Device>> Devices(const ctx::Context& ctx) const;
  // The role of the live membership, or "" without one.
  Result<std::string> MembershipRole(const ctx::Context& ctx, std::string_view project_id,
                                     std::string_view actor_id) const;
  Result<std::vector<MaintenanceRun>> MaintenanceRuns(const ctx::Context& ctx,
                                                      int64_t limit) const;
  Result<std::vector<RuntimeSessionRow>> RuntimeSessions(const ctx::Context& ctx,
                                                         std::string_view runtime_id) const;
  // One keyset page of a runtime's sessions whose source key begins with
  // prefix, newest first; the cursor is the previous page's last row.
  Result<std::vector<RuntimeSessionRow>> RuntimeSessionPage(
      const ctx::Context& ctx, std::string_view runtime_id, std::string_view prefix,
      std::optional<int64_t> cursor_started_at_ms, int64_t limit,
      std::string_view cursor_id) const;
  Result<std::vector<RuntimeSkillInvocationRow>> RuntimeSkillInvocationsSince(
      const ctx::Context& ctx, int64_t since_ms) const;
  Result<std::vector<RuntimeIngestionStatus>> LatestIngestionRuns(const ctx::Context& ctx) const;
  Result<std::vector<RuntimeSourceState>> RuntimeSourceStates(const ctx::Context& ctx,
                                                              std::string_view runtime) const;

 private:
  sqlitedb::DB* db_;
};

// What a Mutate callback writes through: the open transaction's connection.
class DBTX {
 public:
  explicit DBTX(sqlitedb::DB* db) : db_(db) {}
  // Runs one statement with arguments, or every statement of a text without
  // them; the result is the number of rows the last one changed.
  Result<int64_t> Exec(std::string_view sql, sqlitedb::Args args = {});
  Result<sqlitedb::Stmt> Query(std::string_view sql, sqlitedb::Args args = {});

 private:
  sqlitedb::DB* db_;
};

struct StorePaths {
  std::string home, root, database, lease;
  // The database and its -wal, -shm and -journal companions, in that order.
  std::vector<std::string> DatabaseSet() const;
};

// ---- the service ----

class Service {
 public:
  Service(sqlitedb::DB db, StorePaths paths, lockhome::Lock lease, bool read_only);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // A writer checkpoints its log first. Closing twice returns nil.
  Error Close(const ctx::Context& ctx);
  operationalstore::Readers Readers();
  bool ReadOnly() const { return read_only_; }
  const StorePaths& Paths() const { return paths_; }

  // fn runs inside one transaction, committed when it returns nil and rolled
  // back otherwise (its error comes back unchanged).
  Error Mutate(const ctx::Context& ctx,
               const std::function<Error(const ctx::Context&, DBTX&)>& fn);

  // Secrets audit and retention. A row is written only onto an intact
  // chain, and checked in the same transaction; pruning keeps the chain.
  Error RecordSecretsAudit(const ctx::Context& ctx, SecretsAuditEvent event);
  // The same, refused as broken when the ledger falls short of `floor`; the
  // head after the row.
  Result<SecretsAuditFloor> RecordSecretsAudit(const ctx::Context& ctx, SecretsAuditEvent event,
                                               const std::optional<SecretsAuditFloor>& floor);
  // Several rows in one transaction, in order: all of them or none.
  Result<SecretsAuditFloor> RecordSecretsAudit(const ctx::Context& ctx, std::vector<SecretsAuditEvent> events,
                                               const std::optional<SecretsAuditFloor>& floor);
  Result<SecretsAuditChainState> CheckSecretsAuditChain(const ctx::Context& ctx,
                                                        SecretsAuditCheck how = SecretsAuditCheck::kFull);
  // The key that seals the ledger's checkpoint (the caller's own secret).
  // Without one every write and check folds every row.
  void SetSecretsAuditCheckpointKey(std::string key) { audit_checkpoint_key_ = std::move(key); }
  // How many ledger rows this connection's writes and checks have folded.
  int64_t SecretsAuditRowsFolded() const { return audit_rows_folded_; }
  // The operator's answer to a broken chain: the rows as they stand start a
  // new one, and its first row records the restart and the problem it ends.
  // A trigger is still refused (it has to be dropped first).
  Error RestartSecretsAuditChain(const ctx::Context& ctx, SecretsAuditEvent restart_row);
  Result<int64_t> CountEligible(const ctx::Context& ctx, std::string_view table, int64_t cutoff);
  Result<int64_t> PruneEligible(const ctx::Context& ctx, std::string_view table, int64_t cutoff,
                                int64_t limit);
  Result<int64_t> PruneSecretsAudit(const ctx::Context& ctx, int64_t cutoff, int64_t limit);

  // Effectiveness records: a batch is stored whole or not at all; a stored
  // execution changes only by the refinements the records allow.
  Error RecordEffectiveness(const ctx::Context& ctx, const effectivenessmodel::Batch& batch);
  Error SetEffectivenessConsent(const ctx::Context& ctx, const effectivenessmodel::Consent& c);
  Error SaveEffectivenessContribution(const ctx::Context& ctx,
                                      const effectivenessmodel::ContributionRecord& rec);

  // The writer's connection, for the package's own steps (snapshots).
  sqlitedb::DB& Handle() { return db_; }
  // A statement on the connection prepared once and kept until Close (the
  // ingest's per-batch statements), reset and unbound when handed out.
  // Formerly `cached`.
  Result<sqlitedb::Stmt*> CachedStatement(std::string_view sql);

 private:
  sqlitedb::DB db_;
  StorePaths paths_;
  lockhome::Lock lease_;
  bool read_only_;
  std::string audit_checkpoint_key_;
  int64_t audit_rows_folded_ = 0;
  // Destroyed first: statements go before their connection.
  std::map<std::string, sqlitedb::Stmt, std::less<>> cached_;
};

struct OpenResult {
  std::unique_ptr<Service> service;  // only with kReady
  Health health = Health::kIncompatible;
  Error err;
};
// Opens for writing under the exclusive lease: creates a missing store with
// its personal tenant, upgrades an older one in place, refuses the rest
// untouched. A wait of zero or less means 2 seconds.
OpenResult Open(const ctx::Context& ctx, const std::string& home, std::chrono::nanoseconds wait);
// Opens read-only under a shared lease; creates and upgrades nothing.
OpenResult OpenRead(const ctx::Context& ctx, const std::string& home,
                    std::chrono::nanoseconds wait);

// ---- health ----

struct Inspection {
  Health health = Health::kMissing;
  std::string Path;
  int64_t StoreSchema = 0;
  int64_t BinarySchema = kCurrentSchemaVersion;
  // One sentence of advice; empty for ready and missing.
  std::string Remedy() const;
};
// Why the store can or cannot be used, without changing anything. The error
// is detail only.
std::pair<Inspection, Error> Inspect(const ctx::Context& ctx, const std::string& home,
                                     std::chrono::nanoseconds wait);

}  // namespace zv::operationalstore
