// Removing a file inside a project folder that the user, Claude Code or
// another process may change at the same time: the file is first moved
// aside under a tombstone name in its folder, checked to be exactly the
// file meant, and only then deleted; on any mismatch it is moved back, or,
// when that could destroy newer content, the tombstone stays and the error
// names it. A tombstone left by an interrupted run blocks every later
// operation on that file until the user recovers it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"

namespace zv::claude_code {

// One state of a file: its bytes and permission bits, or absent.
struct ActivationFileImage {
  std::string data;
  uint32_t mode = 0;  // the nine permission bits
  bool exists = false;
  bool operator==(const ActivationFileImage& o) const {
    if (!exists || !o.exists) return exists == o.exists;
    return (mode & 0777) == (o.mode & 0777) && data == o.data;
  }
};

// A change made under an operation by someone else; callers keep the
// concurrent state and release their own rollback of that file.
struct ProjectRuntimeLeafConflictError {
  std::string path;
  Error err;
};
Error NewProjectRuntimeLeafConflictError(std::string path, Error cause);

// ".zolvane-delete-<leaf>.tmp"
std::string ProjectRuntimeTombstoneName(std::string_view leaf);

// The identity and image of the regular file rel below root, read through
// an open handle; a link or another kind is refused, a file that changes
// while it is opened or read is refused, a missing one gives the
// not-exist error unchanged.
struct RootedLeaf {
  fsutil::FileInfo identity;
  ActivationFileImage image;
};
Result<RootedLeaf> CaptureRootedRegularFileLeaf(const fsutil::Root& root, std::string_view rel,
                                                const std::string& display);

Status RecoverProjectRuntimeTombstone(const fsutil::Root& folder, std::string_view leaf,
                                      std::string_view tombstone, const std::string& display);
Status RecoverProjectRuntimeTombstoneAtPath(const std::string& abs_path);
Status CheckProjectRuntimeTombstone(const fsutil::Root& project, std::string_view rel);

class ProjectRuntimeTombstone {
 public:
  const fsutil::Root& Parent() const { return owned_ ? *owned_ : *project_; }
  std::string parentRel;
  std::string leaf;
  std::string tombstoneLeaf;
  std::string tombstoneRel;
  void Close() { owned_.reset(); }

 private:
  friend Result<ProjectRuntimeTombstone> OpenProjectRuntimeTombstoneSlot(const fsutil::Root&,
                                                                         std::string_view);
  const fsutil::Root* project_ = nullptr;
  std::optional<fsutil::Root> owned_;
};
// The tombstone slot of rel, whatever it holds; the parent folder is opened
// without following links and must exist.
Result<ProjectRuntimeTombstone> OpenProjectRuntimeTombstoneSlot(const fsutil::Root& project,
                                                                std::string_view rel);
// The slot, refused while a tombstone from an earlier run occupies it.
Result<ProjectRuntimeTombstone> OpenProjectRuntimeTombstone(const fsutil::Root& project,
                                                            std::string_view rel);

Status ClaimProjectRuntimeTombstone(const fsutil::Root& project, std::string_view rel,
                                    const std::string& display,
                                    const fsutil::FileInfo& expected_identity,
                                    const ProjectRuntimeTombstone& tombstone,
                                    const ActivationFileImage& expected);
Status RestoreProjectRuntimeTombstone(const ProjectRuntimeTombstone& tombstone,
                                      const std::string& display, Error cause);
Status PreserveProjectRuntimeTombstone(const ProjectRuntimeTombstone& tombstone, Error cause);
Status QuarantineAndRemoveRootedRegularFile(const fsutil::Root& project, std::string_view rel,
                                            const std::string& display,
                                            const fsutil::FileInfo& expected_identity,
                                            const ActivationFileImage& expected);

}  // namespace zv::claude_code
