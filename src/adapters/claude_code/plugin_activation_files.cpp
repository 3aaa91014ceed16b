/*
 * Keeps a before and an after image of each file a plugin step edits, and puts the before image
 * back when the step fails. A snapshot is captured and, where possible, anchored to a folder
 * handle; edits then go through the read, write and remove helpers, and the outcome is recorded as
 * the post-image. Anchored access first compares the folder now at the path with the identity
 * stored at anchoring. Rollback compares the live file with the post-image, restores it on a match
 * and otherwise reports a conflict. Failures of several files are collected and joined, so one bad
 * file does not stop the others from being restored.
 */
#include "adapters/claude_code/plugin_activation_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "adapters/framework/abspath.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"

namespace zv::claude_code {

namespace {

// Ends conflict messages, telling the reader that the live file was left as it was found.
constexpr std::string_view kPreserved = "; concurrent Claude state was preserved";

Error Join2(const Error& a, const Error& b) { return JoinActivationErrors({a, b}); }

// Both errors stay matchable in the joined result, so callers can test for the sentinel and still
// see what failed underneath.
Error Changed(const Error& cause) { return Join2(ErrUserPluginRuntimeChanged(), cause); }

// Accepts only a path below the folder. With folder /h/plugins, /h/plugins/a.json gives "a.json"
// and passes, while /h/x.json gives "../x.json" and fails; the folder itself gives "." and fails
// too. A name such as "..a" passes, because only ".." alone or followed by a slash climbs out.
bool StrictlyInside(const Result<std::string>& rel) {
  return rel.ok() && *rel != "." && *rel != ".." && rel->rfind("../", 0) != 0 &&
         !pathx::IsAbs(*rel);
}

// POSIX lets a failed removal of a filled folder report either code, so both count as "not empty".
bool IsNotEmptyDir(const Error& err) {
  int e = fsutil::ErrnoOf(err);
  return e == ENOTEMPTY || e == EEXIST;
}

// Asks the open handle rather than the path, so the answer stays the same when the path is made to
// point elsewhere.
Result<fsutil::FileInfo> HandleIdentity(const fsutil::Root& root) { return root.Lstat("."); }

Error Conflict(const std::string& path, std::string_view reason) {
  return Errorf("rollback conflict for {}: {}{}", path, reason, kPreserved);
}

// A post-image check of one snapshot without validating its anchor.
Error PostimageConflict(const ActivationFileSnapshot& s) {
  // Without a post-image nothing shows that the live content came from this step, so it counts as
  // a conflict and is not overwritten.
  if (!s.postimageSet) return Conflict(s.path, "expected postimage is unavailable");
  // The anchor check is skipped here: the question is what the file in the held folder contains,
  // whatever the folder's path names by now.
  auto live = CaptureActivationFileImage(&s, false);
  if (!live.ok())
    return Errorf("rollback conflict for {}: inspect live postimage: {}{}", s.path, live.error(),
                  kPreserved);
  if (!(*live == s.postimage))
    return Conflict(s.path, "live state diverged from the expected postimage");
  return {};
}

Result<std::shared_ptr<fsutil::Root>> Anchor(ActivationFileSnapshot* snap, const std::string& rel,
                                             const std::string& folder,
                                             OpenedActivationDirectory dir) {
  // The snapshot and the caller share one handle. The path and identity are stored with it because
  // ValidateAnchor needs both to notice a swapped folder.
  snap->root = dir.root;
  snap->rel = rel;
  snap->anchorPath = folder;
  snap->anchorIdentity = dir.identity;
  snap->anchorIdentitySet = true;
  return dir.root;
}

}  // namespace

const Error& ErrUserPluginRuntimeChanged() {
  static const Error e = Error::Sentinel(
      "user plugin runtime: configured path or ancestor changed during lifecycle operation");
  return e;
}

// Empty entries are dropped, so callers can push the result of a step without testing it first. No
// real error gives success, and a single one is returned unchanged with its own wrapping; only two
// or more are put into a new error.
Error JoinActivationErrors(const std::vector<Error>& errs) {
  std::vector<Error> set;
  for (const auto& e : errs)
    if (e) set.push_back(e);
  if (set.empty()) return {};
  if (set.size() == 1) return set.front();
  std::string text;
  for (const auto& e : set) {
    if (!text.empty()) text += "\n";
    text += e.Message();
  }
  return Error::Wrapping(std::move(text), std::move(set));
}

// --- Folders and rooted writes ---------------------------------------------

Result<OpenedActivationDirectory> OpenOrCreateActivationDirectory(const std::string& path) {
  const std::string clean = pathx::Clean(path);
  std::string cur = clean;
  std::vector<std::string> missing;
  fsutil::FileInfo ancestor;
  // Climbs until something exists, noting the missing names deepest first. For /h/a/b/c with only
  // /h present, missing becomes c, b, a and cur ends at /h.
  while (true) {
    auto info = fsutil::Lstat(cur);
    if (info.ok()) {
      ancestor = *info;
      break;
    }
    // Only "does not exist" permits climbing. A folder that cannot be inspected for another reason
    // ends the search, as it must not be taken for a missing one.
    if (!fsutil::IsNotExist(info.error())) return info.error();
    std::string parent = pathx::Dir(cur);
    // The parent of the topmost folder is that folder itself; without this test the loop would
    // never end.
    if (parent == cur) return Errorf("no existing ancestor for {}", clean);
    missing.push_back(pathx::Base(cur));
    cur = parent;
  }
  // Lstat describes a link rather than its target, so a linked ancestor is refused here instead of
  // being followed.
  if (ancestor.IsSymlink() || !ancestor.IsDir())
    return Errorf("activation directory ancestor is not a real directory: {}", cur);
  ZV_ASSIGN_OR_RETURN(fsutil::Root base, fsutil::Root::Open(cur));
  {
    // Three looks must agree: the path before the open, the path after it, and the handle. A
    // folder swapped between the first look and the open gives the handle another identity and
    // ends the operation.
    auto held = HandleIdentity(base);
    auto again = fsutil::Lstat(cur);
    if (!held.ok()) return Changed(held.error());
    if (!again.ok()) return Changed(again.error());
    if (!fsutil::SameFile(*again, ancestor) || !fsutil::SameFile(*held, ancestor))
      return ErrUserPluginRuntimeChanged();
  }
  // The folder already existed in full, so the ancestor just proven is the requested folder.
  if (missing.empty())
    return OpenedActivationDirectory{std::make_shared<fsutil::Root>(std::move(base)), ancestor};
  std::string prefix;
  // Walks the names outermost first, so prefix grows as a, a/b, a/b/c. Each step is relative to
  // the held base, which keeps creation below that folder even if its path changes meantime.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    prefix = prefix.empty() ? *it : pathx::Join({prefix, *it});
    // Another process may have made this component since the climb. A real folder is accepted as
    // it is; a link or a file is refused.
    auto info = base.Lstat(prefix);
    if (!info.ok()) {
      if (!fsutil::IsNotExist(info.error())) return info.error();
      ZV_TRY_STATUS(base.Mkdir(prefix, 0750));
      continue;
    }
    if (info->IsSymlink() || !info->IsDir())
      return Errorf("activation directory component is not a real directory: {}",
                    pathx::Join({cur, prefix}));
  }
  // Looks at the finished chain once more, because a component could have been replaced after its
  // own step. This identity is the one handed back with the handle.
  auto whole = base.Lstat(prefix);
  if (!whole.ok()) return Changed(whole.error());
  if (whole->IsSymlink() || !whole->IsDir()) return ErrUserPluginRuntimeChanged();
  ZV_ASSIGN_OR_RETURN(fsutil::Root sub, base.OpenRoot(prefix));
  // Comes in from the outside by the full path. If that leads to a different folder than the one
  // reached through base, an ancestor was swapped during the work.
  auto direct = fsutil::Lstat(clean);
  if (!direct.ok()) return Changed(direct.error());
  if (!fsutil::SameFile(*direct, *whole)) return ErrUserPluginRuntimeChanged();
  return OpenedActivationDirectory{std::make_shared<fsutil::Root>(std::move(sub)), *whole};
}

Result<std::shared_ptr<fsutil::Root>> AnchorActivationSnapshotAtCreating(
    ActivationFileSnapshot* snap, const std::string& folder) {
  if (snap == nullptr || snap->Anchored()) return std::shared_ptr<fsutil::Root>();
  // The folder may be given relative, while the snapshot path is absolute; both must be absolute
  // for the relative path between them to mean anything.
  ZV_ASSIGN_OR_RETURN(std::string abs, framework::AbsPath(folder));
  abs = pathx::Clean(abs);
  auto rel = pathx::Rel(abs, snap->path);
  // Tested before any folder is created, so an unsuitable folder leaves nothing behind on disk.
  if (!StrictlyInside(rel))
    return Errorf("plugin activation: cannot anchor snapshot {} at {}", snap->path, folder);
  auto dir = OpenOrCreateActivationDirectory(abs);
  if (!dir.ok()) return Errorf("plugin activation: prepare snapshot root {}: {}", abs, dir.error());
  return Anchor(snap, *rel, abs, std::move(dir).value());
}

Result<std::shared_ptr<fsutil::Root>> AnchorActivationSnapshotAt(ActivationFileSnapshot* snap,
                                                                 const std::string& folder) {
  if (snap == nullptr || snap->Anchored()) return std::shared_ptr<fsutil::Root>();
  std::string clean = pathx::Clean(folder);
  auto rel = pathx::Rel(clean, snap->path);
  if (!StrictlyInside(rel))
    return Errorf("plugin activation: cannot anchor snapshot {} at {}", snap->path, folder);
  // This look, the one after the open and the handle's own identity must all name one folder, as
  // in OpenOrCreateActivationDirectory. Nothing is created here, so a missing folder is an error.
  auto first = fsutil::Lstat(clean);
  if (!first.ok())
    return Errorf("plugin activation: inspect snapshot root {}: {}", clean, first.error());
  if (first->IsSymlink() || !first->IsDir())
    return Errorf("plugin activation: snapshot root is not a real directory: {}", clean);
  auto root = fsutil::Root::Open(clean);
  if (!root.ok())
    return Errorf("plugin activation: open snapshot root {}: {}", clean, root.error());
  auto second = fsutil::Lstat(clean);
  if (!second.ok()) return Changed(second.error());
  auto held = HandleIdentity(*root);
  if (!held.ok()) return Changed(held.error());
  if (!fsutil::SameFile(*second, *first) || !fsutil::SameFile(*held, *first))
    return ErrUserPluginRuntimeChanged();
  return Anchor(snap, *rel, clean,
                OpenedActivationDirectory{std::make_shared<fsutil::Root>(std::move(root).value()),
                                          *first});
}

Result<std::shared_ptr<fsutil::Root>> AnchorExistingActivationParent(
    ActivationFileSnapshot* snap) {
  if (snap == nullptr || snap->Anchored()) return std::shared_ptr<fsutil::Root>();
  std::string folder = pathx::Dir(pathx::Clean(snap->path));
  auto info = fsutil::Lstat(folder);
  if (!info.ok()) {
    // Relies on the pre-image being captured already. An absent file in an absent folder is normal
    // and leaves nothing to hold; if the file was there at capture, its folder has vanished since,
    // and that is an error.
    if (fsutil::IsNotExist(info.error()) && !snap->exists) return std::shared_ptr<fsutil::Root>();
    return Errorf("plugin activation: inspect snapshot parent {}: {}", folder, info.error());
  }
  return AnchorActivationSnapshotAt(snap, folder);
}

Status WriteRootFileAtomicWithPolicy(const fsutil::Root& root, std::string_view rel,
                                     std::string_view data, uint32_t mode,
                                     bool refuse_non_regular) {
  const std::string clean = pathx::Clean(rel);
  const std::string parent = pathx::Dir(clean);
  // A parent of "." means the file sits directly in root, where there is nothing to create.
  if (parent != ".") ZV_TRY_STATUS(root.MkdirAll(parent, 0750));
  auto info = root.Lstat(clean);
  if (!info.ok()) {
    if (!fsutil::IsNotExist(info.error())) return info.error();
  } else if (refuse_non_regular && (info->IsSymlink() || !info->IsRegular())) {
    // Without the refusal, the rename below would replace a link itself and leave its target
    // untouched.
    return Errorf("refusing atomic write over non-regular activation file {}",
                  strutil::Quote(clean));
  }
  // The temporary file is made in the destination's own folder, because a rename is atomic only
  // within one file system.
  ZV_ASSIGN_OR_RETURN(fsutil::RootTemp tmp,
                      fsutil::CreateAtomicTempInRoot(root, parent, pathx::Base(clean)));
  // Each step runs only if the ones before it succeeded, so the rename happens after the full
  // content and mode are in place and the file is closed. A reader of the destination sees the old
  // file or the complete new one.
  Error err = tmp.file.Write(data);
  // Set before the rename, so the file does not appear under its final name with the temporary
  // file's mode. The mask drops file type bits but keeps the setuid, setgid and sticky bits.
  if (!err) err = tmp.file.Chmod(mode & 07777);
  if (!err) err = tmp.file.Close();
  if (!err) err = fsutil::RenameReplacingInRoot(root, tmp.rel, clean);
  if (err) {
    // The file is already closed when the rename was the step that failed. Cleanup results are
    // dropped so that the first error is the one reported.
    if (tmp.file.is_open()) (void)tmp.file.Close();
    (void)root.Remove(tmp.rel);
    return err;
  }
  return {};
}

// --- Rooted activation files -------------------------------------------------

Status ValidateAnchor(const ActivationFileSnapshot* snap) {
  // Without a stored anchor path there is nothing to compare, so unanchored and project snapshots
  // pass here.
  if (snap == nullptr || !snap->Anchored() || snap->anchorPath.empty()) return {};
  // A held handle keeps working after its folder was renamed away. Without this look at the path,
  // later edits would land in a folder that Claude Code no longer finds there.
  auto info = fsutil::Lstat(snap->anchorPath);
  if (!info.ok()) return Changed(info.error());
  if (!info->IsDir() || info->IsSymlink() || !snap->anchorIdentitySet ||
      !fsutil::SameFile(*info, snap->anchorIdentity))
    return ErrUserPluginRuntimeChanged();
  return {};
}

Result<ActivationRead> ReadActivationFile(const std::string& path,
                                          const ActivationFileSnapshot* snap) {
  if (snap != nullptr && snap->Anchored()) {
    ZV_TRY_STATUS(ValidateAnchor(snap));
    auto info = snap->root->Lstat(snap->rel);
    if (!info.ok()) {
      // A missing file is a normal answer with exists false, not a failure, so callers must test
      // exists before using the data.
      if (fsutil::IsNotExist(info.error())) return ActivationRead{};
      return info.error();
    }
    if (!info->IsRegular()) return Errorf("activation file is not regular: {}", path);
    // The open refuses links by itself, which covers a link put in place after the Lstat above.
    ZV_ASSIGN_OR_RETURN(fsutil::OpenedFile f, fsutil::OpenFileNoFollow(*snap->root, snap->rel));
    ZV_ASSIGN_OR_RETURN(std::string data, f.file.ReadAll());
    return ActivationRead{std::move(data), true};
  }
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return ActivationRead{};
    return data.error();
  }
  return ActivationRead{std::move(data).value(), true};
}

// Reads the whole file instead of only looking it up, so a file that is present but unreadable
// gives an error rather than true.
Result<bool> ActivationFileExists(const std::string& path, const ActivationFileSnapshot* snap) {
  auto r = ReadActivationFile(path, snap);
  if (!r.ok()) {
    if (fsutil::IsNotExist(r.error())) return false;
    return r.error();
  }
  return r->exists;
}

Status WriteActivationFileAtomic(const std::string& path, const ActivationFileSnapshot* snap,
                                 std::string_view data, uint32_t mode) {
  if (snap == nullptr || !snap->Anchored()) return fsutil::WriteFileAtomic(path, data, mode);
  ZV_TRY_STATUS(ValidateAnchor(snap));
  // The last argument makes a link or a folder at the destination an error instead of something to
  // replace.
  return WriteRootFileAtomicWithPolicy(*snap->root, snap->rel, data, mode, true);
}

Status RemoveActivationFile(const std::string& path, const ActivationFileSnapshot* snap) {
  if (snap == nullptr || !snap->Anchored()) {
    if (::unlink(path.c_str()) != 0) return fsutil::NewPathError("remove", path, fsutil::Errno(errno));
    return {};
  }
  ZV_TRY_STATUS(ValidateAnchor(snap));
  ZV_ASSIGN_OR_RETURN(fsutil::FileInfo info, snap->root->Lstat(snap->rel));
  if (!info.IsRegular()) return Errorf("activation file is not regular: {}", path);
  return snap->root->Remove(snap->rel);
}

Status RemoveActivationEmptyParent(const std::string& path, const ActivationFileSnapshot* snap) {
  Error err;
  if (snap != nullptr && snap->Anchored()) {
    ZV_TRY_STATUS(ValidateAnchor(snap));
    std::string parent = pathx::Dir(snap->rel);
    // Keeps the anchor folder: rel "settings.json" has parent "." and stops here, while
    // "kit/settings.json" has parent "kit", which may be removed.
    if (parent == ".") return {};
    auto info = snap->root->Lstat(parent);
    if (!info.ok()) return fsutil::IsNotExist(info.error()) ? Error() : info.error();
    if (!info->IsDir() || info->IsSymlink()) return {};
    err = snap->root->Remove(parent);
  } else {
    std::string parent = pathx::Dir(pathx::Clean(path));
    // rmdir takes only an empty folder, so the call is also the emptiness test, with no gap
    // between testing and removing.
    if (::rmdir(parent.c_str()) != 0)
      err = fsutil::NewPathError("remove", parent, fsutil::Errno(errno));
  }
  // A folder that is already gone or still holds other files is an expected outcome, not a
  // failure.
  if (err && (fsutil::IsNotExist(err) || IsNotEmptyDir(err))) return {};
  return err;
}

// --- Images, capture and restore ----------------------------------------------

uint32_t RecordedWriteMode(uint32_t requested, bool windows) {
  // The recorded mode has to equal what a later capture reads, or an untouched file would look
  // changed. On Windows 0640 gives 0666 and 0440 gives 0444; elsewhere 04755 gives 0755.
  if (windows) return (requested & 0200) ? 0666 : 0444;
  return requested & 0777;
}

uint32_t RecordedWriteMode(uint32_t requested) {
#ifdef _WIN32
  return RecordedWriteMode(requested, true);
#else
  return RecordedWriteMode(requested, false);
#endif
}

Result<ActivationFileImage> CaptureActivationFileImage(const ActivationFileSnapshot* snap,
                                                       bool validate_anchor) {
  if (snap == nullptr) return Error::New("activation snapshot is unavailable");
  if (validate_anchor && snap->Anchored()) ZV_TRY_STATUS(ValidateAnchor(snap));
  if (snap->Anchored()) {
    auto info = snap->root->Lstat(snap->rel);
    if (!info.ok()) {
      // An absent file gives the default image, the same value RecordActivationRemovedPostimage
      // stores, so a removed file compares equal as long as nobody puts it back.
      if (fsutil::IsNotExist(info.error())) return ActivationFileImage{};
      return info.error();
    }
    if (!info->IsRegular()) return Errorf("activation file is not regular: {}", snap->path);
    ZV_ASSIGN_OR_RETURN(fsutil::OpenedFile f, fsutil::OpenFileNoFollow(*snap->root, snap->rel));
    ZV_ASSIGN_OR_RETURN(std::string data, f.file.ReadAll());
    // The mode comes from the opened file, not from the earlier Lstat, so data and mode describe
    // the same file.
    return ActivationFileImage{std::move(data), f.info.Perm() & 0777, true};
  }
  auto info = fsutil::Lstat(snap->path);
  if (!info.ok()) {
    if (fsutil::IsNotExist(info.error())) return ActivationFileImage{};
    return info.error();
  }
  if (!info->IsRegular()) return Errorf("activation file is not regular: {}", snap->path);
  ZV_ASSIGN_OR_RETURN(fsutil::File f, fsutil::OpenRead(snap->path, /*no_follow=*/true));
  ZV_ASSIGN_OR_RETURN(fsutil::FileInfo opened, f.Stat());
  // Detects a file replaced between the Lstat and the open. That case shares the message for a
  // non-regular file.
  if (!fsutil::SameFile(opened, *info) || !opened.IsRegular())
    return Errorf("activation file is not regular: {}", snap->path);
  ZV_ASSIGN_OR_RETURN(std::string data, f.ReadAll());
  return ActivationFileImage{std::move(data), opened.Perm() & 0777, true};
}

Status CaptureActivationSnapshot(ActivationFileSnapshot* snap) {
  if (snap == nullptr) return Error::New("plugin activation: snapshot is unavailable");
  auto img = CaptureActivationFileImage(snap, true);
  // The snapshot is filled only after a complete read; on failure it keeps the pre-image it had.
  if (!img.ok()) return Errorf("plugin activation: snapshot {}: {}", snap->path, img.error());
  snap->data = std::move(img->data);
  snap->mode = img->mode;
  snap->exists = img->exists;
  return {};
}

Status CaptureActivationFileAt(const std::string& path, ActivationFileSnapshot* out) {
  *out = ActivationFileSnapshot{};
  // The reset just before drops any anchor and observer, so callers have to set those after this
  // call.
  out->path = path;
  return CaptureActivationSnapshot(out);
}

Status PrepareActivationMutationInputs(const ActivationSnapshots& snaps) {
  for (ActivationFileSnapshot* s : snaps) {
    if (s == nullptr) continue;
    auto img = CaptureActivationFileImage(s, true);
    if (!img.ok()) return Errorf("capture activation mutation input {}: {}", s->path, img.error());
    // The observer hears of the input before it becomes the pre-image. If it fails, this snapshot
    // stays as it was, while those earlier in the list have already been refreshed.
    if (s->observer.beforeInput) {
      // The hook gets its own copy, so whatever it does to the text, the pre-image keeps what was
      // read.
      std::string copy = img->data;
      if (Error err = s->observer.beforeInput(s->path, img->exists, copy, img->mode))
        return Errorf("record activation mutation input {}: {}", s->path, err);
    }
    s->data = std::move(img->data);
    s->mode = img->mode;
    s->exists = img->exists;
    // An old post-image belongs to an earlier state. Clearing it makes the next
    // CaptureActivationPostimages record a new one instead of comparing against the old.
    s->postimageSet = false;
    s->postimage = {};
  }
  return {};
}

Status CaptureActivationPostimages(const ActivationSnapshots& snaps) {
  // Every file is read before a snapshot is changed or an observer is called, so a failed read
  // leaves all snapshots untouched. Slots match snaps by index, and those of null entries go
  // unused.
  std::vector<ActivationFileImage> now(snaps.size());
  for (size_t i = 0; i < snaps.size(); ++i) {
    if (snaps[i] == nullptr) continue;
    auto img = CaptureActivationFileImage(snaps[i], true);
    if (!img.ok())
      return Errorf("capture activation postimage {}: {}", snaps[i]->path, img.error());
    now[i] = std::move(img).value();
  }
  for (size_t i = 0; i < snaps.size(); ++i) {
    ActivationFileSnapshot* s = snaps[i];
    if (s == nullptr) continue;
    // An edit has already recorded its output here. The live file must still match it, and the
    // observer is not called a second time.
    if (s->postimageSet) {
      if (!(now[i] == s->postimage)) return Conflict(s->path, "recorded adapter output changed");
      continue;
    }
    // restorePending is not set here, so this call alone does not make RestoreActivationFiles
    // touch the file.
    s->postimage = now[i];
    s->postimageSet = true;
    // The post-image is still recorded for an unchanged file, but there is no change to report to
    // the observer.
    if (now[i] == s->PreImage()) continue;
    if (now[i].exists) {
      if (s->observer.after) ZV_TRY_STATUS(s->observer.after(s->path, now[i].data, now[i].mode));
    } else if (s->observer.afterRemoval) {
      ZV_TRY_STATUS(s->observer.afterRemoval(s->path));
    }
  }
  return {};
}

Status ValidateActivationPostimages(const ActivationSnapshots& snaps) {
  // Gathers the conflicts of all snapshots instead of stopping at the first; matching files add an
  // empty error that the join drops.
  std::vector<Error> errs;
  for (const ActivationFileSnapshot* s : snaps)
    if (s != nullptr) errs.push_back(PostimageConflict(*s));
  return JoinActivationErrors(errs);
}

Status RestoreActivationFileRoot(ActivationFileSnapshot* s) {
  // The snapshot must be anchored, as root is used without a test. A file that existed is written
  // back; one that did not is removed, followed by its folder if that is now empty.
  if (s->exists) {
    if (Error err = WriteRootFileAtomicWithPolicy(*s->root, s->rel, s->data, s->mode, false))
      return Errorf("restore {}: {}", s->path, err);
    return {};
  }
  if (Error err = s->root->Remove(s->rel); err && !fsutil::IsNotExist(err))
    return Errorf("remove rollback file {}: {}", s->path, err);
  std::string parent = pathx::Dir(s->rel);
  if (parent == ".") return {};
  auto info = s->root->Lstat(parent);
  // Clearing the folder is optional, so anything other than a real folder is left alone without an
  // error.
  if (!info.ok() || !info->IsDir() || info->IsSymlink()) return {};
  if (Error err = s->root->Remove(parent);
      err && !fsutil::IsNotExist(err) && !IsNotEmptyDir(err))
    return Errorf("remove rollback directory {}: {}", pathx::Dir(pathx::Clean(s->path)), err);
  return {};
}

Status RestoreActivationFiles(const ActivationSnapshots& snaps) {
  std::vector<Error> errs;
  for (ActivationFileSnapshot* s : snaps) {
    // Only files marked as changed by a recorded step are candidates; the rest are left without
    // even being read.
    if (s == nullptr || !s->restorePending) continue;
    // Checked for each file just before it is restored. A conflict skips that file only, and the
    // loop goes on to the next.
    if (Error c = PostimageConflict(*s)) {
      errs.push_back(c);
      continue;
    }
    if (s->Anchored()) {
      errs.push_back(RestoreActivationFileRoot(s));
      continue;
    }
    const std::string dir = pathx::Dir(pathx::Clean(s->path));
    if (s->exists) {
      // The folder may be gone, since RemoveActivationEmptyParent can take it away after the file
      // was removed.
      if (Error err = fsutil::MkdirAll(dir, 0750)) {
        errs.push_back(Errorf("restore mkdir {}: {}", s->path, err));
        continue;
      }
      if (Error err = fsutil::WriteFileAtomic(s->path, s->data, s->mode))
        errs.push_back(Errorf("restore {}: {}", s->path, err));
      continue;
    }
    if (::unlink(s->path.c_str()) != 0 && errno != ENOENT) {
      errs.push_back(Errorf("remove rollback file {}: {}", s->path,
                            fsutil::NewPathError("remove", s->path, fsutil::Errno(errno))));
      continue;
    }
    // A folder that still holds something else stays, and a missing one needs no work; other
    // failures are reported.
    if (::rmdir(dir.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
      errs.push_back(Errorf("remove rollback directory {}: {}", dir,
                            fsutil::NewPathError("remove", dir, fsutil::Errno(errno))));
  }
  return JoinActivationErrors(errs);
}

Error RestoreActivationFailure(const Error& cause, const ActivationSnapshots& snaps) {
  return Join2(cause, RestoreActivationFiles(snaps));
}

Error RestoreAnchoredActivationFailure(const Error& cause, const ActivationSnapshots& snaps) {
  ActivationSnapshots anchored;
  // Unanchored snapshots drop out without a message, so a caller that needs a file restored
  // through this function must have anchored it.
  for (ActivationFileSnapshot* s : snaps)
    if (s != nullptr && s->Anchored()) anchored.push_back(s);
  return Join2(cause, RestoreActivationFiles(anchored));
}

// --- File edits through a snapshot -------------------------------------------

Result<SettingsObject> LoadClaudeSettingsRawAt(const std::string& path,
                                               const ActivationFileSnapshot* snap) {
  auto r = ReadActivationFile(path, snap);
  if (!r.ok()) return Errorf("read {}: {}", path, r.error());
  if (!r->exists) return SettingsObject{};
  return DecodeClaudeSettingsRaw(r->data, path);
}

Result<LoadedSettings> LoadClaudeSettingsForMutation(const std::string& path,
                                                     const ActivationFileSnapshot* snap) {
  if (snap == nullptr) {
    // With no snapshot the input image stays at its default. That does no harm, because
    // ValidateActivationMutationInput ignores it when the snapshot is null.
    ZV_ASSIGN_OR_RETURN(SettingsObject s, LoadClaudeSettingsRawAt(path, nullptr));
    return LoadedSettings{std::move(s), {}};
  }
  // Hands back the exact image the settings were decoded from, so the caller can prove just before
  // writing that the file has not moved on.
  ZV_ASSIGN_OR_RETURN(ActivationFileImage img, CaptureActivationFileImage(snap, true));
  if (!img.exists) return LoadedSettings{SettingsObject{}, img};
  ZV_ASSIGN_OR_RETURN(SettingsObject s, DecodeClaudeSettingsRaw(img.data, path));
  return LoadedSettings{std::move(s), std::move(img)};
}

Status ValidateActivationMutationInput(ActivationFileSnapshot* snap,
                                       const ActivationFileImage& input) {
  if (snap == nullptr) return {};
  // Closes the span between loading and writing: if the file no longer equals the image the edit
  // was computed from, writing would wipe out someone else's change.
  auto live = CaptureActivationFileImage(snap, true);
  if (!live.ok())
    return Errorf("rollback conflict for {}: validate adapter mutation input: {}{}", snap->path,
                  live.error(), kPreserved);
  if (!(*live == input)) return Conflict(snap->path, "adapter mutation input changed");
  if (snap->observer.beforeInput) {
    std::string copy = input.data;
    if (Error err = snap->observer.beforeInput(snap->path, input.exists, copy, input.mode))
      return Errorf("rollback conflict for {}: record adapter mutation input: {}", snap->path,
                    err);
  }
  // Moves the pre-image up to the edit's real starting point. If A was captured, another program
  // then wrote B and the edit loaded B, a rollback brings back B, not A.
  snap->data = input.data;
  snap->mode = input.mode;
  snap->exists = input.exists;
  return {};
}

Status RecordActivationWrittenPostimage(ActivationFileSnapshot* snap, std::string_view data,
                                        uint32_t requested_mode) {
  if (snap == nullptr) return {};
  // Marked before the live file is read, so that if the read or comparison below fails, a rollback
  // still considers this file and compares it again.
  snap->restorePending = true;
  // Built from what was meant to be written, not from the live file. A change by another program
  // right after the write is then noticed instead of being recorded as this step's output.
  snap->postimage = ActivationFileImage{std::string(data), RecordedWriteMode(requested_mode), true};
  snap->postimageSet = true;
  ZV_ASSIGN_OR_RETURN(ActivationFileImage live, CaptureActivationFileImage(snap, false));
  if (!(live == snap->postimage))
    return Conflict(snap->path, "adapter output changed before it could be recorded");
  if (snap->observer.after)
    return snap->observer.after(snap->path, snap->postimage.data, snap->postimage.mode);
  return {};
}

Status RecordActivationRemovedPostimage(ActivationFileSnapshot* snap) {
  if (snap == nullptr) return {};
  // To be called after the removal. The live file is not read here; a file that has reappeared is
  // noticed when a rollback or CaptureActivationPostimages compares it.
  snap->restorePending = true;
  snap->postimage = ActivationFileImage{};
  snap->postimageSet = true;
  if (snap->observer.afterRemoval) return snap->observer.afterRemoval(snap->path);
  return {};
}

}  // namespace zv::claude_code
