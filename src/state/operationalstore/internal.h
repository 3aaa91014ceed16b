// The operational store's own steps, shared by its files and its tests.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "platform/lockhome/lockhome.h"
#include "state/operationalstore/store.h"
#include "platform/privatepath/privatepath.h"
#include "platform/sqlitedb/sqlitedb.h"

namespace zv::operationalstore {

inline constexpr auto kDefaultWait = std::chrono::seconds(2);
std::chrono::nanoseconds EffectiveWait(std::chrono::nanoseconds wait);

// Formerly resolvePaths.
Result<StorePaths> ResolvePaths(const std::string& home);

// The store's privacy policy: its prefix and ErrUnsafeStoragePath.
const privatepath::Policy& StoragePolicy();
// Formerly `inspectSafeHome`.
Error InspectStoreHome(const std::string& path);
// Formerly `inspectPrivateDir`.
Error InspectStoreDir(const std::string& path);
// Formerly `inspectPrivateFile`.
Error InspectStoreFile(const std::string& path);
// Formerly ensurePrivateHome.
Error EnsurePrivateHome(const std::string& home, const std::string& root);
// Formerly `ensurePrivateFiles`.
Error EnsureStoreFilesPrivate(const std::vector<std::string>& paths);

// One connection on the database: busy timeout 5000 ms and foreign keys on,
// read-only handles opened read-only. Opening does not create the file.
// Formerly openDatabase.
Result<sqlitedb::DB> OpenDatabase(const std::string& path, bool read_only);
// Formerly applyConnectionPragmas.
Error ApplyConnectionPragmas(const ctx::Context& ctx, sqlitedb::DB& db);
// Formerly enableIncrementalAutoVacuum.
Error EnableIncrementalAutoVacuum(const ctx::Context& ctx, sqlitedb::DB& db);
// Formerly verifyAutoVacuumIncremental.
Error VerifyAutoVacuumIncremental(const ctx::Context& ctx, sqlitedb::DB& db);
// Formerly enableWAL.
Error EnableWAL(const ctx::Context& ctx, sqlitedb::DB& db);
// Formerly verifyJournalModeWAL.
Error VerifyJournalModeWAL(const ctx::Context& ctx, sqlitedb::DB& db);
// By the error's words: full, disk i/o, permission, readonly: permission;
// malformed, corrupt: corrupt; anything else: incompatible.
// Formerly classifyDBError.
Health ClassifyDBError(const Error& err);

// The lease: a lock on operational.lock held by one open handle.
// Formerly acquireLease.
Result<lockhome::Lock> AcquireLease(const ctx::Context& ctx, bool exclusive,
                                    std::chrono::nanoseconds wait, bool create,
                                    const StorePaths& paths);
// Formerly exclusiveLease.
Result<lockhome::Lock> ExclusiveLease(const ctx::Context& ctx, std::chrono::nanoseconds wait,
                                      const StorePaths& paths);

// The compatibility check every open and inspection runs on a handle; with
// whole, also SQLite's quick_check, which reads every page of the database.
// Formerly fastCompatibility.
std::pair<Health, Error> FastCompatibility(const ctx::Context& ctx, sqlitedb::DB& db, bool whole = true);
// Whether the last connection to the database ended without closing it: a
// write-ahead log left with frames in it (a clean close checkpoints it away).
bool EndedUncleanly(const StorePaths& paths);

}  // namespace zv::operationalstore

namespace zv::operationalstore {
// OpenRead's steps on resolved paths; without check_compat the caller runs
// the compatibility check itself (an inspection reads the version after it).
OpenResult OpenReadOnly(const ctx::Context& ctx, const StorePaths& paths,
                        std::chrono::nanoseconds wait, bool check_compat);
}  // namespace zv::operationalstore

namespace zv::operationalstore {
// A LIKE pattern (escape "\") for texts that begin with prefix.
// Formerly likePrefix.
std::string LikePrefix(std::string_view prefix);
}  // namespace zv::operationalstore
