// SQLite databases in checkpoints: a live database is never copied byte for
// byte. Each one is captured by a snapshot SQLite writes itself from a
// read-only connection (VACUUM INTO), checked (PRAGMA quick_check) and
// described by its application id and schema version. The sidecars (-wal,
// -shm, -journal) are never captured on their own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::backups {

bool IsSQLiteSidecar(std::string_view name);
// A database suffix and the 16-byte SQLite header; never fails.
bool LooksLikeSQLite(const std::string& path);
// "file:<escaped path>?_pragma=busy_timeout%285000%29[&mode=ro]".
std::string SqliteReadURI(std::string_view path, bool read_only);

struct SqliteSnapshotInfo {
  int64_t ApplicationID = 0;
  int64_t SchemaVersion = 0;
};
// Writes a consistent, checked copy of src to dst.
Result<SqliteSnapshotInfo> SnapshotSQLite(const ctx::Context& ctx, const std::string& src,
                                          const std::string& dst);
// The identity of a database file, after a quick check.
Result<SqliteSnapshotInfo> InspectSQLite(const ctx::Context& ctx, const std::string& path);

// One database of a plan to snapshot, at its position in the plan's items.
struct CheckpointDBItem {
  size_t index = 0;
  std::string root;
  std::string rel;
  std::string abs;
};
struct CheckpointDBSnapshot {
  std::string path;
  SqliteSnapshotInfo info;  // NOLINT(readability-identifier-naming)
  Error err;
};
// Snapshots every database into dir (created 0700 when there is one): the
// operational store's first, under its shared lease, then the others.
Result<std::map<size_t, CheckpointDBSnapshot>> SnapshotCheckpointDatabases(
    const ctx::Context& ctx, const std::vector<CheckpointDBItem>& items, const std::string& dir);

// Takes the operational store's lease; the result releases it.
Result<std::function<void()>> HoldOperationalLease(const ctx::Context& ctx, bool exclusive);

}  // namespace zv::backups
