/*
 * Deletes a project file by renaming it to a tombstone name in its own folder, verifying what was
 * moved, and then removing the tombstone. QuarantineAndRemoveRootedRegularFile drives this: it
 * opens the slot, claims the leaf and deletes it. The caller supplies the identity and image it
 * expects, and the claim compares both after the rename. Failures after the rename go through
 * restore, which does not replace a file at the canonical name, or preserve, which leaves the
 * tombstone and names it in the error. The check functions report leftover tombstones without
 * moving anything.
 */
#include "adapters/claude_code/tombstone.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "adapters/claude_code/claudecli_runner.h"
#include "base/pathx/pathx.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/links.h"

namespace zv::claude_code {

namespace {

Error Conflict(const std::string& path, Error cause) {
  return NewProjectRuntimeLeafConflictError(path, std::move(cause));
}

// For a/b.json this gives a/.zolvane-delete-b.json.tmp; a file directly in the project folder has
// the parent "." and shows the bare tombstone name.
std::string TombstoneDisplay(std::string_view parent_rel, const std::string& tomb) {
  return parent_rel == "." || parent_rel.empty() ? tomb : pathx::Join({parent_rel, tomb});
}

}  // namespace

// The typed error takes over the cause's message as its text and lists the cause beneath it; an
// empty cause gets the generic text and no entry in causes.
Error NewProjectRuntimeLeafConflictError(std::string path, Error cause) {
  std::string text =
      cause ? cause.Message() : std::string("project runtime ownership: leaf conflict");
  std::vector<Error> causes;
  if (cause) causes.push_back(cause);
  return Error::Typed(text, ProjectRuntimeLeafConflictError{std::move(path), cause},
                      std::move(causes));
}

std::string ProjectRuntimeTombstoneName(std::string_view leaf) {
  return ".zolvane-delete-" + std::string(leaf) + ".tmp";
}

// Reads the leaf between two looks at its handle, so that identity, bytes and mode describe one
// state of one file. display serves only the error text.
Result<RootedLeaf> CaptureRootedRegularFileLeaf(const fsutil::Root& root, std::string_view rel,
                                                const std::string& display) {
  ZV_ASSIGN_OR_RETURN(fsutil::FileInfo before, root.Lstat(rel));
  if (!before.IsRegular()) return Errorf("activation file is not regular: {}", display);
  auto file = root.OpenFile(rel, O_RDONLY, 0);
  if (!file.ok()) return file.error();
  ZV_ASSIGN_OR_RETURN(fsutil::FileInfo opened, file->Stat());
  // The name may have come to mean another file between the Lstat and the open, so the handle must
  // be the file that was examined.
  if (!fsutil::SameFile(before, opened) || !opened.IsRegular())
    return Error::New("project runtime ownership: leaf changed while opening");
  ZV_ASSIGN_OR_RETURN(std::string data, file->ReadAll());
  ZV_ASSIGN_OR_RETURN(fsutil::FileInfo after, file->Stat());
  // A write during the read shows as another size or mtime: if 10 bytes were read and the file now
  // has 12, the image is refused.
  if (!fsutil::SameFile(opened, after) || after.size != static_cast<int64_t>(data.size()) ||
      after.mtime != opened.mtime)
    return Error::New("project runtime ownership: leaf changed during read");
  return RootedLeaf{opened, ActivationFileImage{std::move(data), opened.Perm() & 0777, true}};
}

// Moves and deletes nothing: success means that no tombstone exists, and every other state is an
// error.
Status RecoverProjectRuntimeTombstone(const fsutil::Root& folder, std::string_view leaf,
                                      std::string_view tombstone, const std::string& display) {
  auto t = folder.Lstat(tombstone);
  if (!t.ok()) {
    if (fsutil::IsNotExist(t.error())) return {};
    return t.error();
  }
  if (!t->IsRegular() || t->IsSymlink())
    return Errorf("project runtime ownership: tombstone is not a regular file at {}", display);
  // With the leaf missing, the tombstone may hold the sole copy of the file, so the message asks
  // for recovery; with both present, it only reports the tombstone.
  auto f = folder.Lstat(leaf);
  if (!f.ok()) {
    if (fsutil::IsNotExist(f.error()))
      return Errorf(
          "project runtime ownership: interrupted tombstone preserved at {}; recover it before "
          "retrying",
          display);
    return f.error();
  }
  return Errorf("project runtime ownership: existing tombstone at {}", display);
}

Status RecoverProjectRuntimeTombstoneAtPath(const std::string& abs_path) {
  std::string clean = pathx::Clean(abs_path);
  auto folder = fsutil::Root::Open(pathx::Dir(clean));
  if (!folder.ok()) {
    // A missing folder cannot hold a tombstone, so this counts as nothing to recover.
    if (fsutil::IsNotExist(folder.error())) return {};
    return folder.error();
  }
  std::string leaf = pathx::Base(clean);
  std::string tomb = ProjectRuntimeTombstoneName(leaf);
  Error err =
      RecoverProjectRuntimeTombstone(*folder, leaf, tomb, pathx::Join({pathx::Dir(clean), tomb}));
  (void)folder->Close();
  return err;
}

Status CheckProjectRuntimeTombstone(const fsutil::Root& project, std::string_view rel) {
  std::string clean = pathx::Clean(rel);
  std::string dir = pathx::Dir(clean), leaf = pathx::Base(clean);
  std::string tomb = ProjectRuntimeTombstoneName(leaf);
  if (dir == ".") return RecoverProjectRuntimeTombstone(project, leaf, tomb, tomb);
  auto folder = fsutil::OpenDescendantRootNoFollow(project, dir, false, 0750);
  if (!folder.ok()) {
    if (fsutil::IsNotExist(folder.error())) return {};
    return folder.error();
  }
  Error err = RecoverProjectRuntimeTombstone(*folder, leaf, tomb, TombstoneDisplay(dir, tomb));
  (void)folder->Close();
  return err;
}

// The result keeps a pointer to project, which must outlive it. After Close, Parent() falls back
// to the project root even for a file in a subfolder, so Close belongs after the last use of
// Parent().
Result<ProjectRuntimeTombstone> OpenProjectRuntimeTombstoneSlot(const fsutil::Root& project,
                                                                std::string_view rel) {
  std::string clean = pathx::Clean(rel);
  ProjectRuntimeTombstone t;
  t.project_ = &project;
  t.parentRel = pathx::Dir(clean);
  t.leaf = pathx::Base(clean);
  t.tombstoneLeaf = ProjectRuntimeTombstoneName(t.leaf);
  t.tombstoneRel = TombstoneDisplay(t.parentRel, t.tombstoneLeaf);
  if (t.parentRel != ".") {
    ZV_ASSIGN_OR_RETURN(fsutil::Root folder,
                        fsutil::OpenDescendantRootNoFollow(project, t.parentRel, false, 0750));
    t.owned_ = std::move(folder);
  }
  return t;
}

Result<ProjectRuntimeTombstone> OpenProjectRuntimeTombstone(const fsutil::Root& project,
                                                            std::string_view rel) {
  ZV_ASSIGN_OR_RETURN(ProjectRuntimeTombstone t, OpenProjectRuntimeTombstoneSlot(project, rel));
  if (Error err =
          RecoverProjectRuntimeTombstone(t.Parent(), t.leaf, t.tombstoneLeaf, t.tombstoneRel)) {
    t.Close();
    return err;
  }
  return t;
}

Status PreserveProjectRuntimeTombstone(const ProjectRuntimeTombstone& t, Error cause) {
  return JoinErrors(cause,
                    Errorf("project runtime ownership: tombstone preserved at {}", t.tombstoneRel));
}

// A successful restore still returns cause, the failure that led to it, so an empty cause would
// read as success.
Status RestoreProjectRuntimeTombstone(const ProjectRuntimeTombstone& t, const std::string& display,
                                      Error cause) {
  Error err = fsutil::RenameRootNoReplace(t.Parent(), t.tombstoneLeaf, t.leaf);
  if (!err) return cause;
  // Another file took the canonical name meanwhile. Both are kept: the new one in place, the older
  // one as the tombstone.
  if (fsutil::IsExist(err))
    return PreserveProjectRuntimeTombstone(
        t, Conflict(display,
                    JoinErrors(cause, Error::New("project runtime ownership: canonical target "
                                                 "reappeared during tombstone restore"))));
  return PreserveProjectRuntimeTombstone(
      t,
      Conflict(display,
               JoinErrors(cause, Errorf("project runtime ownership: restore tombstone: {}", err))));
}

// On success the expected file sits under the tombstone name and the canonical name is free;
// deleting the tombstone is left to the caller.
Status ClaimProjectRuntimeTombstone(const fsutil::Root&, std::string_view,
                                    const std::string& display,
                                    const fsutil::FileInfo& expected_identity,
                                    const ProjectRuntimeTombstone& t,
                                    const ActivationFileImage& expected) {
  if (Error err = fsutil::RenameRootNoReplace(t.Parent(), t.leaf, t.tombstoneLeaf)) {
    Error claim = Errorf("project runtime ownership: claim tombstone: {}", err);
    // The leaf is read again to sort the error: a changed or unreadable leaf is a conflict, while
    // an unchanged one, for instance when the tombstone name is taken, gives the plain claim
    // error.
    auto again = CaptureRootedRegularFileLeaf(t.Parent(), t.leaf, display);
    if (!again.ok()) return Conflict(display, JoinErrors(claim, again.error()));
    if (!fsutil::SameFile(again->identity, expected_identity) || !(again->image == expected))
      return Conflict(display, claim);
    return claim;
  }
  // The check follows the move because one made before it could be outdated by the time of the
  // rename. A file that turns out not to be the expected one goes back to its own name.
  auto moved = CaptureRootedRegularFileLeaf(t.Parent(), t.tombstoneLeaf, display);
  if (!moved.ok())
    return RestoreProjectRuntimeTombstone(
        t, display,
        Conflict(display, Errorf("project runtime ownership: target changed during removal: {}",
                                 moved.error())));
  if (!fsutil::SameFile(moved->identity, expected_identity))
    return RestoreProjectRuntimeTombstone(
        t, display,
        Conflict(display, Error::New("project runtime ownership: target changed during removal")));
  // An edit in place keeps the file's identity, so bytes and permission bits are compared as well.
  if (!(moved->image == expected))
    return RestoreProjectRuntimeTombstone(
        t, display,
        Conflict(display,
                 Error::New("project runtime ownership: target content changed during removal")));
  // Anything found here arrived after the rename. Moving the tombstone back would have to replace
  // it, so the tombstone is kept instead.
  auto name = t.Parent().Lstat(t.leaf);
  if (!name.ok()) {
    if (fsutil::IsNotExist(name.error())) return {};
    return PreserveProjectRuntimeTombstone(
        t, Conflict(display, Errorf("project runtime ownership: inspect canonical target during "
                                    "removal: {}",
                                    name.error())));
  }
  return PreserveProjectRuntimeTombstone(
      t, Conflict(display, Error::New("project runtime ownership: target changed during removal")));
}

Status QuarantineAndRemoveRootedRegularFile(const fsutil::Root& project, std::string_view rel,
                                            const std::string& display,
                                            const fsutil::FileInfo& expected_identity,
                                            const ActivationFileImage& expected) {
  // Refuses before the file is touched when an earlier tombstone exists; the no-replace rename in
  // the claim refuses again should one appear in between.
  ZV_ASSIGN_OR_RETURN(ProjectRuntimeTombstone t, OpenProjectRuntimeTombstone(project, rel));
  if (Error err =
          ClaimProjectRuntimeTombstone(project, rel, display, expected_identity, t, expected)) {
    t.Close();
    return err;
  }
  // A tombstone that is already gone counts as removed. After another failure the file is moved
  // back, since a leftover tombstone would block later operations on it.
  if (Error err = t.Parent().Remove(t.tombstoneLeaf); err && !fsutil::IsNotExist(err)) {
    Error restored = RestoreProjectRuntimeTombstone(
        t, display, Errorf("project runtime ownership: remove tombstone: {}", err));
    t.Close();
    return restored;
  }
  t.Close();
  return {};
}

}  // namespace zv::claude_code
