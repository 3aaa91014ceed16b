// Consistent copies of the operational store for checkpoints.
//
// A live SQLite database is never copied raw: Snapshot opens the store for
// writing (so the copy is taken under the exclusive lease), has SQLite write
// a compacted copy of itself (VACUUM INTO) into a private file, checks it and
// describes it. InspectSnapshotFile checks such a file again before a
// checkpoint is trusted or restored.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::operationalstore {

struct OperationalSnapshotInfo {
  std::string Path;  // set by Snapshot only
  int64_t ApplicationID = 0;
  int64_t SchemaVersion = 0;
  int64_t Size = 0;
  std::chrono::system_clock::time_point CreatedAt{};  // set by Snapshot only
  std::string Checksum;  // lower-case hex SHA-256 of the file
};

// Writes a checked copy of the store under home (empty: $HOME/.zolvane) to
// the new file dest. Failures: "operationalstore: snapshot destination
// required", "operationalstore: snapshot destination already exists" (before
// the store is opened), "operationalstore: store health \"busy\"" and the
// like when the store cannot be opened, and the copy's own errors. No failed
// snapshot leaves a file behind.
Result<OperationalSnapshotInfo> Snapshot(const ctx::Context& ctx, const std::string& home,
                                         std::chrono::nanoseconds wait, const std::string& dest);

// Checks that the file at path is a private, sound copy of the store (its
// application id, schema version and quick check) and describes it.
Result<OperationalSnapshotInfo> InspectSnapshotFile(const ctx::Context& ctx,
                                                    const std::string& path);

}  // namespace zv::operationalstore
