/*
 * Rewrites a JSON registry in a project by computing its new content, staging it in the same
 * folder, claiming the old file as a tombstone and renaming the staged file into place. The
 * tombstone holds the earlier content until the new file is published, and is then removed. If a
 * run stops between those steps, reconciliation finds the tombstone and either puts it back,
 * removes it as redundant or reports a conflict. That decision compares bytes, so it relies on the
 * computation giving the same output for the same input.
 */
#include "adapters/claude_code/projectruntime_registry.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "adapters/claude_code/claudecli_runner.h"
#include "base/pathx/pathx.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"

namespace zv::claude_code {

namespace {

// Member order is made independent of the input, while array elements keep their order because it
// carries meaning in JSON.
void SortDeep(json::Value& v) {
  if (v.is_object()) {
    v.as_object().SortKeys();
    for (auto& [_, m] : v.as_object()) SortDeep(m);
  } else if (v.is_array()) {
    for (auto& m : v.as_array()) SortDeep(m);
  }
}

std::string Beside(const std::string& display, std::string_view leaf) {
  std::string dir = pathx::Dir(display);
  // For a bare file name the folder is ".", and the sibling is then named without a prefix.
  return dir == "." ? std::string(leaf) : pathx::Join({dir, leaf});
}

Error CleanupStaged(const fsutil::Root& folder, const std::string& staged, Error cause) {
  // The original cause is returned in each case; a failed removal is joined to it, and a staged
  // file already gone is no failure.
  Error err = folder.Remove(staged);
  if (!err || fsutil::IsNotExist(err)) return cause;
  return JoinErrors(cause, Errorf("project runtime ownership: remove staged {}: {}", staged, err));
}

}  // namespace

Result<ProjectRegistryPostimage> ComputeProjectRegistryPostimage(std::string_view bytes,
                                                                 const ProjectRegistryMutation& m) {
  // A leading UTF-8 byte order mark is dropped before parsing. Input shorter than three bytes is
  // fine, as substr shortens the range.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  ZV_ASSIGN_OR_RETURN(json::Value doc, json::Decode(bytes));
  if (!doc.is_object()) {
    return Error::New(
        fmt::format("json: cannot unmarshal {} into a registry object", json::TypeName(doc)));
  }
  RegistryMutationResult r = m(doc.as_object());
  ProjectRegistryPostimage out;
  out.changed = r.changed;
  out.remove = r.remove;
  // The bytes stay empty for a removal or an unchanged registry, so callers must look at the flags
  // before using them.
  if (r.remove || !r.changed) return out;
  SortDeep(doc);
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  out.bytes = json::Encode(doc, opts);
  return out;
}

Result<std::string> StageRootedRegularFile(const fsutil::Root& folder, std::string_view leaf,
                                           std::string_view bytes, uint32_t perm) {
  ZV_ASSIGN_OR_RETURN(fsutil::RootTemp tmp, fsutil::CreateAtomicTempInRoot(folder, ".", leaf));
  // Each later step runs only while no error is held, but Close runs regardless. Syncing before
  // the rename that publishes the file puts its content on disk ahead of its name.
  Error err = tmp.file.Write(bytes);
  if (!err) err = tmp.file.Sync();
  // A perm of 0 means that the mode of the temporary file is kept.
  if (!err && perm != 0) err = tmp.file.Chmod(perm);
  Error close = tmp.file.Close();
  if (!err) err = close;
  if (err) {
    (void)folder.Remove(tmp.rel);
    return err;
  }
  return tmp.rel;
}

Status ReplaceRootedRegularFile(const fsutil::Root& root, std::string_view rel,
                                const std::string& display, const fsutil::FileInfo& identity,
                                const ActivationFileImage& expected, std::string_view bytes) {
  ZV_ASSIGN_OR_RETURN(ProjectRuntimeTombstone tomb, OpenProjectRuntimeTombstone(root, rel));
  struct Closer {
    ProjectRuntimeTombstone& t;
    ~Closer() { t.Close(); }
  } closer{tomb};
  const fsutil::Root& folder = tomb.Parent();
  // Staging comes before the claim, so a failed write or sync is reported while the target is
  // still unclaimed.
  auto staged = StageRootedRegularFile(folder, tomb.leaf, bytes, expected.mode & 0777);
  if (!staged.ok()) {
    return Errorf("project runtime ownership: stage {}: {}", display, staged.error());
  }
  if (Error err = ClaimProjectRuntimeTombstone(root, rel, display, identity, tomb, expected)) {
    return CleanupStaged(folder, *staged, err);
  }
  // The rename refuses an existing target, so a file that appeared at the path after the claim is
  // not overwritten. That case keeps the tombstone and reports a conflict; other failures go
  // through the restore of the tombstone.
  if (Error err = fsutil::RenameRootNoReplace(folder, *staged, tomb.leaf)) {
    if (fsutil::IsExist(err)) {
      Error conflict = NewProjectRuntimeLeafConflictError(
          display, Error::New("project runtime ownership: target changed before publish"));
      return CleanupStaged(folder, *staged, PreserveProjectRuntimeTombstone(tomb, conflict));
    }
    return CleanupStaged(
        folder, *staged,
        RestoreProjectRuntimeTombstone(
            tomb, display, Errorf("project runtime ownership: publish {}: {}", display, err)));
  }
  // The new content is already in place here and the staged name is gone, so a failure concerns
  // just the leftover tombstone.
  if (Error err = RemoveProjectRegistryTombstone(folder, tomb.tombstoneLeaf,
                                                 Beside(display, tomb.tombstoneLeaf))) {
    return PreserveProjectRuntimeTombstone(
        tomb,
        Errorf("project runtime ownership: published {} but kept its preimage: {}", display, err));
  }
  return {};
}

Status RemoveProjectRegistryTombstone(const fsutil::Root& folder, std::string_view tombstone_leaf,
                                      const std::string& display) {
  Error last;
  // Five attempts with waits of 25, 50, 75 and 100 ms between them, 250 ms in total. A tombstone
  // that is already missing counts as removed.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    last = folder.Remove(tombstone_leaf);
    if (!last || fsutil::IsNotExist(last)) return {};
    if (attempt < 5) std::this_thread::sleep_for(std::chrono::milliseconds(25 * attempt));
  }
  return Errorf("plugin deactivation: remove registry tombstone {}: {}", display, last);
}

// Settles a tombstone found beside the registry. Without one there is nothing to do; a tombstone
// alone is renamed back, and with both present the contents decide.
Status ReconcileProjectRegistryTombstone(const fsutil::Root& folder, std::string_view leaf,
                                         const std::string& display,
                                         const ProjectRegistryMutation& m) {
  std::string tomb_leaf = ProjectRuntimeTombstoneName(leaf);
  std::string tomb_display = Beside(display, tomb_leaf);
  auto tinfo = folder.Lstat(tomb_leaf);
  if (!tinfo.ok()) {
    if (fsutil::IsNotExist(tinfo.error())) return {};
    return Errorf("plugin deactivation: inspect registry tombstone {}: {}", tomb_display,
                  tinfo.error());
  }
  if (!tinfo->IsRegular()) {
    return Error::New(fmt::format(
        "plugin deactivation: registry tombstone {} is not a regular file; inspect and remove it "
        "before retrying",
        tomb_display));
  }
  auto linfo = folder.Lstat(leaf);
  if (!linfo.ok()) {
    if (!fsutil::IsNotExist(linfo.error())) {
      return Errorf("plugin deactivation: inspect project registry {}: {}", display, linfo.error());
    }
    // The old content returns without the mutation applied. No-replace keeps a registry that
    // appears after the lstat from being overwritten.
    if (Error err = fsutil::RenameRootNoReplace(folder, tomb_leaf, leaf)) {
      return Errorf("plugin deactivation: restore interrupted project registry {} from {}: {}",
                    display, tomb_display, err);
    }
    return {};
  }
  auto old = CaptureRootedRegularFileLeaf(folder, tomb_leaf, tomb_display);
  if (!old.ok()) {
    return Errorf("plugin deactivation: read registry tombstone {}: {}", tomb_display, old.error());
  }
  auto cur = CaptureRootedRegularFileLeaf(folder, leaf, display);
  if (!cur.ok()) {
    return Errorf("plugin deactivation: read project registry {}: {}", display, cur.error());
  }
  // Applies the mutation to the old copy again. If the result equals the current registry byte for
  // byte, the earlier cleanup was completed and the tombstone is redundant. An old copy that does
  // not parse, or needs no change, leads to the conflict below with both files left in place.
  auto post = ComputeProjectRegistryPostimage(old->image.data, m);
  if (post.ok() && post->changed && !post->remove && post->bytes == cur->image.data) {
    return RemoveProjectRegistryTombstone(folder, tomb_leaf, tomb_display);
  }
  return NewProjectRuntimeLeafConflictError(
      display,
      Error::New(fmt::format("plugin deactivation: project registry {} differs from the cleanup of "
                             "its earlier copy {}; inspect both and remove {} once {} is correct",
                             display, tomb_display, tomb_display, display)));
}

}  // namespace zv::claude_code
