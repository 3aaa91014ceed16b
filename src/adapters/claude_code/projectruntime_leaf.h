// The live state of one owned project path together with its file identity,
// and the steps of a deactivation that are allowed to change such a path:
// after a tracked step, a leaf that changed the way that step changes it gets
// a receipt, and the restore accepts what it planned on or what the system's
// own step left, and treats anything else as somebody else's replacement.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/claude_code/projectruntime_record.h"
#include "base/errors/result.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"

namespace zv::claude_code {

struct ProjectRuntimeLeafCapture {
  bool exists = false;
  fsutil::FileInfo identity;      // empty when absent
  ProjectRuntimePathState state;  // empty when absent

  // The same file by identity with equal kind, mode, link and bytes; a file
  // renamed onto the path is another leaf even with the same bytes.
  bool SameLeaf(const ProjectRuntimeLeafCapture& other) const;
  bool IsFile() const { return exists && state.kind == "file"; }
};

// Captures rel below root; a file that changes while it is read, or a link or
// folder replaced while it is looked at, is refused.
Result<ProjectRuntimeLeafCapture> CaptureProjectRuntimeLeaf(const fsutil::Root& root,
                                                            std::string_view rel);

struct ProjectRuntimeRestoreLeaf {
  std::string rel;
  ProjectRuntimeLeafCapture planned;
  std::optional<ProjectRuntimeLeafCapture> receipt;

  bool Accepts(const ProjectRuntimeLeafCapture& current) const;
  bool AcceptsPresent() const { return planned.exists || (receipt && receipt->exists); }
};

// The index of the leaf whose path has the same key as rel (letter case and
// separators aside).
std::optional<size_t> ProjectRuntimeLeafIndex(const std::vector<ProjectRuntimeRestoreLeaf>& leaves,
                                              std::string_view rel);

// Whether rel below root opens as a folder with no entries.
bool ProjectRuntimeDirEmpty(const fsutil::Root& root, std::string_view rel);

using ProjectRuntimeStep = std::function<Status()>;
using ProjectRuntimeLeafAccept = std::function<bool(
    size_t index, const ProjectRuntimeLeafCapture& before, const ProjectRuntimeLeafCapture& now)>;

// Runs step once. Each leaf named by rels whose current state it already
// accepts is captured before and after; a changed leaf that accept vouches
// for gets the new capture as its receipt, even when the step failed. A
// missing root only runs the step.
Status TrackProjectRuntimeLeaves(const fsutil::Root* root,
                                 std::vector<ProjectRuntimeRestoreLeaf>& leaves,
                                 const std::vector<std::string>& rels,
                                 const ProjectRuntimeStep& step,
                                 const ProjectRuntimeLeafAccept& accept);

// Tracks the claude program's plugin uninstall and marketplace removal over
// the lock, settings, .claude.json and the two plugin registries. entries
// runs parallel to leaves. A regular file that stays a regular file gets a
// receipt whatever its new content; the lock path only when the plan owned no
// lock, it was absent before, and the step left an empty folder there.
Status TrackExternalProviderStep(const fsutil::Root* root,
                                 std::vector<ProjectRuntimeRestoreLeaf>& leaves,
                                 const std::vector<ProjectRuntimeOwnershipEntry>& entries,
                                 const ProjectRuntimeStep& step);

}  // namespace zv::claude_code
