// The analytics store's private storage, lease and lifecycle marker.
//
// <home>/analytics/analytics.db holds the index; <home>/analytics-state.json
// is both the lifecycle marker (exactly 64 bytes: {"version":1,"state":...}
// padded with spaces) and the lease file, so the lifecycle is read and
// written under the very lock that guards the store. Readers hold a shared
// lease, every change an exclusive one; two handles of one process exclude
// each other like two processes.
//
// The analytics store (insight/analyticsstore) keeps analytics/analytics.db
// and the 64-byte lifecycle marker analytics-state.json, which is also its
// lease file (shared for readers, exclusive for changes, through lockhome; the
// holder reads and writes the marker through a second handle, since the locks
// are advisory). Every operation answers with a verdict word; a read-only open
// remembers, per process, the database and log looks of its last passed quick
// check and skips the check while they stay the same.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "platform/lockhome/lockhome.h"
#include "platform/privatepath/privatepath.h"

namespace zv::analyticsstore {

// "analyticsstore: unsafe local storage path"
const Error& ErrUnsafeStoragePath();
// "analyticsstore: analytics store is busy"
const Error& ErrStoreBusy();
// "analyticsstore: lifecycle changed"
const Error& ErrLifecycleChanged();
// "analyticsstore: advisory lease busy"
const Error& ErrLeaseBusy();
// "analyticsstore: invalid analytics fact"
const Error& ErrInvalidFact();

enum class Lifecycle { kUninitialized, kEnabled, kDisabled, kDeleted };
// "uninitialized", "enabled", "disabled", "deleted".
std::string_view LifecycleText(Lifecycle l);

// Formerly `storePaths`.
struct StorePaths {
  std::string home, root, database, marker, lease, snapshots;
  // The file a new generation is written into before it replaces the
  // database.
  std::string Building() const { return database + "-next"; }
  // The database, its -wal, -shm and -journal companions, and the file of a
  // generation being written.
  std::vector<std::string> Sidecars() const;
};

Result<StorePaths> ResolvePaths(const std::string& home);
Result<std::string> StorePath(const std::string& home);

const privatepath::Policy& StoragePolicy();
// privatepath's checks and makers under the store's policy. Formerly
// `inspectSafeHome`, `inspectPrivateDir`, `inspectPrivateFile`,
// `ensureSafeHome`, `ensurePrivateDir` and `ensurePrivateFiles`.
Error InspectStoreHome(const std::string& path);
Error InspectStoreDir(const std::string& path);
Error InspectStoreFile(const std::string& path);
Error EnsureStoreHome(const std::string& path);
Error EnsureStoreDir(const std::string& path);
Error EnsurePrivateHome(const StorePaths& paths);
Error EnsureStoreFiles(const std::vector<std::string>& paths);
// Refuses a path that does not lie inside the home.
Error EnsureUnderHome(const std::string& path, const StorePaths& paths);

// A held lock on the lease file.
// Formerly `lease`.
struct Lease {
  lockhome::Lock lock;
  std::string database;
  std::string marker;
  bool Held() const { return lock.held(); }
  Error Close() { return lock.Unlock(); }
};

Result<Lease> AcquireLease(const ctx::Context& ctx, bool exclusive, std::chrono::nanoseconds wait,
                           const StorePaths& paths);
Result<Lease> ExclusiveLease(const ctx::Context& ctx, std::chrono::nanoseconds wait,
                             const StorePaths& paths);

// The lifecycle on record; "uninitialized" with every error. Takes a shared
// lock for the moment of reading and never waits (ErrLeaseBusy).
Result<Lifecycle> ReadLifecycle(const std::string& home);
// An empty marker is "uninitialized" beside a missing or empty database,
// else "deleted"; anything but a version-1 marker is "deleted".
Lifecycle LifecycleFromMarker(std::string_view content, const std::string& database);
Result<Lifecycle> LifecycleWithLease(const Lease& l);
Error RequireLifecycle(const Lease& l, Lifecycle expected);
// Rewrites the marker in place and flushes it.
Error WriteLifecycleWithLease(Lifecycle state, const Lease* l, const StorePaths& paths);
// The 64 bytes of a marker.
std::string MarkerBytes(Lifecycle state);

}  // namespace zv::analyticsstore
