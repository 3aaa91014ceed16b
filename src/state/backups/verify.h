// Verification: a committed snapshot is still what its manifest says.
//
// Three layers, in order: the manifest's seal, its topology (every data
// path safe and unique, every destination canonical and unique, bundle
// roots canonical), and every copied file's bytes. Nothing is written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/backups/store.h"
#include "platform/fsutil/root.h"

namespace zv::backups {

enum class Status : int { Unknown = 0, OK = 1, Corrupt = 2 };
// "unknown", "ok", "corrupt" ("unknown" for any other number).
std::string_view String(Status s);

// Corrupt findings wrap ErrSnapshotCorrupt; Unknown means verification
// could not finish (not found, unreadable, an I/O error, cancellation).
struct VerifyResult {
  Status status = Status::Unknown;
  Error err;
};

VerifyResult Verify(const ctx::Context& ctx, std::string_view id);
VerifyResult VerifyRecord(const ctx::Context& ctx, const std::string& folder,
                          const BackupRecord& rec);
VerifyResult VerifyRecordAtRoot(const ctx::Context& ctx, const fsutil::Root& root,
                                const BackupRecord& rec);
// The snapshot's data folder, canonicalised and opened without following
// links; nothing is created.
Result<std::shared_ptr<fsutil::Root>> OpenVerifiedDataRoot(const std::string& data_dir);

// The canonical destinations of the files and of the absent files, in
// record order.
struct Topology {
  std::vector<std::string> files;
  std::vector<std::string> absent;
};
Result<Topology> ValidateManifestTopology(const BackupRecord& rec);

}  // namespace zv::backups
