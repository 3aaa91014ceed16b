// The shard database and private-storage steps the manager is built from,
// open to the package's tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "state/contentstore/contentstore.h"
#include "platform/sqlitedb/sqlitedb.h"

namespace zv::contentstore::detail {

// The shard's application_id: "ZVC1" read as a big-endian 32-bit number.
inline constexpr int64_t kApplicationID = 0x5A564331;
inline constexpr int64_t kSchemaVersion = 1;

// ---- private storage ----
Error EnsureSafeHome(const std::string& home);
Error EnsurePrivateDir(const std::string& dir);
Error EnsurePrivateFiles(const std::vector<std::string>& paths);
Error InspectPrivateFile(const std::string& path);

// ---- the shard database ----

// Opens a shard (never creating it, never through a link) with the
// settings every connection carries: a 5000 ms busy timeout, foreign keys
// on, deleted content overwritten (secure_delete).
Result<sqlitedb::DB> OpenDatabase(const std::string& path, bool read_only);
// Checks that the connection enforces foreign keys.
Error ApplyConnectionPragmas(sqlitedb::DB& db);
// Switches the file to write-ahead logging (kept in the file).
Error EnableWAL(sqlitedb::DB& db);
// The health a database error stands for, from its words.
Health ClassifyDBError(const Error& err);
// Stamps, schema and metadata of a new shard, in one transaction, then WAL.
Error InitializeShard(sqlitedb::DB& db, std::string_view project_id);
// Whether a shard may be trusted: its stamps, its project binding and
// SQLite's quick check. Reads only.
std::pair<Health, Error> FastCompatibility(sqlitedb::DB& db, std::string_view project_id);

// ---- the lifecycle marker ----
Error WriteLifecycleMarker(const ShardPaths& sp, Lifecycle word);
std::pair<Lifecycle, Error> ReadLifecycleMarker(const ShardPaths& sp);
// Removes the database, its companions and the marker; every removal is
// tried and the first failure other than "not found" comes back.
Error RemoveShardFiles(const ShardPaths& sp);
// The shard's build generation; 0 without a shard or a readable number.
Result<int64_t> ReadGeneration(const ShardPaths& sp);

}  // namespace zv::contentstore::detail
