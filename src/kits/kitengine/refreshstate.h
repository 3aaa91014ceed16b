// What an earlier install left in one lifecycle folder, read before a
// forced install re-emits the kit over it: the install manifest, checked
// entry by entry, the native ownership index and the line-ending record.
// A forced install refuses when any of it cannot be trusted, since it
// decides which files belong to the kit.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapters/framework/lineendings.h"
#include "adapters/framework/manifest.h"
#include "base/errors/result.h"

namespace zv::kitengine {

struct ForceRefreshState {
  std::string root;     // the lifecycle folder, absolute and clean
  std::string kitName;  // the kit of the earlier install; may be empty
  std::optional<framework::InstallManifest> manifest;
  std::vector<std::string> nativePaths;             // recorded and present
  std::map<std::string, std::string> nativeHashes;  // clean path to hash
  std::vector<std::string> missingNativePaths;      // recorded and absent
  framework::LineEndingHashes lineEndings;
};

// Reads the state of a lifecycle folder. With skip_native the ownership
// index is not read (its folder is being rebuilt in this run) and the state
// holds no native paths or hashes. A non-empty expected kit must be the
// manifest's. A failure of the ownership index is returned as the index
// loader gives it, so a caller can offer the rebuild.
Result<ForceRefreshState> LoadForceRefreshStateWith(const std::string& lifecycle_dir,
                                                    bool skip_native,
                                                    const std::string& expected_kit = "");
Result<ForceRefreshState> LoadForceRefreshState(const std::string& lifecycle_dir,
                                                const std::string& expected_kit = "");

}  // namespace zv::kitengine
