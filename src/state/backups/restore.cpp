/*
 * Puts the files of a snapshot back at their original places and removes those the snapshot
 * recorded as absent. A restore first verifies the stored data, then takes the store's lock,
 * checks every destination against the allowed scope and anchors it to an opened root; only then
 * are files staged, flushed and renamed into place in batches. Absent files and plugin folders
 * newer than the snapshot go last. The record's file list, the topology and the anchored
 * destinations are parallel lists, matched by index throughout.
 */
#include "state/backups/restore.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/backups/capture.h"
#include "state/backups/util.h"
#include "state/backups/verify.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/winnames.h"

namespace zv::backups {

// Order counts: the same roots listed in another order are refused. Comparing canonical keys
// instead of raw text lets different spellings of one path match.
Error RequireRecordExactBundleRoots(const BackupRecord& rec,
                                    const std::vector<std::string>& roots) {
  bool same = roots.size() == rec.BundleRoots.size();
  for (size_t i = 0; same && i < roots.size(); ++i)
    same = CanonicalManifestPathKey(roots[i]) == CanonicalManifestPathKey(rec.BundleRoots[i]);
  if (!same) return Error::New("backups: allowed roots do not exactly match captured bundle roots");
  return {};
}

Result<RestoreDestinations> AnchorRestoreDestinations(const BackupRecord& rec, const Topology& topo,
                                                      const std::vector<ScopeDir>& roots,
                                                      const std::vector<ScopeFile>& files) {
  RestoreDestinations out;
  AnchorCache cache;
  // Destinations opened before the failure are closed here, since the caller receives only the
  // error and has nothing to close.
  auto fail = [&](Error e) -> Error {
    CloseRestoreDestinations(out);
    return e;
  };
  for (size_t i = 0; i < rec.Files.size(); ++i) {
    auto auth = AuthorityRootForDestination(topo.files[i], roots, files);
    if (!auth.ok()) return fail(auth.error());
    auto d = OpenAnchoredDestinationWithin(topo.files[i], *auth, cache);
    if (!d.ok())
      return fail(Errorf("backups: anchor restore {}: {}", rec.Files[i].RelPath, d.error()));
    out.files.push_back(std::move(d).value());
  }
  for (size_t i = 0; i < rec.AbsentFiles.size(); ++i) {
    auto auth = AuthorityRootForDestination(topo.absent[i], roots, files);
    if (!auth.ok()) return fail(auth.error());
    auto d = OpenAnchoredDestinationWithin(topo.absent[i], *auth, cache);
    if (!d.ok())
      return fail(Errorf("backups: anchor absent restore {}: {}", rec.AbsentFiles[i], d.error()));
    out.absent.push_back(std::move(d).value());
  }
  return out;
}

void CloseRestoreDestinations(RestoreDestinations& dests) {
  // Destinations can share one root, so each root is closed once, however many entries point to
  // it. Resetting the pointers makes a second call harmless.
  std::set<const fsutil::Root*> closed;
  for (auto* list : {&dests.files, &dests.absent}) {
    for (AnchoredDestination& d : *list) {
      if (d.root && closed.insert(d.root.get()).second) (void)d.root->Close();
      d.root.reset();
    }
  }
}

DirEntryRoot SnapshotDirEntryRoot(const FileEntry& entry) {
  std::string rel = pathx::Clean(entry.RelPath);
  if (!strutil::HasPrefix(rel, "root/")) return {};
  std::string r = pathx::Clean(rel.substr(5));
  if (r == "." || HasDotDotSegment(r)) return {};
  std::string src = pathx::Clean(entry.SrcAbs);
  std::string c = src;
  for (size_t n = pathx::Elements(r).size(); n > 0; --n) c = pathx::Dir(c);
  if (!pathx::IsAbs(c)) return {};
  auto back = pathx::Rel(c, src);
  if (!back.ok() || pathx::Clean(*back) != r || HasDotDotSegment(*back)) return {};
  return DirEntryRoot{c, r, true};
}

std::map<std::string, std::set<std::string>> SnapshotDirRootsWithPluginDirs(
    const BackupRecord& rec) {
  std::map<std::string, std::set<std::string>> out;
  for (const FileEntry& f : rec.Files) {
    DirEntryRoot d = SnapshotDirEntryRoot(f);
    if (!d.ok) continue;
    // Creates the entry even when the root held no plugins: an empty set still tells the later
    // clean-up that this root was captured and that each plugin folder in it is new.
    auto& names = out[d.root];
    std::vector<std::string> parts = pathx::Elements(d.rel);
    if (parts.size() >= 2 && parts[0] == "plugins") names.insert(parts[1]);
  }
  return out;
}

Result<bool> HasZolvanePluginMarkers(const std::string& dir) {
  // Both markers must exist and not be folders. A missing one means the folder is not ours;
  // another stat error is passed up, so that a deletion never rests on a guess.
  for (const char* marker : {".zolvane/install-manifest.json", ".claude-plugin/plugin.json"}) {
    std::string p = pathx::Join({dir, marker});
    auto fi = fsutil::Stat(p);
    if (!fi.ok()) {
      if (fsutil::IsNotExist(fi.error())) return false;
      return Errorf("backups: stat Zolvane plugin marker {}: {}", p, fi.error());
    }
    if (fi->IsDir()) return false;
  }
  return true;
}

namespace {

// Plugin folders of the system that appeared in a captured Claude folder
// after the snapshot; those the snapshot held are restored file by file.
Error PrunePostSnapshotZolvanePluginDirs(const BackupRecord& rec,
                                         const std::vector<ScopeDir>& roots) {
  for (const auto& [root, captured] : SnapshotDirRootsWithPluginDirs(rec)) {
    if (!PathInScopeDirs(root, roots)) continue;
    std::vector<std::string> excludes = AbsoluteExcludes(root, rec.ExcludeRel);
    std::string plugins = pathx::Join({root, "plugins"});
    auto dir = fsutil::Root::Open(plugins);
    if (!dir.ok()) {
      if (fsutil::IsNotExist(dir.error())) continue;
      return Errorf("backups: read plugins dir {}: {}", plugins, dir.error());
    }
    auto ents = dir->ReadDir(".");
    if (!ents.ok()) return Errorf("backups: read plugins dir {}: {}", plugins, ents.error());
    for (const fsutil::DirEntry& ent : *ents) {
      auto fi = dir->Lstat(ent.name);
      // Lstat keeps links out, so a linked plugin folder is not removed. Folders the snapshot knew
      // are skipped even if their contents have changed.
      if (!fi.ok() || !fi->IsDir() || captured.count(ent.name)) continue;
      std::string d = pathx::Join({plugins, ent.name});
      if (!ExcludingRoot(d, excludes).empty()) continue;
      ZV_ASSIGN_OR_RETURN(bool ours, HasZolvanePluginMarkers(d));
      if (!ours) continue;
      if (Error e = RemoveAll(d))
        return Errorf("backups: remove post-snapshot Zolvane plugin dir {}: {}", d, e);
    }
  }
  return {};
}

Error RestoreWithAdditionalRootsHook(const ctx::Context& ctx, std::string_view id,
                                     const std::vector<std::string>& roots) {
  ZV_ASSIGN_OR_RETURN(std::string dir, FindSnapshotDir(id));
  ZV_ASSIGN_OR_RETURN(BackupRecord rec, ReadManifest(dir));
  if (!roots.empty()) ZV_TRY_STATUS(RequireRecordExactBundleRoots(rec, roots));
  ZV_ASSIGN_OR_RETURN(std::string data_dir, CanonicalRestorePath(pathx::Join({dir, "data"})));
  ZV_ASSIGN_OR_RETURN(OpenedRoot data, OpenRestoreRootNoFollow(data_dir));
  VerifyResult v = VerifyRecordAtRoot(ctx, *data.root, rec);
  if (v.err) return Errorf("backups: pre-restore verify failed: {}", v.err);
  if (v.status != Status::OK)
    return Errorf("backups: pre-restore verify failed: {}: status={}", ErrSnapshotCorrupt(),
                  std::string(String(v.status)));
  // Held until return, so it covers the scope checks, the installs and the clean-up. Verification
  // comes before it, and a corrupt snapshot fails without waiting for the lock.
  ZV_ASSIGN_OR_RETURN(FileLock lock, AcquireNamedLock(kRegistryLockName));
  ZV_ASSIGN_OR_RETURN(RestoreScope scope, ResolveRestoreScope());
  for (size_t i = 0; i < roots.size(); ++i)
    scope.roots.push_back({roots[i], fmt::format("bundle-root-{:06d}", i)});
  ZV_ASSIGN_OR_RETURN(Topology topo, ValidateManifestTopology(rec));
  // All entries are checked before one is anchored, so a single path out of scope refuses the
  // whole restore. The context is not polled after this loop, and a late cancel therefore doesn't
  // stop the installs halfway.
  for (size_t i = 0; i < rec.Files.size(); ++i) {
    ZV_TRY_STATUS(ctx.Err());
    if (Error e = AssertCanonicalSrcInScope(topo.files[i], scope.roots, scope.files))
      return Errorf("backups: refuse restore for {}: {}", rec.Files[i].RelPath, e);
  }
  for (size_t i = 0; i < rec.AbsentFiles.size(); ++i) {
    if (Error e = AssertCanonicalSrcInScope(topo.absent[i], scope.roots, scope.files))
      return Errorf("backups: refuse absent restore for {}: {}", rec.AbsentFiles[i], e);
  }
  ZV_ASSIGN_OR_RETURN(RestoreDestinations dests,
                      AnchorRestoreDestinations(rec, topo, scope.roots, scope.files));
  // Closes the roots on every way out, including the early returns hidden in the macros below.
  struct Closer {
    RestoreDestinations& d;
    ~Closer() { CloseRestoreDestinations(d); }
  } closer{dests};
  SweepDestinationFolders(dests);
  ZV_TRY_STATUS(RestoreFilesInBatches(
      *data.root, rec.Files, dests.files, [](size_t) { return Precondition(); },
      [&](size_t i, Error e) {
        return Errorf("backups: restore {}: {}", rec.Files[i].RelPath, e);
      }));
  // Removal waits until all files are installed, so a failed install leaves these files where they
  // are.
  for (size_t i = 0; i < rec.AbsentFiles.size(); ++i)
    ZV_TRY_STATUS(
        RemoveAbsentAnchoredWithPrecondition(rec.AbsentFiles[i], dests.absent[i], nullptr));
  return PrunePostSnapshotZolvanePluginDirs(rec, scope.roots);
}

}  // namespace

Error RestoreFilesInBatches(const fsutil::Root& data, const std::vector<FileEntry>& files,
                            const std::vector<AnchoredDestination>& dests,
                            const std::function<Precondition(size_t)>& precondition_for,
                            const std::function<Error(size_t, Error)>& wrap) {
  // Bounded so that the open temporaries stay well below the descriptor limit.
  constexpr size_t kBatch = 128;
  // 300 files run as 0 to 127, 128 to 255 and 256 to 299. Only a batch is staged as a whole: a
  // failure in the second leaves the first installed. A failed flush concerns no single file and
  // is reported under the batch's first one.
  for (size_t start = 0; start < files.size(); start += kBatch) {
    const size_t end = std::min(files.size(), start + kBatch);
    std::vector<std::unique_ptr<StagedRestore>> staged;
    for (size_t i = start; i < end; ++i) {
      auto s = StageAnchoredRestore(data, files[i], dests[i]);
      if (!s.ok()) return wrap(i, s.error());
      staged.push_back(std::move(s).value());
    }
    // Every temporary is on stable storage before the first rename, so a
    // power cut leaves each destination with its old or its restored bytes.
    if (Error e = FlushStagedRestores(staged)) return wrap(start, e);
    for (size_t k = 0; k < staged.size(); ++k) {
      // Renames already done in this batch stay, so their parent folders are still synced. The
      // result of that sync is dropped in favour of the install error, the one the caller needs.
      if (Error e = InstallAnchoredRestore(*staged[k], precondition_for(start + k))) {
        (void)SyncStagedParents(staged);
        return wrap(start + k, e);
      }
    }
    if (Error e = SyncStagedParents(staged)) return wrap(end - 1, e);
  }
  return {};
}

void SweepDestinationFolders(const RestoreDestinations& dests) {
  // Keyed by root and parent folder, so 300 files in one folder under one root cause a single
  // sweep.
  std::set<std::pair<const fsutil::Root*, std::string>> seen;
  for (const auto* list : {&dests.files, &dests.absent}) {
    for (const AnchoredDestination& d : *list) {
      std::string parent = pathx::Dir(d.rel);
      if (seen.insert({d.root.get(), parent}).second) SweepAnchoredTemps(*d.root, parent);
    }
  }
}

Error RestoreBundle(const ctx::Context& ctx, std::string_view id,
                    const std::vector<std::string>& roots) {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> norm, NormalizeExplicitBundleRoots(roots));
  ZV_ASSIGN_OR_RETURN(std::string dir, FindSnapshotDir(id));
  ZV_ASSIGN_OR_RETURN(BackupRecord rec, ReadManifest(dir));
  // Checked here as well because the check in RestoreWithAdditionalRootsHook is skipped for an
  // empty list; without this line, an empty norm would pass for a record that has bundle roots.
  ZV_TRY_STATUS(RequireRecordExactBundleRoots(rec, norm));
  return RestoreWithAdditionalRootsHook(ctx, id, norm);
}

Result<std::string> SnapshotDataDir(std::string_view id) {
  ZV_ASSIGN_OR_RETURN(std::string dir, FindSnapshotDir(id));
  return pathx::Join({dir, "data"});
}

Result<std::string> SnapshotRootDataDir(std::string_view id, std::string_view live_root) {
  ZV_ASSIGN_OR_RETURN(std::string dir, FindSnapshotDir(id));
  ZV_ASSIGN_OR_RETURN(BackupRecord rec, ReadManifest(dir));
  std::string data = pathx::Join({dir, "data"});
  ZV_ASSIGN_OR_RETURN(std::string live, CanonicalRestorePath(live_root));
  std::string k = CanonicalManifestPathKey(live);
  DestinationResolver resolver;
  // The first file that lies under live_root and whose RelPath ends in the same relative path
  // decides. If /h/.claude/settings.json is stored as root/settings.json, cutting off
  // /settings.json leaves root, and the result is data/root in the snapshot folder. Files that
  // can't be resolved are passed over.
  for (const FileEntry& f : rec.Files) {
    auto c = resolver.Canonical(f.SrcAbs);
    if (!c.ok()) continue;
    auto rel = pathx::Rel(k, CanonicalManifestPathKey(*c));
    if (!rel.ok() || *rel == "." || *rel == ".." || strutil::HasPrefix(*rel, "../")) continue;
    const std::string& s = *rel;
    std::string prefix;
    if (strutil::HasSuffix(f.RelPath, "/" + s)) {
      prefix = f.RelPath.substr(0, f.RelPath.size() - s.size() - 1);
    } else if (f.RelPath.size() > s.size() &&
               fsutil::EqualFoldWindowsName(f.RelPath.substr(f.RelPath.size() - s.size()), s)) {
      // Reached when the tail matches only with letter case ignored: root/Settings.json against
      // settings.json leaves root/, and the loop strips the slash.
      prefix = f.RelPath.substr(0, f.RelPath.size() - s.size());
      while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    } else {
      continue;
    }
    return pathx::Join({data, prefix});
  }
  // No file gave a prefix, so the whole data folder is returned, not an error; callers can't tell
  // the two cases apart by status.
  return data;
}

}  // namespace zv::backups
