// Applying the planned entries of a project runtime restore, and settling the
// tombstones an interrupted restore left behind.
#include <cerrno>

#include <fmt/format.h>

#include "adapters/claude_code/projectruntime_restore.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/links.h"

namespace zv::claude_code {

namespace {

using Tombstone = std::optional<ProjectRuntimeTombstone>;

// Tells content put there by somebody else from a plain I/O failure. ApplyGuardedEntry drops the
// claimed file in the first case and puts it back in the second.
bool IsLeafConflict(const Error& err) {
  return errors::As<ProjectRuntimeLeafConflictError>(err) != nullptr;
}

// Whether a captured leftover tombstone holds what the activation installed
// or what was there before it.
bool HoldsOwnedLeaf(const ProjectRuntimeLeafCapture& cap,
                    const ProjectRuntimeOwnershipEntry& entry) {
  // Only regular files are kept under a tombstone name, so a link or folder found there cannot be
  // a claimed leaf.
  if (!cap.IsFile()) return false;
  // Without installedExists there is no installed content to compare with, and only the
  // before-image can match.
  if (entry.installedExists && RuntimeFingerprint(cap.state) == entry.installedFingerprint)
    return true;
  return ProjectRuntimeEntryMatchesPreimage(cap.state, entry, true);
}

// A target that is not a regular file (a link, or the provider's lock folder)
// goes only when it is still what the leaf vouches for.
Status RemoveNonRegularTarget(const fsutil::Root& root, std::string_view rel,
                              const std::string& path, const ProjectRuntimeRestoreLeaf& leaf) {
  // Nothing is moved aside here: the target is captured, compared and removed in place. A target
  // that cannot be captured cannot be vouched for either, so that counts as a conflict too.
  auto cap = CaptureProjectRuntimeLeaf(root, rel);
  if (!cap.ok()) return ProjectRuntimeReplacementConflict(path, cap.error());
  if (!leaf.Accepts(*cap)) return ProjectRuntimeReplacementConflict(path, Error());
  Error err = root.Remove(rel);
  // A target that vanished on its own is as good as removed.
  if (!err || fsutil::IsNotExist(err)) return {};
  // The folder gained content after it was captured, and that content belongs to somebody else.
  if (IsDirectoryNotEmpty(err)) return ProjectRuntimeReplacementConflict(path, err);
  return Errorf("project runtime ownership: remove {}: {}", path, err);
}

}  // namespace

// The cause may be an empty Error when there is nothing to report beyond the replacement itself.
Error ProjectRuntimeReplacementConflict(const std::string& path, const Error& cause) {
  Error replaced = Error::New(fmt::format(
      "project runtime ownership: {} was replaced after restore planning; the replacement was "
      "preserved",
      path));
  return NewProjectRuntimeLeafConflictError(path, JoinErrors(replaced, cause));
}

// ---- leftover tombstones ----

Result<Tombstone> LookupProjectRuntimeTombstone(const fsutil::Root& root, std::string_view rel) {
  auto slot = OpenProjectRuntimeTombstoneSlot(root, rel);
  if (!slot.ok()) {
    // A missing parent folder can hold no tombstone, so this is the same answer as an empty slot.
    if (fsutil::IsNotExist(slot.error())) return Tombstone();
    return slot.error();
  }
  ProjectRuntimeTombstone t = std::move(slot).value();
  // An opened slot says nothing about whether a tombstone lies in it, so the name itself is looked
  // up.
  auto look = t.Parent().Lstat(t.tombstoneLeaf);
  if (!look.ok()) {
    t.Close();
    if (fsutil::IsNotExist(look.error())) return Tombstone();
    return look.error();
  }
  // The tombstone goes out with its folder open, and closing it passes to the caller.
  return Tombstone(std::move(t));
}

Result<Tombstone> ValidateLeftoverProjectRuntimeTombstone(
    const fsutil::Root& root, std::string_view rel, const std::string& path,
    const ProjectRuntimeOwnershipEntry& entry) {
  ZV_ASSIGN_OR_RETURN(Tombstone t, LookupProjectRuntimeTombstone(root, rel));
  if (!t) return t;
  auto cap = CaptureProjectRuntimeLeaf(t->Parent(), t->tombstoneLeaf);
  // A failed capture is refused like foreign content. Either way the handle is closed and the file
  // left where it is, for somebody to look at.
  if (cap.ok() && HoldsOwnedLeaf(*cap, entry)) return t;
  Error refused = Error::New(fmt::format(
      "project runtime ownership: leftover tombstone {} does not hold the owned leaf; it was "
      "preserved",
      t->tombstoneRel));
  t->Close();
  return NewProjectRuntimeLeafConflictError(path,
                                            JoinErrors(refused, cap.ok() ? Error() : cap.error()));
}

Result<Tombstone> AdoptLeftoverProjectRuntimeTombstone(const fsutil::Root& root,
                                                       std::string_view rel,
                                                       const std::string& path,
                                                       const ProjectRuntimeOwnershipEntry& entry) {
  // Validation comes before the target is looked at, so a tombstone with unknown content stops the
  // entry even when the target exists.
  ZV_ASSIGN_OR_RETURN(Tombstone t, ValidateLeftoverProjectRuntimeTombstone(root, rel, path, entry));
  if (!t) return t;
  auto look = root.Lstat(rel);
  if (!look.ok()) {
    // The target is gone: the tombstone is the content an interrupted run
    // had already claimed.
    if (fsutil::IsNotExist(look.error())) return t;
    t->Close();
    return look.error();
  }
  // The target exists again, so the tombstone is redundant.
  Error err = t->Parent().Remove(t->tombstoneLeaf);
  t->Close();
  if (err && !fsutil::IsNotExist(err))
    return Errorf("project runtime ownership: remove leftover tombstone for {}: {}", path, err);
  return Tombstone();
}

// ---- claiming and installing ----

Result<Tombstone> ClaimProjectRuntimeLeaf(const fsutil::Root& root, std::string_view rel,
                                          const std::string& path,
                                          const ProjectRuntimeRestoreLeaf& leaf) {
  ZV_ASSIGN_OR_RETURN(ProjectRuntimeTombstone t, OpenProjectRuntimeTombstone(root, rel));
  // The file is moved first and judged afterwards. A check at the live path would leave a gap in
  // which another file could take its place before the move. Not replacing keeps a tombstone that
  // already has the name.
  if (Error err = fsutil::RenameRootNoReplace(t.Parent(), t.leaf, t.tombstoneLeaf)) {
    t.Close();
    // Nothing was there to claim. The caller goes on without a tombstone and installs the
    // before-image if there is one.
    if (fsutil::IsNotExist(err)) return Tombstone();
    return ProjectRuntimeReplacementConflict(path, Errorf("claim tombstone: {}", err));
  }
  // What was moved must be the planned or the receipted leaf, by identity
  // and content; anything else goes back where it was.
  auto cap = CaptureProjectRuntimeLeaf(t.Parent(), t.tombstoneLeaf);
  if (cap.ok() && leaf.Accepts(*cap)) return Tombstone(std::move(t));
  Error restored = RestoreProjectRuntimeTombstone(
      t, path, ProjectRuntimeReplacementConflict(path, cap.ok() ? Error() : cap.error()));
  t.Close();
  return restored;
}

Status InstallProjectRuntimePreimage(const fsutil::Root& root, std::string_view rel,
                                     const std::string& path,
                                     const ProjectRuntimeOwnershipEntry& entry) {
  // The folder may have gone since the activation, so it is made again: a/b/c.json needs a/b. A
  // file directly under the root has the folder "." and needs none.
  std::string dir = pathx::Dir(pathx::Clean(rel));
  if (dir != ".")
    if (Error err = root.MkdirAll(dir, 0750))
      return Errorf("project runtime ownership: mkdir {}: {}", dir, err);
  if (entry.beforeKind == "file") return InstallProjectRuntimeFilePreimage(root, rel, path, entry);
  if (entry.beforeKind == "symlink")
    return InstallProjectRuntimeLinkPreimage(root, rel, path, entry);
  // Only files and links can be put back; another recorded kind, such as a folder, ends here.
  return Error::New(fmt::format("project runtime ownership: unsupported preimage kind {}",
                                strutil::Quote(entry.beforeKind)));
}

Status InstallProjectRuntimeFilePreimage(const fsutil::Root& root, std::string_view rel,
                                         const std::string& path,
                                         const ProjectRuntimeOwnershipEntry& entry) {
  std::string clean = pathx::Clean(rel);
  std::string dir = pathx::Dir(clean), leaf = pathx::Base(clean);
  std::optional<fsutil::Root> owned;
  if (dir != ".") {
    auto opened = fsutil::OpenDescendantRootNoFollow(root, dir, false, 0750);
    if (!opened.ok()) return Errorf("project runtime ownership: open {}: {}", dir, opened.error());
    owned = std::move(opened).value();
  }
  // folder may refer to the root held in owned, so owned has to live until the rename and the
  // cleanup are done.
  const fsutil::Root& folder = owned ? *owned : root;
  // Staging in the target's own folder keeps the rename within one file system, so the file
  // appears under its name with content and mode complete.
  auto tmp = fsutil::CreateAtomicTempInRoot(folder, ".", leaf);
  if (!tmp.ok()) return Errorf("project runtime ownership: stage {}: {}", path, tmp.error());
  Error err = tmp->file.Write(entry.beforeData);
  // Only the permission bits are applied: a recorded 04755 becomes 0755. The first step to fail
  // makes the ones after it fall through to the cleanup.
  if (!err) err = tmp->file.Chmod(entry.beforeMode & 0777);
  if (!err) err = tmp->file.Close();
  // The before-image never replaces anything: a file created meanwhile wins.
  if (!err) err = fsutil::RenameRootNoReplace(folder, tmp->rel, leaf);
  if (!err) return {};
  // A failed write or chmod leaves the file open. It is closed before the staged file is deleted,
  // so that a failed restore leaves no stray file beside the target.
  if (tmp->file.is_open()) (void)tmp->file.Close();
  (void)folder.Remove(tmp->rel);
  if (fsutil::IsExist(err)) return ProjectRuntimeReplacementConflict(path, err);
  return Errorf("project runtime ownership: restore {}: {}", path, err);
}

Status InstallProjectRuntimeLinkPreimage(const fsutil::Root& root, std::string_view rel,
                                         const std::string& path,
                                         const ProjectRuntimeOwnershipEntry& entry) {
  // An early look gives a clear conflict, but the path can still be taken before the link is made,
  // so an exists error from RestoreLink is treated the same way.
  auto look = root.Lstat(rel);
  if (look.ok()) return ProjectRuntimeReplacementConflict(path, Error());
  if (!fsutil::IsNotExist(look.error()))
    return Errorf("project runtime ownership: inspect {}: {}", path, look.error());
  auto made =
      fsutil::RestoreLink(root, rel, path, entry.beforeLink, RestoredLinkIsDir(path, entry));
  if (!made.ok()) {
    if (fsutil::IsExist(made.error())) return ProjectRuntimeReplacementConflict(path, made.error());
    return Errorf("project runtime ownership: restore symlink {}: {}", std::string(rel),
                  made.error());
  }
  // RestoreLink can return without an error and still carry a value. That is reported as a
  // failure, so that the entry does not pass as restored.
  if (made->has_value())
    return Error::New(fmt::format("project runtime ownership: {}", (*made)->String()));
  return {};
}

// ---- the plan's entries ----

Status ApplyGuardedEntry(ProjectRuntimeRestorePlan* plan, const std::string& rel,
                         const std::string& path, const ProjectRuntimeRestoreLeaf& leaf,
                         const ProjectRuntimeOwnershipEntry& entry) {
  if (plan == nullptr) return {};
  const fsutil::Root& root = plan->boundary->RootHandle();
  // An adopted tombstone means that the target is absent and an earlier run has done the claim, so
  // the look at the target below is skipped.
  ZV_ASSIGN_OR_RETURN(Tombstone t, AdoptLeftoverProjectRuntimeTombstone(root, rel, path, entry));
  // Closes the tombstone on the way out. Once one is held, the returns below must go through here.
  auto finish = [&](Error err) {
    if (t) t->Close();
    return err;
  };

  if (!t) {
    auto look = root.Lstat(rel);
    if (!look.ok()) {
      if (!fsutil::IsNotExist(look.error()))
        return Errorf("project runtime ownership: inspect {}: {}", path, look.error());
    } else if (!leaf.AcceptsPresent()) {
      // The plan saw nothing here and no step of ours put anything here.
      return ProjectRuntimeReplacementConflict(path, Error());
    } else if (look->IsSymlink() || !look->IsRegular()) {
      // A link or folder is removed without a tombstone, so t stays empty and a failed install
      // afterwards has nothing to put back.
      ZV_TRY_STATUS(RemoveNonRegularTarget(root, rel, path, leaf));
    } else {
      ZV_ASSIGN_OR_RETURN(t, ClaimProjectRuntimeLeaf(root, rel, path, leaf));
    }
  }

  // Where nothing existed before, the claim already is the restore: the installed file sits under
  // its tombstone name, no before-image is written, and deleting the tombstone finishes the entry.
  if (entry.beforeExists) {
    if (Error err = InstallProjectRuntimePreimage(root, rel, path, entry)) {
      if (!t) return err;
      // The install failed for another reason, such as a full disk. The claimed file goes back to
      // its path, so the project is not left without either version.
      if (!IsLeafConflict(err)) return finish(RestoreProjectRuntimeTombstone(*t, path, err));
      // Somebody created the path after the claim: their file wins and the
      // claimed content, ours, is dropped.
      Error removed = t->Parent().Remove(t->tombstoneLeaf);
      if (removed && !fsutil::IsNotExist(removed))
        return finish(PreserveProjectRuntimeTombstone(*t, JoinErrors(err, removed)));
      // The conflict is still returned after the cleanup, so that ApplyEntries can note the path.
      return finish(err);
    }
  }
  // The tombstone goes only after the before-image is in place. A run cut off between the two
  // leaves both, and the next one finds the target present and drops the tombstone as redundant.
  if (t) {
    Error removed = t->Parent().Remove(t->tombstoneLeaf);
    if (removed && !fsutil::IsNotExist(removed))
      return finish(PreserveProjectRuntimeTombstone(
          *t, Errorf("project runtime ownership: remove tombstone for {}: {}", path, removed)));
  }
  return finish(Error());
}

Status ApplyEntries(ProjectRuntimeRestorePlan* plan) {
  if (plan == nullptr) return {};
  ZV_TRY_STATUS(plan->boundary->Validate());
  ZV_TRY_STATUS(ValidateUnchanged(&plan->record));
  // Entries and leaves are paired by index, so unequal lengths would apply an entry under another
  // one's leaf or read past the end.
  if (plan->entries.size() != plan->leaves.size())
    return Error::New("project runtime ownership: restore plan lost its leaf authority");
  // A failed entry does not stop the ones after it; what can be restored is restored, and the
  // errors are joined at the end.
  std::vector<Error> failures;
  for (size_t i = 0; i < plan->entries.size(); ++i) {
    const ProjectRuntimeOwnershipEntry& entry = plan->entries[i];
    // Stays empty when the recorded path cannot be resolved, and the conflict note below is then
    // skipped for want of a path to key it by.
    std::string path;
    Error err;
    auto abs = ResolveRuntimeOwnedPath(plan->projectDir, entry.path);
    if (!abs.ok()) {
      err = abs.error();
    } else {
      path = *abs;
      err = EnsureProjectRuntimePathSafe(plan->projectDir, path);
      if (!err) {
        auto rel = plan->boundary->Rel(path);
        if (!rel.ok())
          err = rel.error();
        else
          err = ApplyGuardedEntry(plan, *rel, path, plan->leaves[i], entry);
      }
    }
    if (!err) continue;
    // Conflicts are both noted and reported: the set serves ReleaseConflictedRollbacks, the error
    // tells the caller.
    if (IsLeafConflict(err) && !path.empty())
      plan->conflicts.insert(ProjectRuntimeConflictKey(path));
    failures.push_back(err);
  }
  if (Error err = plan->boundary->Validate()) failures.push_back(err);
  return JoinActivationErrors(failures);
}

std::optional<ProjectRuntimeOwnershipEntry> GuardedEntry(const ProjectRuntimeRestorePlan* plan,
                                                         std::string_view rel) {
  if (plan == nullptr) return std::nullopt;
  auto i = ProjectRuntimeLeafIndex(plan->leaves, rel);
  // The index comes from the leaves, so it is checked against the entries before use. The caller
  // gets a copy that does not depend on the plan.
  if (!i || *i >= plan->entries.size()) return std::nullopt;
  return plan->entries[*i];
}

void ReleaseConflictedRollbacks(const ProjectRuntimeRestorePlan* plan,
                                const ActivationSnapshots& snapshots) {
  // Has to run after ApplyEntries, which fills the conflicts, and before the snapshots are rolled
  // back. Otherwise the rollback would write over the content that won.
  if (plan == nullptr) return;
  for (ActivationFileSnapshot* snap : snapshots)
    if (snap != nullptr && plan->conflicts.count(ProjectRuntimeConflictKey(snap->path)) != 0)
      snap->restorePending = false;
}

}  // namespace zv::claude_code
