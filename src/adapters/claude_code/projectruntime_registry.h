// Rewriting Claude Code's project plugin registries (installed_plugins.json,
// known_marketplaces.json) without overwriting them in place: the new content
// is staged beside the registry, the registry is moved aside under its
// tombstone name and proven to be the file that was read, the staged file is
// published without replacing anything, and the tombstone is deleted. A
// tombstone left by an interrupted run is settled before the next change.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "adapters/claude_code/tombstone.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "platform/fsutil/root.h"

namespace zv::claude_code {

struct RegistryMutationResult {
  bool changed = false;  // something was removed
  bool remove = false;   // the registry is now empty; the whole file should go
};
using ProjectRegistryMutation = std::function<RegistryMutationResult(json::Object&)>;

struct ProjectRegistryPostimage {
  std::string bytes;  // set only when changed and not remove
  bool changed = false;
  bool remove = false;
};
// The registry's new content under the mutation: members sorted by key,
// two-space indentation, one trailing newline, numbers as written.
Result<ProjectRegistryPostimage> ComputeProjectRegistryPostimage(std::string_view bytes,
                                                                 const ProjectRegistryMutation& m);

// Writes bytes to a new temporary file beside leaf; returns its name.
Result<std::string> StageRootedRegularFile(const fsutil::Root& folder, std::string_view leaf,
                                           std::string_view bytes, uint32_t perm);
Status ReplaceRootedRegularFile(const fsutil::Root& root, std::string_view rel,
                                const std::string& display, const fsutil::FileInfo& identity,
                                const ActivationFileImage& expected, std::string_view bytes);
Status RemoveProjectRegistryTombstone(const fsutil::Root& folder, std::string_view tombstone_leaf,
                                      const std::string& display);
Status ReconcileProjectRegistryTombstone(const fsutil::Root& folder, std::string_view leaf,
                                         const std::string& display,
                                         const ProjectRegistryMutation& m);

}  // namespace zv::claude_code
