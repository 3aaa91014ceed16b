// Reading a lifecycle folder's native ownership index strictly, and
// planning which folders an install rebuilds that index for: on request
// (--rebuild-ownership) or, for a Claude Code project that was copied or
// moved, on a forced refresh that finds the index gone.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "install/installtxn/ownership.h"
#include "install/installtxn/routes.h"

namespace zv::installtxn {

// <folder>/.zolvane/native-skill-paths.json as a list of texts; none when
// the file is missing. Strict: a parse failure (or a JSON null) is an error;
// otherwise it gives none.
Result<std::optional<std::vector<std::string>>> ReadRecordedNativeSkillIndexWithMode(
    const std::string& lifecycle_dir, bool strict);

// <folder>/.zolvane/native-skill-hashes.json as cleaned path to hash; empty
// when the file is missing or holds null. Anything else that is not an
// object of texts is an error.
Result<std::map<std::string, std::string>> ReadRecordedNativeSkillHashesStrict(
    const std::string& lifecycle_dir);

struct NativeOwnershipIndex {
  std::vector<std::string> nativePaths;         // recorded and present, in recorded order
  std::vector<std::string> missingNativePaths;  // recorded and absent
  std::map<std::string, std::string> nativeHashes;  // cleaned path to hash
};
// Every failure is wrapped as a NativeOwnershipIndexError.
Result<NativeOwnershipIndex> LoadNativeOwnershipIndex(const std::string& lifecycle_dir);

// What the planners need of the runtimes.
struct OwnershipRebuildServices {
  struct Manifest {
    std::string kit;
    std::vector<std::string> relPaths;  // "/"-separated, relative to the folder
  };
  // The folder's install manifest: an error when it cannot be read, none
  // when it is missing, unparseable or not version 1.
  std::function<Result<std::optional<Manifest>>(const std::string& folder)> read_manifest;
  // The runtime marker bytes a runtime ships.
  std::function<Result<std::string>(const std::string& runtime)> runtime_marker_data;
};

struct OwnershipRebuildPlan {
  std::vector<std::string> rebuild;  // cleaned lifecycle folders, in route order
  // Per folder, the cleaned full paths that may be recorded again; no entry
  // means any kit path may be.
  std::map<std::string, std::set<std::string>> allowed;
  std::map<std::string, OwnershipRebuildRecord> records;
  std::vector<std::string> notices;

  bool Rebuilds(const std::string& dir) const;
};

// For --rebuild-ownership. Fails (exit 1) when a folder to rebuild cannot be
// proven to belong to the kit.
// Formerly `planOwnershipRebuild`.
Result<OwnershipRebuildPlan> BuildOwnershipRebuildPlan(const std::string& kit,
                                                  const std::vector<InstallTargetRoute>& routes,
                                                  bool global,
                                                  const OwnershipRebuildServices& svc);
// For a forced refresh without --rebuild-ownership: Claude Code project
// folders whose index was lost although their manifest and runtime marker
// are the kit's.
OwnershipRebuildPlan PlanLostOwnershipRebuild(const std::string& kit,
                                              const std::vector<InstallTargetRoute>& routes,
                                              const OwnershipRebuildServices& svc);

}  // namespace zv::installtxn
