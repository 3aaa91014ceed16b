// The analytics database: its schema and identity, opening with a verdict,
// creation when analytics is enabled, upgrades, and the lifecycle changes of
// enabling and disabling.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "insight/analyticsstore/facts.h"
#include "insight/analyticsstore/store.h"
#include "platform/sqlitedb/sqlitedb.h"

namespace zv::analyticsstore {

inline constexpr int64_t kSchemaVersion = 4;
// "ZVA1" read as a big-endian 32-bit number.
inline constexpr int64_t kApplicationID = 0x5A564131;

// The verdict of a store operation.
enum class State {
  kReady,
  kMissing,
  kDisabled,
  kBusy,
  kPermission,
  kCorruption,
  kForeignDatabase,
  kMigrationError,
  kNewerSchema,
  kDiskFull,
  kStale,
};
// "ready", "missing", "disabled", "busy", "permission", "corruption",
// "foreign-database", "migration-error", "newer-schema", "disk-full", "stale".
std::string_view StateText(State s);

// The schema of version 4 and the upgrade steps from 1, 2 and 3.
std::string_view SchemaScript();
std::optional<std::string_view> UpgradeStep(int64_t from);
// The schema in two parts: its tables, and the lookups over the facts.
std::string_view TablesScript();
std::string_view FactIndexesScript();

// An open database with its lease.
class Store {
 public:
  Store(sqlitedb::DB db, StorePaths paths, Lease l)
      : db_(std::move(db)), paths_(std::move(paths)), lease_(std::move(l)) {}
  ~Store() { (void)Close(); }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Closes the database, then releases the lease. A second call is no error.
  Error Close();
  sqlitedb::DB& Db() { return db_; }
  const StorePaths& Paths() const { return paths_; }

  // The current complete generation; ErrNoCurrentGeneration without one.
  Result<GenerationInfo> CurrentGeneration(const ctx::Context& ctx);
  // No checkpoint of the current generation carries another parser version.
  Result<bool> CurrentCheckpointsUseParser(const ctx::Context& ctx, int64_t version);
  Result<std::vector<Checkpoint>> CurrentCheckpoints(const ctx::Context& ctx);
  Result<int64_t> CurrentFactCount(const ctx::Context& ctx);
  Result<std::vector<Fact>> CurrentFacts(const ctx::Context& ctx);
  Result<std::vector<RootManifest>> CurrentRootManifests(const ctx::Context& ctx);
  // The count-once records of the current generation; none when it was
  // published without them.
  Result<std::vector<SourceResponses>> CurrentSourceResponses(const ctx::Context& ctx);
  // Over the current generation's facts of the kind, metric, dimension and
  // bucket at or after since: the largest value of each source (each fact
  // without a source on its own), summed.
  Result<int64_t> SumFactValuesSince(const ctx::Context& ctx, std::string_view kind,
                                     std::string_view metric, std::string_view dimension,
                                     std::string_view bucket, Time since);
  // The token lanes, by model, of the sessions that used the provider since.
  Result<std::vector<ModelLanes>> SumUsageLanesByModelSince(const ctx::Context& ctx,
                                                           std::string_view provider, Time since);
  // The usage facts with a source in [from, to), in no particular order.
  Result<std::vector<UsageFact>> UsageFactsBetween(const ctx::Context& ctx, Time from, Time to);
  // The same, each passed to row as it is read; the first error stops.
  Error ForEachUsageFactBetween(const ctx::Context& ctx, Time from, Time to,
                                const std::function<Error(const UsageFactView&)>& row);
  // HMAC-SHA-256 of input (1 to 4,096 bytes) under the database's own key.
  Result<std::string> HMACIdentity(const ctx::Context& ctx, std::string_view input);
  // The same identities from a function that holds the key and so outlives
  // the connection: a generation's facts are still derived while the store
  // is closed for the new file to be written.
  using IdentityHasher = std::function<Result<std::string>(const ctx::Context&, std::string_view)>;
  Result<IdentityHasher> Hasher();

 private:
  // The HMAC key with its pads taken in once; read under the lock the
  // first time, and without it once it is there (an ingest takes tens of
  // thousands of identities from every thread of the pool).
  struct IdentityKey;
  Result<const IdentityKey*> ReadIdentityKey();
  static Result<std::string> Keyed(const IdentityKey& key, const ctx::Context& ctx,
                                   std::string_view input);

  sqlitedb::DB db_;
  StorePaths paths_;
  Lease lease_;
  std::mutex key_mu_;
  std::shared_ptr<const IdentityKey> key_;  // set once, under key_mu_
  std::atomic<const IdentityKey*> key_ready_{nullptr};
};


struct Verdict {
  State state = State::kMigrationError;
  Error err;
};

struct OpenResult {
  std::unique_ptr<Store> store;  // only with kReady
  State state = State::kMissing;
  Error err;
};
// Opens an enabled store read-only under a shared lease. With meanwhile,
// the store is handed to it while its quick check (when one is due) runs
// on a connection of its own; what it read counts only when the open is
// ready, as a failed check makes the open fail as it does without.
OpenResult OpenRead(const ctx::Context& ctx, const std::string& home,
                    std::chrono::nanoseconds wait,
                    const std::function<void(Store&)>& meanwhile = nullptr);

// Publishes a complete generation in one transaction under the exclusive
// lease: the old one is replaced whole. An invalid generation is "stale"
// and opens nothing.
Verdict PublishGeneration(const ctx::Context& ctx, const std::string& home,
                          std::chrono::nanoseconds wait, Generation g);

// A generation published while its facts still come, as PublishGeneration
// publishes a whole one: Begin takes the exclusive lease and starts the new
// file, Add writes one source's checked facts in the order they are kept,
// Finish writes the rest of the generation (its own facts after those
// added) and puts the file in the old one's place. A step that fails, or a
// writer let go unfinished, leaves the store as it was and the lease
// released. An ingest writes the facts of the sources derived so far while
// the pool derives the others.
class GenerationWriter {
 public:
  GenerationWriter();
  ~GenerationWriter();
  GenerationWriter(const GenerationWriter&) = delete;
  GenerationWriter& operator=(const GenerationWriter&) = delete;
  Verdict Begin(const ctx::Context& ctx, const std::string& home, std::chrono::nanoseconds wait);
  // A refused run, or more facts than a generation holds, is "stale".
  Verdict Add(const ctx::Context& ctx, CheckedFacts run);
  Verdict Finish(const ctx::Context& ctx, const Generation& g);

 private:
  struct Impl;
  Verdict Fail(State s, Error e);
  std::unique_ptr<Impl> impl_;
};
OpenResult OpenWritable(const ctx::Context& ctx, const std::string& home,
                        std::chrono::nanoseconds wait);

struct OpenedDB {
  sqlitedb::DB db;  // open only with kReady
  State state = State::kMigrationError;
  bool unreadable = false;  // a file recovery may set aside
  Error err;
};
// The caller holds the lease.
OpenedDB OpenVerdict(const ctx::Context& ctx, bool read_only, const StorePaths& paths);
Result<sqlitedb::DB> OpenDatabase(const std::string& path, bool read_only);

bool TransientError(const Error& err);
bool CorruptionError(const Error& err);
State ClassifyDbError(const Error& err);

Error RemoveStoreFiles(const StorePaths& paths);

// Formerly `enable`.
Verdict EnableStore(const ctx::Context& ctx, const std::string& home, std::chrono::nanoseconds wait,
                    std::optional<Lifecycle> expected);
Verdict Disable(const ctx::Context& ctx, const std::string& home, std::chrono::nanoseconds wait,
                std::optional<Lifecycle> expected);
Verdict CreateFresh(const ctx::Context& ctx, const StorePaths& paths);
Error Initialize(const ctx::Context& ctx, sqlitedb::DB& db);
Verdict Migrate(const ctx::Context& ctx, const std::string& home, std::chrono::nanoseconds wait,
                bool skip_lifecycle);
Verdict MigrateWithLease(const ctx::Context& ctx, const StorePaths& paths);
Error ApplyUpgrades(const ctx::Context& ctx, sqlitedb::DB& db, int64_t from);

// Notes that the database as it looks now passed a quick check (or was just
// written whole and checked by its writer): opens of this process trust it
// while it looks the same.
void RememberSound(const std::string& database);
// Forgets every passed quick check of this process (tests).
void ResetIntegrityMemo();

}  // namespace zv::analyticsstore
