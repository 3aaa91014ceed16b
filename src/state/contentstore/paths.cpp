/*
 * Names the store's places on disk and its errors, and ties the private-storage steps to one
 * policy. A home directory becomes StorePaths, and ShardFor turns those and a project id into the
 * database and marker paths the manager works on. ShardFor is where a project id becomes part of a
 * file name, so its checks have to hold before a path is used.
 */
#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "state/contentstore/contentstore.h"
#include "state/contentstore/internal.h"
#include "state/operationalstore/store.h"
#include "platform/privatepath/privatepath.h"

namespace zv::contentstore {

// Each sentinel is a function-local static: built on first use, so it is ready even for code that
// runs during static initialisation, and the same object is returned on every call.
const Error& ErrUnsafeStoragePath() {
  static const Error e = Error::Sentinel("contentstore: unsafe local storage path");
  return e;
}
const Error& ErrInvalidProjectID() {
  static const Error e = Error::Sentinel("contentstore: invalid project id");
  return e;
}
const Error& ErrManagerClosed() {
  static const Error e = Error::Sentinel("contentstore: manager is closed");
  return e;
}
const Error& ErrNotOptedIn() {
  static const Error e = Error::Sentinel("contentstore: project content search is not opted in");
  return e;
}
const Error& ErrStalePlan() {
  static const Error e = Error::Sentinel("contentstore: delete plan is stale");
  return e;
}
const Error& ErrQueryRejected() {
  static const Error e = Error::Sentinel("contentstore: query rejected");
  return e;
}

namespace {

// The storage steps below share this policy, so they carry the same store name and the same error
// for a rejected path.
const privatepath::Policy& policy() {
  static const privatepath::Policy p{"contentstore", ErrUnsafeStoragePath()};
  return p;
}

}  // namespace

// The suffixes are the ones SQLite gives its write-ahead log, shared memory and rollback journal.
// RemoveShardFiles goes through this list, so a new companion file has to be added here or it
// outlives a deletion.
std::vector<std::string> ShardPaths::Files() const {
  return {dbPath, dbPath + "-wal", dbPath + "-shm", dbPath + "-journal", markerPath};
}

// With /h as the absolute home, root is /h/operational and contentRoot is /h/operational/content.
Result<StorePaths> ResolvePaths(const std::string& home) {
  StorePaths p;
  ZV_ASSIGN_OR_RETURN(p.home, privatepath::AbsoluteHome(policy(), home));
  p.root = pathx::Join({p.home, "operational"});
  p.contentRoot = pathx::Join({p.root, "content"});
  return p;
}

Result<std::string> StoreDir(const std::string& home) {
  ZV_ASSIGN_OR_RETURN(StorePaths p, ResolvePaths(home));
  return p.contentRoot;
}

Result<ShardPaths> ShardFor(const StorePaths& paths, std::string_view project_id) {
  // The wrapped error carries both causes, so a caller can match ErrInvalidProjectID or the
  // validator's own error.
  if (Error e = operationalstore::ValidateID(project_id))
    return Error::Wrapping(fmt::format("{}: {}", ErrInvalidProjectID().Message(), e.Message()),
                           {ErrInvalidProjectID(), e});
  ShardPaths sp;
  sp.store = paths;
  sp.projectID = std::string(project_id);
  // Cleaned before the check below, so that ".." parts are resolved first. Project p1 gives p1.db
  // relative to the content root and passes; a path that climbed out would start with ".." and be
  // refused.
  sp.dbPath = pathx::Clean(pathx::Join({paths.contentRoot, sp.projectID + ".db"}));
  // The shard must be a bare file name directly inside the content root.
  auto rel = pathx::Rel(paths.contentRoot, sp.dbPath);
  if (!rel.ok() || rel->substr(0, 2) == ".." || pathx::IsAbs(*rel) ||
      rel->find('\\') != std::string::npos || rel->find('/') != std::string::npos)
    return ErrUnsafeStoragePath();
  sp.markerPath = pathx::Join({paths.contentRoot, sp.projectID + ".lifecycle"});
  return sp;
}

namespace detail {

Error EnsureSafeHome(const std::string& home) { return privatepath::EnsureSafeHome(policy(), home); }
Error EnsurePrivateDir(const std::string& dir) { return privatepath::EnsurePrivateDir(policy(), dir); }
Error EnsurePrivateFiles(const std::vector<std::string>& paths) {
  return privatepath::EnsurePrivateFiles(policy(), paths);
}
Error InspectPrivateFile(const std::string& path) {
  return privatepath::InspectPrivateFile(policy(), path);
}

}  // namespace detail
}  // namespace zv::contentstore
