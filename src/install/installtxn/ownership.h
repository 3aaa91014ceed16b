// Rebuilding a lifecycle folder's native ownership index.
//
// Each native install records what it wrote in <lifecycle>/.zolvane/
// native-skill-paths.json and native-skill-hashes.json. When that index is
// unreadable, refresh refuses and names the command that rebuilds it. The
// rebuild runs inside the install's emit transaction: it first writes the
// rebuild record <lifecycle>/.zolvane/ownership-rebuild.json (atomically, so
// an interruption never leaves half a record), then removes the old index;
// after the adapters recorded the new one, the record goes. A process that
// dies in between leaves the record, and the index loader refuses the folder
// until a later rebuild completes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"

namespace zv::installtxn {

class EmitTransaction;

inline constexpr std::string_view kOwnershipRebuildRecord = ".zolvane/ownership-rebuild.json";
inline constexpr std::string_view kNativeSkillPaths = ".zolvane/native-skill-paths.json";
inline constexpr std::string_view kNativeSkillHashes = ".zolvane/native-skill-hashes.json";

// The mark of every failure to read or check a folder's ownership index.
struct NativeOwnershipIndexError {};
Error NewNativeOwnershipIndexError(Error cause);

// The payload of the rebuild-required error.
struct RebuildOwnershipRequiredError {
  std::string kit;
  std::string target;
  bool global = false;
  std::string command;
};

struct OwnershipRebuildRecord {
  std::string Kit;
  std::optional<std::vector<std::string>> Paths;  // null when no old list was available
};

// "zv kit refresh <kit> [--global] [--target <t>] --rebuild-ownership --yes"
std::string RebuildOwnershipCommand(const std::string& kit, const std::string& target,
                                    bool global);
// The rebuild-required error when err holds an index failure, else
// prefix + err.
Error WithRebuildOwnershipRoute(const std::string& prefix, const Error& err, const std::string& kit,
                                const std::string& target, bool global);
struct RebuildRecovery {
  std::string command;
  bool global = false;
  bool found = false;
};
RebuildRecovery RebuildOwnershipRecovery(const Error& err);

// The "cannot prove ... belongs to kit" refusal.
Error NewRebuildRootUnprovenError(const std::string& dir, const std::string& kit,
                                  const std::string& reason, const std::string& fresh_cmd);

std::string EncodeOwnershipRebuildRecord(const OwnershipRebuildRecord& r);
struct RebuildRecordRead {
  std::optional<OwnershipRebuildRecord> record;
  bool present = false;
};
RebuildRecordRead ReadOwnershipRebuildRecord(const std::string& lifecycle_dir);

// The folder and its .zolvane exist, no rebuild record is present, and both
// index files are missing.
bool LostNativeOwnershipIndex(const std::string& lifecycle_dir);
// The file at path is a regular file whose bytes (CRLF read as LF) are the
// marker the runtime ships.
bool ShippedRuntimeMarker(const std::string& path, std::string_view marker_bytes);

Error QuarantineNativeOwnershipIndex(EmitTransaction* txn, const std::string& lifecycle_dir,
                                     const std::string& kit,
                                     const std::optional<std::vector<std::string>>& old_paths);
Error FinishOwnershipRebuild(EmitTransaction* txn, const std::string& lifecycle_dir);

}  // namespace zv::installtxn
