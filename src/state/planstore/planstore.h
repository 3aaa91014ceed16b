// The plan index: one per-user SQLite database (<home>/plans/plans.db) that
// mirrors every plan directory the user works with, across projects.
//
// Plan files stay canonical; the index adds what files cannot hold (a
// lifecycle state, issue and pull-request links, per-phase notes, full-text
// search, the tie to a worktree) and lets commands list, resolve and search
// plans without walking every project. Fields are owned by one side each:
// a sync rewrites only the file-owned ones and keeps the index-owned ones.
//
// The folder is private (0700, never a link), the database and its sidecars
// 0600; the file carries its own application id and a schema version that
// only moves forward. Every writer takes the write lock at the start of its
// transaction and retries a busy start; destructive changes first copy the
// database into a recovery snapshot. Errors are values; the sentinels below
// are tested by identity through any wrapping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "platform/sqlitedb/sqlitedb.h"
#include "state/planfile/planfile.h"
#include "state/planstore/gitcontext.h"

namespace zv::planstore {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr int64_t kApplicationID = 0x5A565031;  // "ZVP1"
inline constexpr int64_t kSchemaVersion = 3;

const Error& ErrIndexUnavailable();    // "planstore: index unavailable"
const Error& ErrSchemaNewer();         // "planstore: on-disk schema is newer than supported"
const Error& ErrForeignDatabase();     // "planstore: database file belongs to a different application"
const Error& ErrUnsafeLocalStorage();  // "planstore: unsafe local storage path"
const Error& ErrInvalidValue();        // "planstore: invalid value"
const Error& ErrPlanNotFound();        // "planstore: plan not found"
const Error& ErrPhaseNotFound();       // "planstore: phase not found"
const Error& ErrDuplicatePhaseOrdinal();  // "phase files share an ordinal"

bool IsIndexUnusable(const Error& err);
bool IsBusy(const Error& err);

struct Plan {
  std::string ID;
  std::string ProjectSlug;
  std::string RepoURL;
  std::string ProjectPath;
  std::string Branch;
  std::string Worktree;
  std::string TaskTitle;
  std::string Backend;
  std::string Provenance;
  std::optional<int64_t> IssueNumber;
  std::optional<int64_t> RootCommentID;
  std::optional<int64_t> LinkedPR;
  std::optional<int64_t> CurrentPhase;
  std::string Status;
  std::string State;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  std::string PlanDir;
  TimePoint SyncedFileMtime{};  // the zero time when never synced
};

struct Phase {
  std::string PlanID;
  int64_t N = 0;
  std::string Title;
  std::string Status;
  std::optional<int64_t> CommentID;
  int64_t Rev = 0;
  std::string Notes;
  std::string Evidence;
  std::string Acceptance;
  std::string Content;
  TimePoint UpdatedAt{};
};

struct PlanUpdate {
  std::optional<std::string> TaskTitle;
  std::optional<std::string> Status;
  std::optional<std::string> Branch;
  std::optional<std::string> Worktree;
  std::optional<int64_t> CurrentPhase;
  std::optional<int64_t> LinkedPR;
  std::optional<int64_t> IssueNumber;
  std::optional<int64_t> RootCommentID;
};

struct ListFilter {
  std::string ProjectSlug;
  std::string RepoURL;
  std::string ProjectPath;
  bool IncludeClosed = false;
  bool IncludeArchived = false;
};

// Where the index of a home lives; all absolute and clean.
struct StorePaths {
  std::string Home;
  std::string Root;       // <home>/plans
  std::string Database;   // <root>/plans.db
  std::string Snapshots;  // <root>/plans-recovery
  // The database, then its -wal, -shm and -journal siblings.
  std::vector<std::string> Sidecars() const;
};

// home as given, else $ZOLVANE_HOME, else ~/.zolvane; made absolute.
Result<StorePaths> ResolvePaths(const std::string& home);
Result<std::string> StorePath(const std::string& home);

// The outcome of one folder of a plans directory, shared by the legacy
// import and the rebuild.
using MigrateStatus = std::string;
inline constexpr const char* kRecognized = "recognized";
inline constexpr const char* kUnrecognized = "unrecognized";
inline constexpr const char* kSkipped = "skipped";
inline constexpr const char* kAlreadyMigrated = "already-migrated";

struct FolderOutcome {
  std::string Slug;
  std::string Dir;
  MigrateStatus Status;
  std::string Reason;
  std::string StoreID;
  int Phases = 0;
};
using LegacyPlanOutcome = FolderOutcome;
using ReindexOutcome = FolderOutcome;

struct FolderScanResult {
  std::string Root;
  std::string PlansDir;
  bool Applied = false;
  std::vector<FolderOutcome> Outcomes;
};
using MigrateResult = FolderScanResult;
using ReindexResult = FolderScanResult;

struct ReindexOptions {
  std::string Root;
  bool DryRun = true;
  PlanIdentity Identity;
  std::string PlansDirName;
};

struct ResolveCandidate {
  planstore::Plan Plan;
  std::string Reason;  // issue, branch, worktree, project
};

struct ResolveResult {
  std::optional<Plan> Best;
  std::vector<ResolveCandidate> Candidates;
};

struct CleanupResult {
  TimePoint Cutoff{};
  bool Applied = false;
  std::vector<Plan> Archived;
  int64_t AlreadyArchived = 0;
};

struct SearchOptions {
  std::string Query;
  int Limit = 0;  // below 1: 50
  std::string ProjectSlug;
  std::string RepoURL;
  std::string ProjectPath;
  std::string Branch;
  std::string Status;
  std::optional<int64_t> IssueNumber;
  bool IncludeClosed = false;
  bool IncludeArchived = false;
};

struct SearchResult {
  planstore::Plan Plan;
  std::optional<int64_t> PhaseN;
  double Score = 0;
  std::string Snippet;
  std::vector<std::string> MatchedFields;
};

struct FreshResult {
  planstore::Plan Plan;
  std::string Warning;
};

// The knobs a test turns: the clock and how long a busy start is retried.
struct StoreOptions {
  std::function<TimePoint()> Clock;
  std::chrono::milliseconds BusyDeadline{10000};
  std::chrono::milliseconds BusyPoll{25};
};

class Store {
 public:
  static Result<Store> Open(const std::string& home, StoreOptions opts = {});
  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;
  ~Store();

  Error Close();
  const StorePaths& Paths() const { return paths_; }
  sqlitedb::DB& DB() { return db_; }

  // An immediate transaction, its busy start retried until the deadline.
  Result<sqlitedb::Tx> BeginTx(const ctx::Context& ctx);
  // A VACUUM INTO copy in plans-recovery; its path. Called outside any
  // transaction, before a destructive change.
  Result<std::string> SnapshotBeforeDestructive(const std::string& label);
  TimePoint Now() const;

  // Records.
  Result<Plan> GetPlan(const ctx::Context& ctx, const std::string& id);
  Result<std::vector<Plan>> ListPlans(const ctx::Context& ctx, const ListFilter& filter);
  Result<Plan> UpdatePlan(const ctx::Context& ctx, const std::string& id, const PlanUpdate& u);
  Result<Plan> ClosePlan(const ctx::Context& ctx, const std::string& id);
  Result<Plan> ArchivePlan(const ctx::Context& ctx, const std::string& id);
  Result<Phase> GetPhase(const ctx::Context& ctx, const std::string& plan_id, int64_t n);
  Result<std::vector<Phase>> ListPhases(const ctx::Context& ctx, const std::string& plan_id);
  Result<Phase> UpsertPhase(const ctx::Context& ctx, const std::string& plan_id, Phase phase);
  // The record, and whether one with that id was there already (nothing
  // written then).
  Result<std::pair<Plan, bool>> ImportLegacyPlan(const ctx::Context& ctx, const std::string& id,
                                                 std::vector<Phase> phases, Plan plan);
  Result<std::vector<Plan>> QueryPlans(const std::string& condition,
                                       const std::vector<sqlitedb::Arg>& args);

  // Directory sync.
  Result<Plan> SyncPlanDir(const ctx::Context& ctx, const std::string& dir,
                           const PlanIdentity& id);
  Result<Plan> SyncPlanDirForID(const ctx::Context& ctx, const std::string& plan_id,
                                const std::string& dir);
  Result<Plan> GetPlanByDir(const ctx::Context& ctx, const std::string& dir,
                            const PlanIdentity& id);
  FreshResult EnsureFresh(const ctx::Context& ctx, const PlanIdentity& id, const Plan& plan);

  // Rebuild and legacy import.
  Result<ReindexResult> Reindex(const ctx::Context& ctx, const ReindexOptions& opts);
  Result<ReindexOutcome> ReindexFolder(const ctx::Context& ctx, const std::string& name,
                                       const ReindexOptions& opts);
  Result<MigrateResult> Migrate(const ctx::Context& ctx, const std::string& root, bool apply,
                                const PlanIdentity& id, const std::string& plans_dir_name);

  // Resolution, retention, search.
  Result<ResolveResult> Resolve(const ctx::Context& ctx, int64_t issue, const GitContext& git);
  Result<CleanupResult> Cleanup(const ctx::Context& ctx, std::chrono::nanoseconds age,
                                bool apply);
  Result<std::vector<SearchResult>> Search(const ctx::Context& ctx, const SearchOptions& req);

 private:
  Store() = default;
  Result<Plan> TransitionState(const ctx::Context& ctx, const std::string& id,
                               const std::string& state, const std::string& label);
  void ApplyLegacyImport(const ctx::Context& ctx, const std::string& plans_dir,
                         FolderOutcome& out, const PlanIdentity& id);
  FolderOutcome ReindexEntry(const ctx::Context& ctx, const std::string& plans_dir,
                             const std::string& name, const ReindexOptions& opts,
                             bool report_files, bool* reported);

  sqlitedb::DB db_;
  StorePaths paths_;
  StoreOptions opts_;
};

// Vocabularies.
Result<std::string> ParsePlanStatus(const std::string& text);
Result<std::string> ParsePhaseStatus(const std::string& text);
std::string PhaseStatusFromFile(const std::string& status);
// (status, state) of a plan record for the status in plan.md.
std::pair<std::string, std::string> LegacyStatusToStore(const std::string& parsed);

// Time texts: UTC, RFC 3339 with up to nine fraction digits.
std::string FormatTime(TimePoint t);
Result<TimePoint> ParseTime(const std::string& text);

// Refuses a parsed plan whose phase files share a number.
Error CheckUniquePhaseOrdinals(const std::string& dir, const planfile::Plan& plan);

// The stored plan_dir for a directory, and back.
std::string PlanDirRelative(const std::string& dir, const PlanIdentity& id);
std::optional<std::string> ResolvePlanDirAbs(const std::string& stored, const PlanIdentity& id);
std::string PlanIDStamp(const std::string& folder, TimePoint now);
TimePoint NewestPlanMtime(const planfile::Plan& plan);

// Files-only scan of a plans directory, for when the index is unusable.
Result<std::vector<Plan>> ScanPlanFiles(const std::string& root, const std::string& plans_dir_name,
                                        const PlanIdentity& id);
struct ScannedPlan {
  planstore::Plan Plan;
  std::vector<Phase> Phases;
};
std::optional<ScannedPlan> ScanPlanFileByDir(const std::string& root, const std::string& dir,
                                             const std::string& plans_dir_name,
                                             const PlanIdentity& id);

Result<std::string> CanonicalExistingDir(const std::string& path);

// The worktree's current-plan pointer (a file in its git directory).
Result<std::string> CurrentPlanPointerFile(const std::string& dir);
Error WriteCurrentPlanPointer(const std::string& dir, const std::string& rel);
std::optional<std::string> ReadCurrentPlanPointer(const std::string& dir);
bool IsAbsolutePlanPointer(const std::string& text);

// The full-text query of free text: every term a quoted phrase, at most 16
// terms from at most 256 bytes; no term gives nothing.
std::optional<std::string> SanitizeFTSQuery(const std::string& text);

}  // namespace zv::planstore
