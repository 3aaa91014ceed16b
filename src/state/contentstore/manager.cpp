/*
 * Runs the life of per-project content shards: opt in, report status, disable, delete in two
 * steps, rebuild. Public calls turn a project id into paths with ShardFor, then work on two places
 * that hold the lifecycle word: a marker file beside the database and a row inside it; status goes
 * by the marker. Cached connections live in lru_, indexed by shards_, and share mu_ with plans_
 * and closed_. StatusOf uses a short-lived connection of its own instead of the cache. A deletion
 * must first be planned with PlanDelete, whose id ApplyDelete then redeems on the same Manager.
 */
#include <fcntl.h>

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/timefmt/timefmt.h"
#include "state/contentstore/contentstore.h"
#include "state/contentstore/internal.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "state/operationalstore/store.h"

namespace zv::contentstore {

// These words are stored in the marker file and in the shard's lifecycle row, and
// ReadLifecycleMarker compares against the same spelling. Changing one here would make markers
// already on disk read as absent.
std::string_view LifecycleText(Lifecycle l) {
  switch (l) {
    case Lifecycle::kEnabled: return "enabled";
    case Lifecycle::kDisabled: return "disabled";
    case Lifecycle::kAbsent: return "absent";
  }
  return "absent";
}

std::string_view Disclosure() {
  return "Searchable content is stored as plaintext in a local SQLite shard unless the operating "
         "system disk is encrypted.";
}

// Zero counts and an empty disclosure are left out, so a reader must take a missing documentCount
// as 0. DeletePlan::ToJSON differs: it writes its counts even when they are 0.
json::Value Status::ToJSON() const {
  json::Object o;
  o.Set("projectId", ProjectID);
  o.Set("lifecycle", std::string(LifecycleText(lifecycle)));
  o.Set("health", std::string(HealthText(health)));
  if (DocumentCount != 0) o.Set("documentCount", DocumentCount);
  if (LogicalBytes != 0) o.Set("logicalBytes", LogicalBytes);
  if (!Disclosure.empty()) o.Set("disclosure", Disclosure);
  return json::Value(std::move(o));
}

json::Value DeletePlan::ToJSON() const {
  json::Object o;
  o.Set("planId", PlanID);
  o.Set("projectId", ProjectID);
  o.Set("documentCount", DocumentCount);
  o.Set("logicalBytes", LogicalBytes);
  o.Set("generation", Generation);
  o.Set("createdAt", CreatedAt);
  return json::Value(std::move(o));
}

namespace detail {
namespace {

std::string base(const std::string& path) { return pathx::Base(path); }

}  // namespace

// The word goes to a temporary file that is then renamed over the marker, so a reader finds the
// old word or the new one, not a half-written file. For a marker named p1.lifecycle the temporary
// name is p1.lifecycle.tmp, in the same directory, which the rename needs.
Error WriteLifecycleMarker(const ShardPaths& sp, Lifecycle word) {
  ZV_TRY_STATUS(EnsurePrivateDir(sp.store.contentRoot));
  ZV_ASSIGN_OR_RETURN(fsutil::Root root, fsutil::Root::Open(sp.store.contentRoot));
  const std::string tmp = base(sp.markerPath) + ".tmp";
  {
    ZV_ASSIGN_OR_RETURN(fsutil::File f,
                        root.OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ZV_TRY_STATUS(f.Write(std::string(LifecycleText(word)) + "\n"));
    // Closed before the rename, so a write error that only shows up at close leaves the old marker
    // in place.
    ZV_TRY_STATUS(f.Close());
  }
  if (Error e = root.Rename(tmp, base(sp.markerPath))) {
    (void)root.Remove(tmp);
    return e;
  }
  return EnsurePrivateFiles({sp.markerPath});
}

// Tells three cases apart: a readable regular file gives its word, nothing at that path gives
// absent without an error, and an entry that is not a regular file gives absent with
// ErrUnsafeStoragePath. A file with an unknown word also counts as absent, without an error.
std::pair<Lifecycle, Error> ReadLifecycleMarker(const ShardPaths& sp) {
  auto text = fsutil::ReadRegularIfPresent(sp.markerPath);
  if (!text.ok()) return {Lifecycle::kAbsent, text.error()};
  if (!text->has_value()) {
    // A link or another kind of entry where the marker belongs is no marker
    // this store wrote.
    auto look = fsutil::Lstat(sp.markerPath);
    if (look.ok()) return {Lifecycle::kAbsent, ErrUnsafeStoragePath()};
    if (!fsutil::IsNotExist(look.error())) return {Lifecycle::kAbsent, look.error()};
    return {Lifecycle::kAbsent, {}};
  }
  std::string_view w = **text;
  // Strips the newline WriteLifecycleMarker adds, and other blanks at either end: "enabled\n" is
  // compared as "enabled". The comparison is case-sensitive.
  while (!w.empty() && std::string_view("\t\n\r ").find(w.front()) != std::string_view::npos)
    w.remove_prefix(1);
  while (!w.empty() && std::string_view("\t\n\r ").find(w.back()) != std::string_view::npos)
    w.remove_suffix(1);
  if (w == "enabled") return {Lifecycle::kEnabled, {}};
  if (w == "disabled") return {Lifecycle::kDisabled, {}};
  return {Lifecycle::kAbsent, {}};
}

Error RemoveShardFiles(const ShardPaths& sp) {
  auto root = fsutil::Root::Open(sp.store.contentRoot);
  // Without a content root there is nothing to remove, which counts as success.
  if (!root.ok()) return fsutil::IsNotExist(root.error()) ? Error() : root.error();
  Error first;
  for (const std::string& path : sp.Files()) {
    Error e = root->Remove(base(path));
    if (e && !fsutil::IsNotExist(e) && !first) first = e;
  }
  return first;
}

// Yields 0 for a missing shard, a missing row or text that is not wholly a number: "12" gives 12,
// "12x" gives 0. A shard that cannot be opened or queried gives an error instead, and callers
// treat that differently from 0.
Result<int64_t> ReadGeneration(const ShardPaths& sp) {
  auto look = fsutil::Lstat(sp.dbPath);
  // Other Lstat failures fall through on purpose: opening the database then reports what is wrong.
  if (!look.ok() && fsutil::IsNotExist(look.error())) return int64_t{0};
  ZV_ASSIGN_OR_RETURN(sqlitedb::DB db, OpenDatabase(sp.dbPath, true));
  auto v = db.QueryText("SELECT value FROM shard_metadata WHERE key = 'build_generation'");
  if (!v.ok()) {
    if (errors::Is(v.error(), sqlitedb::ErrNoRows())) return int64_t{0};
    return v.error();
  }
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size()) return int64_t{0};
  return n;
}

namespace {

// Sets the lifecycle word inside the shard too; a missing shard is left so.
// Formerly setShardLifecycle.
Error SetShardLifecycle(const ShardPaths& sp, Lifecycle word) {
  auto look = fsutil::Lstat(sp.dbPath);
  if (!look.ok() && fsutil::IsNotExist(look.error())) return {};
  ZV_ASSIGN_OR_RETURN(sqlitedb::DB db, OpenDatabase(sp.dbPath, false));
  // The upsert also covers a shard that has no lifecycle row yet. Its error is the one returned; a
  // failure to close is dropped.
  Error e = db.Exec(
      "INSERT INTO shard_metadata(key, value) VALUES('lifecycle', ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {std::string(LifecycleText(word))});
  (void)db.Close();
  return e;
}

}  // namespace
}  // namespace detail

// ---- the manager ----

Result<std::unique_ptr<Manager>> Manager::New(const std::string& home, int max_open) {
  // Only resolves paths; no shard is opened until a call needs one. A max_open of zero or less
  // means 8 cached connections.
  ZV_ASSIGN_OR_RETURN(StorePaths paths, ResolvePaths(home));
  return std::unique_ptr<Manager>(new Manager(std::move(paths), max_open > 0 ? max_open : 8));
}

Manager::~Manager() { (void)Close(); }

// May be called more than once, and the destructor calls it again: later calls see closed_ and
// return no error. Each cached connection is closed even if an earlier one failed, and the first
// failure is returned. Pending delete plans are lost with it.
Error Manager::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return {};
  closed_ = true;
  Error first;
  for (OpenShard& s : lru_) {
    Error e = s.db.Close();
    if (e && !first) first = e;
  }
  lru_.clear();
  shards_.clear();
  plans_.clear();
  return first;
}

// An early check only: the lock is released on return, so Close may run right after it.
// OpenShardDB and PlanDelete therefore test closed_ again while they hold the lock to change
// shared state.
Error Manager::EnsureOpen() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_ ? ErrManagerClosed() : Error();
}

size_t Manager::OpenShards() {
  std::lock_guard<std::mutex> lock(mu_);
  return lru_.size();
}

// Returns a connection still owned by lru_. The pointer lasts until that entry is evicted, closed
// by CloseShard or Close, or replaced by a writable one, so callers should use it at once and not
// keep it. The front of lru_ is the most recently used entry, and shards_ maps each project to its
// list node.
Result<sqlitedb::DB*> Manager::OpenShardDB(std::string_view project_id, bool read_only) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return ErrManagerClosed();
  if (auto it = shards_.find(project_id); it != shards_.end()) {
    // A writable connection also serves readers, but a read-only one cannot serve a writer and is
    // closed and reopened below.
    if (read_only || !it->second->readOnly) {
      // splice moves the node without invalidating iterators, so the one held in shards_ stays
      // correct.
      lru_.splice(lru_.begin(), lru_, it->second);
      return &lru_.front().db;
    }
    (void)it->second->db.Close();
    lru_.erase(it->second);
    shards_.erase(it);
  }
  ZV_ASSIGN_OR_RETURN(ShardPaths sp, ShardFor(paths_, project_id));
  // Opened before anything is evicted, so a shard that fails to open does not push out a working
  // one.
  ZV_ASSIGN_OR_RETURN(sqlitedb::DB db, detail::OpenDatabase(sp.dbPath, read_only));
  // Makes room for one more. With a limit of 2 and B, A cached (B most recent), opening C closes A
  // and leaves C, B.
  while (lru_.size() >= static_cast<size_t>(max_open_)) {
    (void)lru_.back().db.Close();
    // The index entry goes first, because its key is read from the node that pop_back destroys.
    shards_.erase(lru_.back().projectID);
    lru_.pop_back();
  }
  lru_.push_front(OpenShard{sp.projectID, std::move(db), read_only});
  shards_[sp.projectID] = lru_.begin();
  return &lru_.front().db;
}

// Drops the cached connection ahead of a change to the shard's files or lifecycle; a project that
// is not cached is left alone. It takes mu_ itself, so it must not be called with the lock held.
void Manager::CloseShard(std::string_view project_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = shards_.find(project_id);
  if (it == shards_.end()) return;
  (void)it->second->db.Close();
  lru_.erase(it->second);
  shards_.erase(it);
}

// Works from cheap checks to costly ones and stops at the first that fails: marker, presence of
// the file, its privacy, opening, then FastCompatibility. The error is set together with the
// health it led to, while a missing database is a normal answer without an error. The lifecycle
// comes from the marker; the row inside the shard is not read here.
std::pair<Status, Error> Manager::StatusOf(const ctx::Context&, const ShardPaths& sp) {
  Status st;
  st.ProjectID = sp.projectID;
  st.Disclosure = std::string(Disclosure());
  auto [life, merr] = detail::ReadLifecycleMarker(sp);
  if (merr) {
    st.health = Health::kPermission;
    return {st, merr};
  }
  st.lifecycle = life;
  auto look = fsutil::Lstat(sp.dbPath);
  if (!look.ok()) {
    if (fsutil::IsNotExist(look.error())) return {st, {}};
    st.health = Health::kPermission;
    return {st, look.error()};
  }
  if (Error e = detail::InspectPrivateFile(sp.dbPath)) {
    st.health = Health::kPermission;
    return {st, e};
  }
  auto db = detail::OpenDatabase(sp.dbPath, true);
  if (!db.ok()) {
    st.health = detail::ClassifyDBError(db.error());
    return {st, db.error()};
  }
  auto [health, cerr] = detail::FastCompatibility(*db, sp.projectID);
  st.health = health;
  if (health != Health::kReady) return {st, cerr};
  // Disabled replaces only a ready health, so a damaged shard that is also disabled still shows
  // its damage.
  if (st.lifecycle == Lifecycle::kDisabled) st.health = Health::kDisabled;
  // The counts are information only: a failed read leaves them 0.
  if (auto q = db->Query(
          "SELECT COUNT(*), COALESCE(SUM(LENGTH(body)+LENGTH(title)), 0) FROM content_documents",
          {});
      q.ok()) {
    if (auto row = q->Step(); row.ok() && *row) {
      st.DocumentCount = q->Int(0);
      st.LogicalBytes = q->Int(1);
    }
  }
  (void)db->Close();
  return {st, {}};
}

std::pair<Status, Error> Manager::GetStatus(const ctx::Context& ctx, std::string_view project_id) {
  if (Error e = EnsureOpen()) return {Status{}, e};
  auto sp = ShardFor(paths_, project_id);
  if (!sp.ok()) return {Status{}, sp.error()};
  return StatusOf(ctx, *sp);
}

// Shared by Enable and Rebuild. An existing database is only marked enabled again; a missing one
// is created, initialised, closed and made private, and the marker is written last, once those
// steps have succeeded. Search asks for the enabled marker, so this order keeps a new shard out of
// searches until it is complete.
std::pair<Status, Error> Manager::enable(const ctx::Context& ctx, const ShardPaths& sp) {
  Status failed;
  failed.ProjectID = sp.projectID;
  auto fail = [&](Health h, Error e) {
    failed.health = h;
    return std::pair<Status, Error>{failed, e};
  };
  if (Error e = detail::EnsureSafeHome(sp.store.home)) return fail(Health::kPermission, e);
  if (Error e = detail::EnsurePrivateDir(sp.store.root)) return fail(Health::kPermission, e);
  if (Error e = detail::EnsurePrivateDir(sp.store.contentRoot)) return fail(Health::kPermission, e);
  auto look = fsutil::Lstat(sp.dbPath);
  if (look.ok()) {
    // An existing shard is re-enabled as it is; its status tells its health.
    if (Error e = detail::WriteLifecycleMarker(sp, Lifecycle::kEnabled))
      return fail(Health::kPermission, e);
    if (Error e = detail::SetShardLifecycle(sp, Lifecycle::kEnabled))
      return fail(detail::ClassifyDBError(e), e);
    return StatusOf(ctx, sp);
  }
  if (!fsutil::IsNotExist(look.error())) return fail(Health::kPermission, look.error());
  // A half-built database must not stay behind: the next call would find the file and take the
  // re-enable branch above, which does not create the schema.
  auto cleanup = [&]() { (void)detail::RemoveShardFiles(sp); };
  {
    // Exclusive: of two racing enables only one initialises the shard.
    auto root = fsutil::Root::Open(sp.store.contentRoot);
    if (!root.ok()) return fail(Health::kPermission, root.error());
    // OpenDatabase never creates a file, so it is made here, with mode 0600 from the start; SQLite
    // accepts an empty file as a new database. A failure returns without cleanup, since the file
    // may belong to the call that won the race.
    auto f = root->OpenFile(pathx::Base(sp.dbPath), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (!f.ok()) return fail(Health::kPermission, f.error());
    if (Error e = f->Close()) return fail(Health::kPermission, e);
  }
  if (Error e = detail::EnsurePrivateFiles({sp.dbPath})) {
    if (auto root = fsutil::Root::Open(sp.store.contentRoot); root.ok())
      (void)root->Remove(pathx::Base(sp.dbPath));
    return fail(Health::kPermission, e);
  }
  auto db = detail::OpenDatabase(sp.dbPath, false);
  if (!db.ok()) {
    cleanup();
    return fail(detail::ClassifyDBError(db.error()), db.error());
  }
  if (Error e = detail::InitializeShard(*db, sp.projectID)) {
    (void)db->Close();
    cleanup();
    return fail(detail::ClassifyDBError(e), e);
  }
  if (Error e = db->Close()) {
    cleanup();
    return fail(Health::kCorrupt, e);
  }
  // Covers the -wal and -shm companions too, which SQLite may have made once the shard switched to
  // write-ahead logging.
  if (Error e = detail::EnsurePrivateFiles(sp.Files())) return fail(Health::kPermission, e);
  if (Error e = detail::WriteLifecycleMarker(sp, Lifecycle::kEnabled))
    return fail(Health::kPermission, e);
  return StatusOf(ctx, sp);
}

std::pair<Status, Error> Manager::Enable(const ctx::Context& ctx, std::string_view project_id) {
  if (Error e = EnsureOpen()) return {Status{}, e};
  auto sp = ShardFor(paths_, project_id);
  if (!sp.ok()) return {Status{}, sp.error()};
  return enable(ctx, *sp);
}

// Keeps the database and its documents, so Enable can bring them back. The marker is changed
// before the row: if the second step fails, the shard already counts as disabled, because status
// goes by the marker.
Error Manager::Disable(const ctx::Context&, std::string_view project_id) {
  ZV_TRY_STATUS(EnsureOpen());
  ZV_ASSIGN_OR_RETURN(ShardPaths sp, ShardFor(paths_, project_id));
  auto look = fsutil::Lstat(sp.dbPath);
  if (!look.ok() && fsutil::IsNotExist(look.error())) return ErrNotOptedIn();
  CloseShard(sp.projectID);
  ZV_TRY_STATUS(detail::WriteLifecycleMarker(sp, Lifecycle::kDisabled));
  return detail::SetShardLifecycle(sp, Lifecycle::kDisabled);
}

// Deletes nothing: it records what a deletion would remove and returns an id for ApplyDelete. The
// plan is held only in plans_, so another Manager or a later process does not know it.
Result<DeletePlan> Manager::PlanDelete(const ctx::Context& ctx, std::string_view project_id) {
  ZV_TRY_STATUS(EnsureOpen());
  ZV_ASSIGN_OR_RETURN(ShardPaths sp, ShardFor(paths_, project_id));
  auto [st, err] = StatusOf(ctx, sp);
  // A corrupt, busy or incompatible shard cannot be planned away; a rebuild
  // replaces it.
  if (err) return err;
  // Both must be absent to refuse. A marker left without a database, or a database without a
  // marker, can still be planned for deletion.
  if (st.lifecycle == Lifecycle::kAbsent && st.health == Health::kAbsent) return ErrNotOptedIn();
  auto gen = detail::ReadGeneration(sp);
  DeletePlan plan;
  plan.ProjectID = sp.projectID;
  plan.DocumentCount = st.DocumentCount;
  plan.LogicalBytes = st.LogicalBytes;
  plan.Generation = gen.ok() ? *gen : 0;
  unsigned char id[16];
  ZV_TRY_STATUS(operationalstore::CryptoEntropy(id, sizeof id));
  // Two digits per byte, so 16 random bytes give 32 hex characters; a byte of 10 becomes "0a", not
  // "a".
  for (unsigned char b : id) plan.PlanID += fmt::format("{:02x}", b);
  plan.CreatedAt = timefmt::FormatRFC3339NanoUTC(std::chrono::system_clock::now());
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return ErrManagerClosed();
  plans_[plan.PlanID] = plan;
  return plan;
}

// The plan must exist, belong to this project and match the shard's current generation. If it was
// made at generation 1 and the database has since vanished, the generation reads 0 and the plan is
// stale. The plan is dropped only after the files are removed.
Error Manager::ApplyDelete(const ctx::Context&, std::string_view project_id,
                           std::string_view plan_id) {
  ZV_TRY_STATUS(EnsureOpen());
  ZV_ASSIGN_OR_RETURN(ShardPaths sp, ShardFor(paths_, project_id));
  DeletePlan plan;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = plans_.find(plan_id);
    if (it == plans_.end() || it->second.ProjectID != sp.projectID) return ErrStalePlan();
    // Copied so that the lock can be released: the file work below is slow, and CloseShard locks
    // mu_, which is not recursive.
    plan = it->second;
  }
  // A shard rebuilt since the plan is another shard; a generation that
  // cannot be read does not stop the deletion.
  if (auto gen = detail::ReadGeneration(sp); gen.ok() && *gen != plan.Generation)
    return ErrStalePlan();
  CloseShard(sp.projectID);
  ZV_TRY_STATUS(detail::RemoveShardFiles(sp));
  std::lock_guard<std::mutex> lock(mu_);
  plans_.erase(std::string(plan_id));
  return {};
}

// Needs no delete plan and does not ask for the status first, so it also serves a shard too
// damaged for PlanDelete. With the old database and marker gone, enable builds an empty shard, and
// its content has to be indexed again.
std::pair<Status, Error> Manager::Rebuild(const ctx::Context& ctx, std::string_view project_id) {
  if (Error e = EnsureOpen()) return {Status{}, e};
  auto sp = ShardFor(paths_, project_id);
  if (!sp.ok()) return {Status{}, sp.error()};
  CloseShard(sp->projectID);
  (void)detail::RemoveShardFiles(*sp);
  return enable(ctx, *sp);
}

}  // namespace zv::contentstore
