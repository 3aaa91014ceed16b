/*
 * Takes snapshots of owned project paths, each made of a file identity plus kind, mode, link and
 * bytes, and compares them to tell which changes a deactivation step made itself. Tracking
 * captures the leaves, runs the step, captures them again and stores the later snapshot as a
 * receipt if the accept callback agrees. A restore leaf then matches a live snapshot against its
 * plan or that receipt. Leaves are found by normalized path key, and the resulting index also
 * selects the parallel ownership entry.
 */
#include "adapters/claude_code/projectruntime_leaf.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "adapters/claude_code/runtime_boundary.h"
#include "adapters/claude_code/tombstone.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::claude_code {

std::optional<size_t> ProjectRuntimeLeafIndex(const std::vector<ProjectRuntimeRestoreLeaf>& leaves,
                                              std::string_view rel) {
  std::string key = RuntimeOwnedRelKey(rel);
  for (size_t i = 0; i < leaves.size(); ++i) {
    if (RuntimeOwnedRelKey(leaves[i].rel) == key) return i;
  }
  return std::nullopt;
}

bool ProjectRuntimeLeafCapture::SameLeaf(const ProjectRuntimeLeafCapture& o) const {
  if (exists != o.exists) return false;
  // Two absent captures match at once, since identity and state hold nothing to compare.
  if (!exists) return true;
  return fsutil::SameFile(identity, o.identity) && state.kind == o.state.kind &&
         state.mode == o.state.mode && state.link == o.state.link && state.data == o.state.data;
}

Result<ProjectRuntimeLeafCapture> CaptureProjectRuntimeLeaf(const fsutil::Root& root,
                                                            std::string_view rel) {
  ProjectRuntimeLeafCapture c;
  auto first = root.Lstat(rel);
  if (!first.ok()) {
    if (fsutil::IsNotExist(first.error())) return c;
    return first.error();
  }
  if (first->IsRegular()) {
    // The mode is taken from the identity this capture returns, not from the earlier lstat, so
    // identity and mode describe the same file.
    ZV_ASSIGN_OR_RETURN(RootedLeaf leaf, CaptureRootedRegularFileLeaf(root, rel, std::string(rel)));
    c.exists = true;
    c.identity = leaf.identity;
    c.state.kind = "file";
    c.state.mode = RuntimeModeWord(leaf.identity.mode);
    c.state.data = std::move(leaf.image.data);
    return c;
  }
  ZV_ASSIGN_OR_RETURN(RuntimePathRead read, ReadRuntimePathStateRoot(root, rel));
  // The state read returns no identity, so an lstat on either side brackets it. A link swapped in
  // between shows another identity and ends in the error below.
  auto second = root.Lstat(rel);
  if (second.ok() && read.exists && fsutil::SameFile(*first, *second) &&
      first->mode == second->mode) {
    c.exists = true;
    c.identity = *second;
    c.state = std::move(read.state);
    return c;
  }
  return JoinErrors(
      Error::New(fmt::format("project runtime ownership: leaf changed during capture: {}", rel)),
      second.ok() ? Error() : second.error());
}

bool ProjectRuntimeRestoreLeaf::Accepts(const ProjectRuntimeLeafCapture& current) const {
  // A receipt widens what is accepted; the planned state still matches after one is stored.
  return current.SameLeaf(planned) || (receipt && current.SameLeaf(*receipt));
}

bool ProjectRuntimeDirEmpty(const fsutil::Root& root, std::string_view rel) {
  // O_DIRECTORY makes the open fail on a regular file, and a failed open or listing counts as not
  // empty.
  auto f = root.OpenFile(rel, O_RDONLY | O_DIRECTORY, 0);
  if (!f.ok()) return false;
  std::vector<fsutil::ListedEntry> listed;
  return fsutil::ListDirFd(f->fd(), &listed) == 0 && listed.empty();
}

Status TrackProjectRuntimeLeaves(const fsutil::Root* root,
                                 std::vector<ProjectRuntimeRestoreLeaf>& leaves,
                                 const std::vector<std::string>& rels,
                                 const ProjectRuntimeStep& step,
                                 const ProjectRuntimeLeafAccept& accept) {
  if (!root) return step();
  std::vector<std::pair<size_t, ProjectRuntimeLeafCapture>> kept;
  for (const auto& rel : rels) {
    auto i = ProjectRuntimeLeafIndex(leaves, rel);
    if (!i) continue;
    auto before = CaptureProjectRuntimeLeaf(*root, leaves[*i].rel);
    // A leaf already replaced before the step is not kept, so the step cannot earn a receipt for
    // that foreign content.
    if (before.ok() && leaves[*i].Accepts(*before)) kept.emplace_back(*i, std::move(*before));
  }
  Status err = step();
  for (auto& [i, before] : kept) {
    auto now = CaptureProjectRuntimeLeaf(*root, leaves[i].rel);
    // If the second capture fails, the earlier receipt, or its absence, stands.
    if (now.ok() && !now->SameLeaf(before) && accept(i, before, *now)) {
      leaves[i].receipt = std::move(*now);
    }
  }
  return err;
}

Status TrackExternalProviderStep(const fsutil::Root* root,
                                 std::vector<ProjectRuntimeRestoreLeaf>& leaves,
                                 const std::vector<ProjectRuntimeOwnershipEntry>& entries,
                                 const ProjectRuntimeStep& step) {
  static const std::string kLock = ".claude/.claude.json.lock";
  const std::string lock_key = RuntimeOwnedRelKey(kLock);
  auto accept = [&](size_t i, const ProjectRuntimeLeafCapture& before,
                    const ProjectRuntimeLeafCapture& now) {
    if (RuntimeOwnedRelKey(leaves[i].rel) == lock_key) {
      // The bounds check covers a leaf with no matching entry, which counts as not owned.
      bool owned = i < entries.size() && (entries[i].installedExists || entries[i].beforeExists);
      return !owned && !leaves[i].planned.exists && !before.exists && now.exists &&
             now.state.kind == "dir" && ProjectRuntimeDirEmpty(*root, leaves[i].rel);
    }
    // Creation and deletion get no receipt: with settings.json absent before and a file now,
    // before.IsFile() is false.
    return before.IsFile() && now.IsFile();
  };
  return TrackProjectRuntimeLeaves(
      root, leaves,
      {kLock, ".claude/settings.json", ".claude/.claude.json",
       ".claude/plugins/installed_plugins.json", ".claude/plugins/known_marketplaces.json"},
      step, accept);
}

}  // namespace zv::claude_code
