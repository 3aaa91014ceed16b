// The apply pass of a checkpoint restore: per root, every recorded entry is
// brought back (files and databases from the stage, links from the
// manifest), then the live root is walked for files the checkpoint does not
// hold. Every live operation goes through a handle anchored at the root, so
// neither an entry nor a walked path can reach outside it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/backups/checkpoint_restore.h"
#include "state/backups/checkpoint_scope.h"
#include "state/backups/checkpoint_sqlite.h"
#include "state/backups/util.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/root.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::backups {

namespace {

// For the home root this record is added to the exclusions and its entry is skipped, so a restore
// neither writes it back nor counts the live one as an extra.
constexpr std::string_view kPendingUpgradeRecord = "state/ssot-upgrade.pending.json";
// The extras walk passes over leaf names with this ending, so a temporary left by a stopped run is
// not reported as an extra.
constexpr std::string_view kRestoreTempSuffix = ".zv-restore-tmp";
// Extras below this folder of a project root may be removed even when the root's restore mode is
// not "exact".
constexpr std::string_view kSkillStateRel = ".zolvane/skill-state";

// The same eight names that planning leaves out as dependency folders in checkpoint_create.cpp.
// Their contents were not captured, so walking into them would report whole dependency trees as
// extras; keep the two lists in step.
const std::vector<std::string>& NeverDescendDirs() {
  static const std::vector<std::string> names = {
      ".git", ".venv", "venv", "node_modules", "__pycache__", ".mypy_cache", ".pytest_cache",
      ".ruff_cache"};
  return names;
}

// Matches whole path segments: "a/b" is under "a", but "ab" is not. An empty prefix matches
// nothing, so a blank list item cannot exclude a whole root.
bool UnderPrefix(std::string_view rel, std::string_view p) {
  return !p.empty() && (rel == p || (rel.size() > p.size() && rel.substr(0, p.size()) == p &&
                                     rel[p.size()] == '/'));
}

bool MatchesPrefixes(std::string_view rel, const std::vector<std::string>& prefixes) {
  for (const std::string& p : prefixes)
    if (UnderPrefix(rel, p)) return true;
  return false;
}

std::string OsRel(std::string_view rel) { return pathx::Clean(rel); }

// The parent of a slash-separated relative path, "" at the top.
std::string ParentRel(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

std::string LeafOf(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

Error CorruptStage(std::string detail) {
  return NewCheckpointError("checkpoint.corrupt", Errorf("{}: {}", ErrSnapshotCorrupt(), detail));
}

Error TargetIsDirectory(std::string_view rel) {
  return NewCheckpointError("checkpoint.unsafe_path",
                            Errorf("backups: restore target {} is a directory", OsRel(rel)),
                            {"Move the directory aside, then retry the restore."});
}

// New parent folders get mode 0700. A top-level path has no parent to make, since the root itself
// already exists when the handle is open.
Error MkdirParents(const fsutil::Root& root, std::string_view rel) {
  std::string parent = ParentRel(rel);
  if (parent.empty()) return {};
  return root.MkdirAll(parent, 0700);
}

// What is at rel goes unless it is a directory; nothing there is fine.
Error RemoveRestoreTarget(const fsutil::Root& root, std::string_view rel) {
  auto fi = root.Lstat(rel);
  if (!fi.ok()) return fsutil::IsNotExist(fi.error()) ? Error() : fi.error();
  if (fi->IsDir()) return TargetIsDirectory(rel);
  Error e = root.Remove(rel);
  // If the object disappeared between the Lstat and the Remove, the goal is already met, so that
  // error is dropped.
  return e && !fsutil::IsNotExist(e) ? e : Error();
}

// A link at rel goes; a directory is refused; a regular file stays for the
// rename to replace.
Error RemoveRestoreTargetIfLink(const fsutil::Root& root, std::string_view rel) {
  auto fi = root.Lstat(rel);
  if (!fi.ok()) return fsutil::IsNotExist(fi.error()) ? Error() : fi.error();
  if (fi->IsDir()) return TargetIsDirectory(rel);
  if (!fi->IsSymlink()) return {};
  Error e = root.Remove(rel);
  return e && !fsutil::IsNotExist(e) ? e : Error();
}

// Lstat does not follow links, so a dangling link still counts as present. A failed Lstat reads as
// absent.
bool RestoreExists(const fsutil::Root& root, std::string_view rel) { return root.Lstat(rel).ok(); }

// Compares content only, by hash; permission bits play no part. A failure to open or read gives
// false, which makes the caller rewrite the entry instead of stopping.
bool LiveMatches(const fsutil::Root& root, std::string_view rel, std::string_view sha256) {
  auto fi = root.Lstat(rel);
  if (!fi.ok() || !fi->IsRegular()) return false;
  auto f = root.OpenFile(rel, O_RDONLY, 0);
  if (!f.ok()) return false;
  auto h = HashFd(f->fd());
  return h.ok() && h->hex == strutil::ToLower(sha256);
}

// The working state of one root during the pass. The handle stays empty when the root folder does
// not exist, which can happen in a dry run; row is moved into the result once the root is
// finished.
struct RootRun {
  const CheckpointRoot* root = nullptr;
  std::optional<fsutil::Root> handle;
  std::vector<std::string> excluded;  // with the pending-upgrade record for the home
  std::set<std::string> paths;        // lower-case rel of every entry
  std::set<std::string> emptied;      // parents of removed extras
  CheckpointRestoreRoot row;
};

// Copies the staged content of e into a temporary beside rel and renames it
// over the live path.
Error WriteStagedEntry(const fsutil::Root& root, const std::string& stage,
                       const CheckpointEntry& e) {
  // The stage keeps content under data/<root key>/<rel>, so the same rel in two roots does not
  // collide.
  std::string staged = pathx::Join({stage, "data", e.Root, OsRel(e.Rel)});
  // O_NOFOLLOW makes the open fail if the staged file has been replaced by a link, so a link's
  // target is not copied into the live root.
  int src = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (src < 0)
    return NewCheckpointError(
        "checkpoint.corrupt",
        Errorf("{}: restore stage missing {}/{}: {}", ErrSnapshotCorrupt(), e.Root, e.Rel,
               fsutil::NewPathError("open", staged, fsutil::Errno(errno))),
        {"Re-run the restore; the stage is rebuilt from the checkpoint."});
  fsutil::File in(src, staged);
  ZV_TRY_STATUS(MkdirParents(root, e.Rel));
  // The temporary sits in the same folder as its target, so the rename stays within one directory
  // and swaps the file in one step.
  std::string tmp = e.Rel + std::string(kRestoreTempSuffix);
  uint32_t mode = e.Mode & 0777;
  // A recorded mode without permission bits would create a file its owner cannot read, so it
  // becomes 0600. A mode such as 0100644 is cut to 0644.
  if (mode == 0) mode = 0600;
  ZV_ASSIGN_OR_RETURN(fsutil::File out,
                      root.OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  // Cleans up while the temporary is still open. After the Close below, the error paths remove the
  // temporary directly instead, so the file is not closed twice.
  auto drop = [&](Error err) {
    (void)out.Close();
    (void)root.Remove(tmp);
    return err;
  };
  // A temporary left by an earlier attempt keeps its old bits; set them.
  if (Error err = out.Chmod(mode)) return drop(err);
  Sha256 sum;
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(in.fd(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return drop(fsutil::NewPathError("read", staged, fsutil::Errno(errno)));
    }
    if (n == 0) break;
    sum.Update(buf.data(), static_cast<size_t>(n));
    if (Error err = out.Write(std::string_view(buf.data(), static_cast<size_t>(n))))
      return drop(err);
  }
  // Synced before the rename, so the live name does not come to point at content that is not yet
  // on disk.
  if (Error err = out.Sync()) return drop(err);
  if (Error err = out.Close()) {
    (void)root.Remove(tmp);
    return err;
  }
  // The digest covers the very bytes that were copied, and it is checked before anything live is
  // touched. A stage altered after it was built costs just the temporary.
  if (sum.HexDigest() != strutil::ToLower(e.SHA256)) {
    (void)root.Remove(tmp);
    return CorruptStage(fmt::format("staged {}/{} changed before apply", e.Root, e.Rel));
  }
  // SQLite would try to apply a leftover write-ahead log or journal to the database that replaces
  // the old one and damage it, so the sidecars go before the rename. A sidecar that cannot be
  // removed stops the restore with the old database file still in place.
  if (e.Type == "sqlite") {
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      Error err = root.Remove(e.Rel + suffix);
      if (err && !fsutil::IsNotExist(err)) {
        (void)root.Remove(tmp);
        return NewCheckpointError(
            "checkpoint.database", Errorf("backups: remove {}{}: {}", e.Rel, suffix, err),
            {"Close every running zv, Zolvane Desktop and agent session using Zolvane, then "
             "retry."});
      }
    }
  }
  // Done last before the rename, so a live link is given up only once its replacement is complete
  // and checked.
  if (Error err = RemoveRestoreTargetIfLink(root, e.Rel)) {
    (void)root.Remove(tmp);
    return err;
  }
  if (Error err = root.Rename(tmp, e.Rel)) {
    (void)root.Remove(tmp);
    return err;
  }
  return {};
}

}  // namespace

// True for paths in a plugin cache folder whose name starts with "zolvane" in either case, in a
// runtime home whose descriptor has plugin caches. "plugins/cache/Zolvane-kits/x" yields the
// segment "Zolvane-kits" and matches; "plugins/cache/other/x" does not.
bool IsKitProjectionRel(std::string_view kind, std::string_view runtime, std::string_view rel) {
  constexpr std::string_view kCache = "plugins/cache/";
  if (kind != "runtime-home") return false;
  const runtimeinfo::Descriptor* row = runtimeinfo::Find(runtime);
  if (row == nullptr || !row->checkpoint.plugin_caches) return false;
  if (rel.substr(0, kCache.size()) != kCache) return false;
  std::string_view rest = rel.substr(kCache.size());
  std::string seg(rest.substr(0, rest.find('/')));
  return strutil::HasPrefix(strutil::ToLower(seg), "zolvane");
}

// Decides from the text of the paths alone and does not look at the disk. A target may be absolute
// or relative, but must resolve below the root abs; an empty target or one holding a NUL byte is
// refused.
bool SymlinkStaysInside(std::string_view abs, std::string_view rel, std::string_view target) {
  if (target.empty() || target.find('\0') != std::string_view::npos) return false;
  // A colon in second place, as in "C:\x", is handled like an absolute path, so it is not mistaken
  // for a relative name.
  bool volume = target.size() >= 2 && target[1] == ':';
  if (pathx::IsAbs(target) || target[0] == '/' || target[0] == '\\' || volume) {
    // With the root /r, the target /r/a becomes "a" and passes, while /x becomes "../x" and is
    // refused for its ".." segment.
    auto r = pathx::Rel(pathx::Clean(abs), pathx::Clean(target));
    if (!r.ok() || pathx::IsAbs(*r)) return false;
    for (const std::string& seg : FilepathSegments(*r))
      if (seg == "..") return false;
    return true;
  }
  std::string t(target);
  std::replace(t.begin(), t.end(), '\\', '/');
  std::string dir = ParentRel(rel);
  // A relative target is resolved from the folder of the link. For the link "skills/a/l", the
  // target "../../x" cleans to "x" and stays inside; "../../../x" cleans to "../x" and leaves the
  // root.
  std::string joined = pathx::Clean(dir.empty() ? t : dir + "/" + t);
  return !(joined == ".." || strutil::HasPrefix(joined, "../") || strutil::HasPrefix(joined, "/"));
}

namespace {

// One entry: returns whether the live path changed (or would change).
Result<bool> ApplyCheckpointEntry(const fsutil::Root* root, const std::string& stage,
                                  CheckpointRestoreResult& result, const CheckpointRoot& r,
                                  const CheckpointEntry& e) {
  if (e.Type == "symlink") {
    // Checked before the dry-run exit, so a dry run reports the same refusals as a real one. A
    // refused link is a warning and the rest of the root goes on.
    if (!SymlinkStaysInside(r.Abs, e.Rel, e.Target)) {
      ++result.SymlinksRefused;
      result.Warnings.push_back(fmt::format("refused symlink {}/{} -> {}: target leaves the root",
                                            r.Key, e.Rel, e.Target));
      return false;
    }
    if (root != nullptr) {
      auto live = root->Readlink(e.Rel);
      // The target text is compared as stored, so a link spelled differently but leading to the
      // same place is recreated.
      if (live.ok() && *live == e.Target) return false;
    }
    // Below this point the handle is dereferenced. That relies on ApplyCheckpoint having created
    // and opened the root, which it does when the run is not a dry one.
    if (result.DryRun) return true;
    ZV_TRY_STATUS(MkdirParents(*root, e.Rel));
    ZV_TRY_STATUS(RemoveRestoreTarget(*root, e.Rel));
    if (Error err = root->Symlink(e.Target, e.Rel)) {
      result.Warnings.push_back(
          fmt::format("could not recreate symlink {}/{}: {}", r.Key, e.Rel, err.Message()));
      return false;
    }
    return true;
  }
  // Matching content is left alone, so a repeated restore rewrites just what differs.
  if (root != nullptr && LiveMatches(*root, e.Rel, e.SHA256)) return false;
  if (result.DryRun) return true;
  ZV_TRY_STATUS(WriteStagedEntry(*root, stage, e));
  return true;
}

// Starts from the folders that lost an extra and climbs while they are empty. Folders that were
// empty beforehand are not looked for. The walk starts and the root itself are kept.
void PruneEmptiedDirs(const fsutil::Root& root, const std::set<std::string>& emptied,
                      const std::vector<std::string>& walk) {
  std::set<std::string> stop = {"."};
  for (const std::string& item : walk) stop.insert(pathx::Clean(item));
  std::vector<std::string> dirs(emptied.begin(), emptied.end());
  // Longer paths come first, so "a/b/c" is handled before "a/b" and a parent is tested once its
  // child is gone.
  std::stable_sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
    return a.size() > b.size();
  });
  for (std::string dir : dirs) {
    while (!dir.empty() && !stop.count(pathx::Clean(dir))) {
      auto names = root.ReadDir(dir);
      if (!names.ok() || !names->empty()) break;
      // A true Error means the removal failed; the climb ends there and the folder stays, without
      // failing the restore.
      if (root.Remove(dir)) break;
      dir = ParentRel(dir);
    }
  }
}

// Walks one root for files the checkpoint does not hold, reporting them and, when asked, removing
// them. A null coverage switches off the check against the covered paths.
struct ExtrasWalk {
  const ctx::Context& ctx;
  const fsutil::Root& handle;
  RootRun& run;
  const CheckpointRestoreOptions& opts;
  CheckpointRestoreResult& result;
  const std::set<std::string>* coverage;
  std::set<std::string> skipped;

  // An extra may go if it is a kit projection, if the root is restored as "exact", or if it is
  // skill state of a project. Other extras are reported and kept.
  bool Removable(const std::string& rel) const {
    const CheckpointRoot& r = *run.root;
    return IsKitProjectionRel(r.Kind, r.Runtime, rel) || r.RestoreMode == "exact" ||
           (r.Kind == "project" && UnderPrefix(rel, kSkillStateRel));
  }

  Error File(const std::string& rel) {
    const CheckpointRoot& r = *run.root;
    std::string leaf = LeafOf(rel);
    // Paths are compared in lower case, so a live "Notes.md" counts as recorded when the entry is
    // "notes.md". This keeps a case-insensitive file system from losing a file that was just
    // restored.
    if (run.paths.count(strutil::ToLower(rel)) || SnapshotControlFile(r.Abs, rel) ||
        IsRuntimeLockFile(leaf) || IsSQLiteSidecar(leaf) ||
        strutil::HasSuffix(leaf, kRestoreTempSuffix))
      return {};
    if (opts.KitsOnly && !IsKitProjectionRel(r.Kind, r.Runtime, rel)) return {};
    CheckpointRestoreRoot& row = run.row;
    // The count goes on past the list cap, so ExtrasCount can be larger than the list of names.
    ++row.ExtrasCount;
    if (row.Extras.size() < kRestoreListCap) row.Extras.push_back(rel);
    if (!opts.RemoveExtras || !Removable(rel)) return {};
    std::string abs = pathx::Join({r.Abs, OsRel(rel)});
    // A dry run leaves here, before the coverage test, so its affected list names the removals
    // that coverage may later be checked against.
    if (result.DryRun) {
      result.affected.push_back(RestoreTarget{r.Key, rel, abs});
      ++row.Removed;
      if (row.Removals.size() < kRestoreListCap) row.Removals.push_back(rel);
      return {};
    }
    // An extra outside the coverage set is kept and listed, because removing it would lose content
    // that set does not account for.
    if (coverage != nullptr && !coverage->count(SafetyPathKey(abs))) {
      if (row.KeptUncovered.size() < kRestoreListCap) row.KeptUncovered.push_back(rel);
      return {};
    }
    Error err = handle.Remove(rel);
    if (err && !fsutil::IsNotExist(err)) return err;
    ++row.Removed;
    if (row.Removals.size() < kRestoreListCap) row.Removals.push_back(rel);
    if (std::string parent = ParentRel(rel); !parent.empty()) run.emptied.insert(parent);
    return {};
  }

  // Walks the directory dir (relative, "" for the root) in lexical order.
  Error Dir(const std::string& dir) {
    auto names = handle.ReadDir(dir.empty() ? "." : dir);
    if (!names.ok()) return {};  // walk errors are passed over
    std::vector<std::string> sorted;
    for (const fsutil::DirEntry& d : *names) sorted.push_back(d.name);
    std::sort(sorted.begin(), sorted.end());
    for (const std::string& name : sorted) {
      std::string rel = dir.empty() ? name : dir + "/" + name;
      ZV_TRY_STATUS(Path(rel));
    }
    return {};
  }

  Error Path(const std::string& rel) {
    ZV_TRY_STATUS(ctx.Err());
    if (HasDotDotSegment(rel)) return {};
    const CheckpointRoot& r = *run.root;
    if (MatchesPrefixes(rel, run.excluded) || MatchesPrefixes(rel, r.Preserved) ||
        skipped.count(strutil::ToLower(rel)))
      return {};
    // Lstat reports a link to a folder as a link, so it goes to File as a single object and the
    // walk does not follow it out of the root.
    auto fi = handle.Lstat(rel);
    if (!fi.ok()) return {};
    if (fi->IsDir()) {
      const auto& never = NeverDescendDirs();
      if (std::find(never.begin(), never.end(), LeafOf(rel)) != never.end()) return {};
      return Dir(rel);
    }
    return File(rel);
  }
};

// Where the extras walk looks. A root of kind "file" captures single named
// files of a folder it does not own (the user's home for Claude Code's
// configuration file): everything else there is not the checkpoint's
// business, so it is not walked.
std::vector<std::string> WalkList(const CheckpointRoot& r) {
  if (r.Kind == "project") return ProjectIncludes();
  if (r.Kind == "file") return {};
  return {"."};
}

Error RestoreExtras(const ctx::Context& ctx, const fsutil::Root& handle,
                    const CheckpointManifest& m, RootRun& run,
                    const CheckpointRestoreOptions& opts, CheckpointRestoreResult& result,
                    const std::set<std::string>* coverage) {
  ExtrasWalk w{ctx, handle, run, opts, result, coverage, {}};
  // Paths that capture skipped, such as irregular files, are absent from the entries on purpose.
  // Without this set they would look like extras and could be removed.
  for (const CheckpointSkipped& s : m.Skipped)
    if (s.Root == run.root->Key) w.skipped.insert(strutil::ToLower(s.Rel));
  std::vector<std::string> walk = WalkList(*run.root);
  Error err;
  for (const std::string& item : walk) {
    if (item == ".") {
      err = w.Dir("");
    } else {
      auto fi = handle.Lstat(item);
      if (!fi.ok()) continue;
      // The start itself is not an extra; a directory start is walked.
      if (fi->IsDir() && !MatchesPrefixes(item, run.excluded) &&
          !MatchesPrefixes(item, run.root->Preserved) && !w.skipped.count(strutil::ToLower(item)))
        err = w.Dir(item);
    }
    if (err) break;
  }
  std::sort(run.row.Extras.begin(), run.row.Extras.end());
  std::sort(run.row.Removals.begin(), run.row.Removals.end());
  // Runs after an error too, so folders emptied before the failure are still tidied. In a dry run
  // the emptied set is empty and nothing happens.
  PruneEmptiedDirs(handle, run.emptied, walk);
  return err;
}

}  // namespace

// Handles the roots in manifest order, entries first and extras second. The first error ends the
// pass, and what was already written stays, as nothing here undoes it. The result then holds the
// rows up to and including the failing root.
Error ApplyCheckpoint(const ctx::Context& ctx, const CheckpointManifest& m,
                      const std::string& stage, bool restore_secrets,
                      const std::set<std::string>* coverage, CheckpointRestoreResult& result,
                      const CheckpointRestoreOptions& opts) {
  // Holds pointers into m.Entries, so the manifest must stay unchanged during the pass.
  std::map<std::string, std::vector<const CheckpointEntry*>> by_root;
  for (const CheckpointEntry& e : m.Entries) by_root[e.Root].push_back(&e);
  for (const CheckpointRoot& r : m.Roots) {
    RootRun run;
    run.root = &r;
    run.row.Key = r.Key;
    run.row.Abs = r.Abs;
    run.row.RestoreMode = r.RestoreMode;
    run.excluded = r.Excluded;
    bool home = r.Kind == "zolvane-home";
    if (home) run.excluded.emplace_back(kPendingUpgradeRecord);
    // Ends one root on success and on failure alike: closes the handle and adds its counts to the
    // totals. It moves the row away, so it must run once per root.
    auto finish = [&](Error err) {
      if (run.handle) (void)run.handle->Close();
      result.Written += run.row.Written;
      result.Unchanged += run.row.Unchanged;
      result.Removed += run.row.Removed;
      result.Roots.push_back(std::move(run.row));
      return err;
    };
    // A dry run does not create a missing root. The handle then stays null, entries that pass the
    // filters count as written and the extras walk is left out.
    if (!result.DryRun) {
      if (Error err = fsutil::MkdirAll(r.Abs, 0700)) return finish(err);
    }
    // Stat follows links, so a root that is itself a link to a folder is opened.
    if (auto fi = fsutil::Stat(r.Abs); fi.ok() && fi->IsDir()) {
      auto opened = fsutil::Root::Open(r.Abs);
      if (!opened.ok()) return finish(opened.error());
      run.handle = std::move(opened).value();
    }
    const fsutil::Root* handle = run.handle ? &*run.handle : nullptr;
    for (const CheckpointEntry* e : by_root[r.Key]) {
      // Recorded before the filters below, so an entry that is skipped as a secret or by KitsOnly
      // is not taken for an extra later and removed.
      run.paths.insert(strutil::ToLower(e->Rel));
      if (Error err = ctx.Err()) return finish(err);
      if (home && e->Rel == kPendingUpgradeRecord) continue;
      if (opts.KitsOnly && !IsKitProjectionRel(r.Kind, r.Runtime, e->Rel)) continue;
      // A preserved path keeps its live version if there is one; if it is missing, the captured
      // version is restored.
      if (MatchesPrefixes(e->Rel, r.Preserved) && handle != nullptr &&
          RestoreExists(*handle, e->Rel)) {
        run.row.Preserved.push_back(e->Rel);
        continue;
      }
      if (e->Secret && !restore_secrets) {
        ++result.SecretsSkipped;
        if (result.SkippedSecretPaths.size() < kRestoreListCap)
          result.SkippedSecretPaths.push_back(pathx::Join({r.Abs, OsRel(e->Rel)}));
        continue;
      }
      auto changed = ApplyCheckpointEntry(handle, stage, result, r, *e);
      if (!changed.ok()) return finish(changed.error());
      if (*changed) {
        // Just entries that would replace something live are listed as affected. A file that does
        // not exist yet has no earlier content to lose.
        if (result.DryRun && handle != nullptr && RestoreExists(*handle, e->Rel))
          result.affected.push_back(
              RestoreTarget{r.Key, e->Rel, pathx::Join({r.Abs, OsRel(e->Rel)})});
        ++run.row.Written;
        if (e->Type == "sqlite") ++result.Databases;
      } else {
        ++run.row.Unchanged;
      }
    }
    if (handle != nullptr) {
      if (Error err = RestoreExtras(ctx, *handle, m, run, opts, result, coverage))
        return finish(err);
    }
    finish({});
  }
  return {};
}

}  // namespace zv::backups
