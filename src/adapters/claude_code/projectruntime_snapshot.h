// The state of every project path a plugin activation may change, captured
// before and after the activation, and the ownership record write that
// merges the difference into the record. The write is prepared first and
// committed later; the commit refuses to overwrite a record file that
// changed in between.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "adapters/claude_code/projectruntime_record.h"
#include "adapters/claude_code/tombstone.h"
#include "base/errors/result.h"

namespace zv::claude_code {

struct ProjectRuntimeSnapshot {
  std::string projectDir;
  std::string marketplaceName;
  std::string kitName;
  // Project-relative, forward slashes, letter case as found; absent paths
  // have no key.
  std::map<std::string, ProjectRuntimePathState> paths;

  Status Capture();
};

// The nine absolute paths an activation may change, in capture order.
std::vector<std::string> ProjectRuntimeTargets(const std::string& project_dir,
                                               const std::string& marketplace_name,
                                               const std::string& plugin_name);
Result<ProjectRuntimeSnapshot> CaptureProjectRuntimeSnapshot(const std::string& project_dir,
                                                             const std::string& marketplace_name,
                                                             const std::string& plugin_name);
Status CaptureRuntimeTarget(const std::string& project_dir, const std::string& target,
                            std::map<std::string, ProjectRuntimePathState>& paths);
Status CaptureRuntimePath(const std::string& project_dir, const std::string& path,
                          std::map<std::string, ProjectRuntimePathState>& paths);

struct ProjectRuntimeOwnershipWrite {
  std::string recordPath;
  std::string bytes;
  uint32_t perm = 0600;
  ActivationFileImage expected;  // the record file as read when prepared
};

// Captures the after-state and merges it with `before` and the stored record.
Result<ProjectRuntimeOwnershipWrite> PrepareOwnershipWrite(const ProjectRuntimeSnapshot& before);
// Writes the record unless its file changed since the write was prepared.
Status CommitOwnershipWrite(const ProjectRuntimeOwnershipWrite& write);

}  // namespace zv::claude_code
