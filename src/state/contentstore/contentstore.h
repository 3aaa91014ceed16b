// Opt-in, per-project full-text content search: one private SQLite shard
// with FTS5 per project under <home>/operational/content/, its lifecycle
// marker beside it, and the Manager that creates, inspects, disables,
// deletes (through a two-step plan), rebuilds and searches them.
//
// Every path is checked before it is used: the home must be safe, the
// operational and content folders private to the user, every shard file
// private and never a link (else ErrUnsafeStoragePath, health "permission").
// Nothing in the product writes documents into a shard yet: enabling
// creates an empty one, the status counts its documents, the search reads
// it. The access service (state/contentaccess) stands in front of every
// call and lets only the project's owner through.
//
// Design: docs/design/kit-commands.md
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "platform/sqlitedb/sqlitedb.h"

namespace zv::contentstore {

// ---- fixed errors ----

// "contentstore: unsafe local storage path".
const Error& ErrUnsafeStoragePath();
// "contentstore: invalid project id"; the refusal reads
// "contentstore: invalid project id: <the identifier error>".
const Error& ErrInvalidProjectID();
// "contentstore: manager is closed".
const Error& ErrManagerClosed();
// "contentstore: project content search is not opted in".
const Error& ErrNotOptedIn();
// "contentstore: delete plan is stale".
const Error& ErrStalePlan();
// "contentstore: query rejected"; each refusal reads
// "contentstore: query rejected: <reason>".
const Error& ErrQueryRejected();

// ---- paths ----

struct StorePaths {
  std::string home;         // absolute and clean
  std::string root;         // <home>/operational
  std::string contentRoot;  // <root>/content
};

struct ShardPaths {
  StorePaths store;
  std::string projectID;
  std::string dbPath;      // <contentRoot>/<projectID>.db
  std::string markerPath;  // <contentRoot>/<projectID>.lifecycle
  // The database, its -wal, -shm and -journal companions, then the marker.
  std::vector<std::string> Files() const;
};

// The paths for a home: as given (relative to the working folder), or
// $HOME/.zolvane when empty.
Result<StorePaths> ResolvePaths(const std::string& home);
// The content root of a home.
Result<std::string> StoreDir(const std::string& home);
// A project's shard paths; the project id must be a canonical lower-case
// UUIDv7 and the shard a bare file name inside the content root.
Result<ShardPaths> ShardFor(const StorePaths& paths, std::string_view project_id);

// ---- records ----

enum class Health {
  kReady,
  kAbsent,
  kDisabled,
  kPermission,
  kBusy,
  kCorrupt,
  kIncompatible,
  kForeignDatabase,
};
// "ready", "absent", "disabled", "permission", "busy", "corrupt",
// "incompatible", "foreign-database".
std::string_view HealthText(Health h);

enum class Lifecycle { kAbsent, kEnabled, kDisabled };
std::string_view LifecycleText(Lifecycle l);

// "Searchable content is stored as plaintext in a local SQLite shard unless
// the operating system disk is encrypted."
std::string_view Disclosure();

struct Status {
  std::string ProjectID;
  Lifecycle lifecycle = Lifecycle::kAbsent;
  Health health = Health::kAbsent;
  int64_t DocumentCount = 0;
  int64_t LogicalBytes = 0;
  std::string Disclosure;
  json::Value ToJSON() const;
};

struct DeletePlan {
  std::string PlanID;
  std::string ProjectID;
  int64_t DocumentCount = 0;
  int64_t LogicalBytes = 0;
  int64_t Generation = 0;
  std::string CreatedAt;  // RFC 3339, UTC
  json::Value ToJSON() const;
};

struct SearchHit {
  std::string ProjectID, DocumentID, Title, Snippet;
  double Rank = 0;
  json::Value ToJSON() const;
};

struct Page {
  std::vector<SearchHit> Hits;
  std::string NextCursor;
  bool Partial = false;
  json::Value ToJSON() const;
};

// The FTS5 query for a user's search text: every word quoted, joined by
// spaces, so the text can say nothing but "all of these words". Refusals
// wrap ErrQueryRejected ("empty", "too long", "unsupported syntax",
// "unsupported character", "too many tokens").
struct ParsedQuery {
  std::string fts;
  std::vector<std::string> tokens;
};
Result<ParsedQuery> ParseQuery(std::string_view text);

// ---- the manager ----

class Manager {
 public:
  // Touches no file. maxOpen of 0 or less means 8 open shards at most.
  static Result<std::unique_ptr<Manager>> New(const std::string& home, int max_open);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Closes every pooled shard; the first close error comes back. Every later
  // call fails with ErrManagerClosed (a search skips every project).
  Error Close();

  // A filled record comes back beside an error once the paths are known,
  // so a caller can show the health of a shard it cannot use.
  std::pair<Status, Error> Enable(const ctx::Context& ctx, std::string_view project_id);
  std::pair<Status, Error> GetStatus(const ctx::Context& ctx, std::string_view project_id);
  std::pair<Status, Error> Rebuild(const ctx::Context& ctx, std::string_view project_id);
  Error Disable(const ctx::Context& ctx, std::string_view project_id);
  Result<DeletePlan> PlanDelete(const ctx::Context& ctx, std::string_view project_id);
  // Deletes the shard of a plan recorded by this manager for project_id.
  Error ApplyDelete(const ctx::Context& ctx, std::string_view project_id,
                    std::string_view plan_id);

  // One page of hits over the first 8 projects, in the given order. The
  // cursor is the decimal offset of the page's first hit in the
  // concatenation of the projects' ranked hits; a project that cannot be
  // searched marks the page partial instead of failing it.
  Result<Page> Search(const ctx::Context& ctx, const std::vector<std::string>& project_ids,
                      std::string_view text, int limit, std::string_view cursor);

  const StorePaths& Paths() const { return paths_; }
  // How many shards the pool holds open (for tests of the bound).
  size_t OpenShards();

 private:
  struct OpenShard {
    std::string projectID;
    sqlitedb::DB db;
    bool readOnly = false;
  };
  Manager(StorePaths paths, int max_open) : paths_(std::move(paths)), max_open_(max_open) {}
  // Formerly ensureOpen.
  Error EnsureOpen();
  // A pooled handle of the project's shard, most recently used first.
  // Formerly openShardDB.
  Result<sqlitedb::DB*> OpenShardDB(std::string_view project_id, bool read_only);
  // Formerly closeShard.
  void CloseShard(std::string_view project_id);
  std::pair<Status, Error> StatusOf(const ctx::Context& ctx, const ShardPaths& sp);
  std::pair<Status, Error> enable(const ctx::Context& ctx, const ShardPaths& sp);

  StorePaths paths_;
  int max_open_;
  std::mutex mu_;
  std::list<OpenShard> lru_;  // front: most recently used
  std::map<std::string, std::list<OpenShard>::iterator, std::less<>> shards_;
  std::map<std::string, DeletePlan, std::less<>> plans_;
  bool closed_ = false;
};

}  // namespace zv::contentstore
