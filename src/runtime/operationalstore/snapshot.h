// The consistent export of the operational database.
//
// A live SQLite database is never copied raw; the store writes a
// consistent copy of itself (VACUUM INTO) into a new file and describes it.
// The operational database itself arrives with the operational store; until
// then there is nothing to export and both calls say so.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::operationalstore {

struct OperationalSnapshotInfo {
  std::string Path;
  int64_t ApplicationID = 0;
  int64_t SchemaVersion = 0;
  int64_t Size = 0;
  std::chrono::system_clock::time_point CreatedAt{};
  std::string Checksum;  // lower-case hex SHA-256 of the file
};

// "operationalstore: the operational database is not available in this
// build": the store that owns it is not part of this build yet.
const Error& ErrStoreUnavailable();

// Exports the store under home (empty: the default product home) into the
// new file dest. An empty destination fails with "operationalstore: snapshot
// destination required", an existing one with "operationalstore: snapshot
// destination already exists".
Result<OperationalSnapshotInfo> Snapshot(const ctx::Context& ctx, const std::string& home,
                                         std::chrono::nanoseconds lease_timeout,
                                         const std::string& dest);

// Checks an exported file and describes it; changes nothing.
Result<OperationalSnapshotInfo> InspectSnapshotFile(const ctx::Context& ctx,
                                                    const std::string& path);

}  // namespace zv::operationalstore
