// The prepared restore and the prepared removal of plugin folders.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/backups/capture.h"
#include "state/backups/restore.h"
#include "state/backups/util.h"
#include "state/backups/verify.h"
#include "platform/fsutil/errors.h"

namespace zv::backups {

namespace {

// ENOTDIR counts as absence too: when a parent in the path is a plain file, nothing can exist
// below it.
bool NotThere(const Error& err) {
  int e = fsutil::ErrnoOf(err);
  return fsutil::IsNotExist(err) || e == ENOTDIR;
}

// Cleaned, because the result is compared as text with the paths stored in an approved plan.
std::string DestPath(const AnchoredDestination& d) { return pathx::Clean(d.JoinedPath()); }

// ---- Tree fingerprints and plugin folders -----------------------------------------------

// The destination's folder opened as a handle of its own, after proving that
// it is a real directory and stays the one looked at.
struct OpenedFolder {
  fsutil::Root folder;
  // Taken by name before the folder was opened; FingerprintAnchoredTree compares the name with it
  // again once the walk is over.
  fsutil::FileInfo info;
};

// Looks at the name, opens it, then looks at "." through the new handle. If the folder was swapped
// between the first two steps the identities differ and the call fails, so callers never walk a
// folder other than the one checked.
Result<OpenedFolder> OpenTargetFolder(const AnchoredDestination& d) {
  ZV_TRY_STATUS(d.ValidateAnchor());
  auto st = d.root->Lstat(d.rel);
  if (!st.ok() || !st->IsDir() || st->IsSymlink()) {
    Error e = Errorf("backups: recursive removal target is not a real directory: {}", d.rel);
    return st.ok() ? e : JoinErrors({e, st.error()});
  }
  ZV_ASSIGN_OR_RETURN(fsutil::Root folder, d.root->OpenRoot(d.rel));
  auto self = folder.Lstat(".");
  if (!self.ok() || IdentityOf(*self) != IdentityOf(*st)) {
    Error e = Errorf("backups: recursive removal target changed while opening: {}", d.rel);
    return self.ok() ? e : JoinErrors({e, self.error()});
  }
  return OpenedFolder{std::move(folder), *st};
}

using Visit = std::function<Error(const std::string& rel, const fsutil::FileInfo& fi)>;

// Visits a folder before its contents and the entries in name order. The order in which a file
// system lists entries is not fixed, and FingerprintAnchoredTree needs the same sequence for the
// same tree. The first error from a visit ends the walk.
Error Descend(const fsutil::Root& root, const std::string& dir, const Visit& visit) {
  ZV_ASSIGN_OR_RETURN(std::vector<fsutil::DirEntry> ents, root.ReadDir(dir));
  std::sort(ents.begin(), ents.end(),
            [](const fsutil::DirEntry& a, const fsutil::DirEntry& b) { return a.name < b.name; });
  for (const fsutil::DirEntry& ent : ents) {
    // Entries of the top folder are reported as "a" rather than "./a", deeper ones as "a/b".
    std::string p = dir == "." ? ent.name : dir + "/" + ent.name;
    ZV_ASSIGN_OR_RETURN(fsutil::FileInfo fi, root.Lstat(p));
    ZV_TRY_STATUS(visit(p, fi));
    if (fi.IsDir()) ZV_TRY_STATUS(Descend(root, p, visit));
  }
  return {};
}

// Descend reports only what lies below a folder, so the top is visited here as "."; its mode
// thereby counts in the fingerprint.
Error WalkAnchoredTree(const fsutil::Root& root, const Visit& visit) {
  ZV_ASSIGN_OR_RETURN(fsutil::FileInfo top, root.Lstat("."));
  ZV_TRY_STATUS(visit(".", top));
  return Descend(root, ".", visit);
}

// True only when both markers are regular files. A missing marker, or one that is a link or a
// folder, means the folder is not ours and gives false; any other failure is returned as an error,
// so an unreadable folder is not mistaken for a foreign one.
Result<bool> HasAnchoredZolvanePluginMarkers(const AnchoredDestination& d) {
  ZV_ASSIGN_OR_RETURN(OpenedFolder f, OpenTargetFolder(d));
  for (const char* marker : {".zolvane/install-manifest.json", ".claude-plugin/plugin.json"}) {
    auto fi = f.folder.Lstat(marker);
    if (!fi.ok()) {
      if (NotThere(fi.error())) return false;
      return fi.error();
    }
    if (!fi->IsRegular()) return false;
  }
  return true;
}

}  // namespace

// Hashes path, mode, size and payload of every entry into one digest, so adding, removing,
// renaming or editing an entry changes the result. It fails rather than return a digest when a
// file or the folder itself is seen to change during the walk.
Result<std::string> FingerprintAnchoredTree(const AnchoredDestination& d) {
  ZV_ASSIGN_OR_RETURN(OpenedFolder f, OpenTargetFolder(d));
  Sha256 md;
  // Each field ends in a zero byte, which keeps the borders visible: "ab" then "c" feeds different
  // bytes from "a" then "bc". Paths and link targets cannot contain that byte.
  auto feed = [&](std::string_view field) {
    md.Update(field);
    md.Update("\0", 1);
  };
  Error walked =
      WalkAnchoredTree(f.folder, [&](const std::string& rel, const fsutil::FileInfo& fi) -> Error {
        // The content hash for a regular file and the target for a link; it stays empty for
        // folders and other kinds, which count by path, mode and size.
        std::string payload;
        if (fi.IsRegular()) {
          ZV_ASSIGN_OR_RETURN(fsutil::File file, f.folder.OpenFile(rel, O_RDONLY, 0));
          auto opened = file.Stat();
          if (!opened.ok() || IdentityOf(*opened) != IdentityOf(fi))
            return Corrupt("plugin file changed while opening " + rel);
          auto hash = HashFd(file.fd());
          auto after = file.Stat();
          (void)file.Close();
          // The handle is examined before and after hashing. A different size or modification time
          // means somebody wrote during the read, and the hash may then mix old and new content.
          if (!hash.ok() || !after.ok() || IdentityOf(*after) != IdentityOf(*opened) ||
              after->size != opened->size || after->mtime != opened->mtime)
            return JoinErrors({Corrupt("plugin file changed while hashing " + rel),
                               hash.ok() ? Error() : hash.error(),
                               after.ok() ? Error() : after.error()});
          payload = hash->hex;
        } else if (fi.IsSymlink()) {
          ZV_ASSIGN_OR_RETURN(payload, f.folder.Readlink(rel));
        }
        feed(rel);
        feed(ModeText(fi.mode));
        feed(std::to_string(fi.size));
        feed(payload);
        return {};
      });
  if (walked) return walked;
  // The handle keeps pointing at the same folder even if it was renamed meanwhile, so the name is
  // looked up once more: a removal goes by name and must reach the folder that was hashed.
  auto again = d.root->Lstat(d.rel);
  if (!again.ok() || IdentityOf(*again) != IdentityOf(f.info)) {
    Error e = Errorf("backups: recursive removal target changed during inspection: {}", d.rel);
    return again.ok() ? e : JoinErrors({e, again.error()});
  }
  return "tree-sha256:" + md.HexDigest();
}

namespace {

// The three lists grow together, one entry per folder found, in the order of discovery.
struct RecursiveFind {
  std::vector<PreparedRecursiveRemoval> removals;  // NOLINT(readability-identifier-naming)
  std::vector<PreparedRestoreEffect> effects;
  std::vector<PreparedLiveState> states;  // NOLINT(readability-identifier-naming)
};

// Finds plugin folders that are on disk now but were not there at capture: for each captured root
// in scope it lists plugins/ and keeps real folders that are neither captured nor excluded and
// carry both markers. Nothing is removed here; each find is recorded with its fingerprint for
// RestorePrepared to check.
Result<RecursiveFind> PrepareRecursivePluginRemovals(const BackupRecord& rec,
                                                     const std::vector<ScopeDir>& roots,
                                                     const std::vector<ScopeFile>& files) {
  RecursiveFind out;
  for (const auto& [root, captured] : SnapshotDirRootsWithPluginDirs(rec)) {
    if (!PathInScopeDirs(root, roots)) continue;
    std::string plugins = pathx::Join({root, "plugins"});
    auto opened = OpenRestoreRootNoFollow(plugins);
    if (!opened.ok()) {
      // No plugins folder means nothing to remove under this root. Other failures stop the
      // preparation, since a plan must not silently leave out folders it could not look at.
      if (fsutil::IsNotExist(opened.error())) continue;
      return Errorf("backups: anchor plugins dir {}: {}", plugins, opened.error());
    }
    auto ents = opened->root->ReadDir(".");
    std::vector<std::pair<std::string, bool>> names;  // name, real directory
    if (ents.ok()) {
      for (const fsutil::DirEntry& e : *ents) {
        auto fi = opened->root->Lstat(e.name);
        // An entry that cannot be examined counts as not being a folder and is skipped below.
        names.push_back({e.name, fi.ok() && fi->IsDir() && !fi->IsSymlink()});
      }
    }
    (void)opened->root->Close();
    // Checked only after the close, so the handle is released on this path too.
    if (!ents.ok()) return Errorf("backups: read plugins dir {}: {}", plugins, ents.error());
    // Gives removals, effects and states a stable order within a root, whatever order the folder
    // was listed in.
    std::sort(names.begin(), names.end());
    std::vector<std::string> excludes = AbsoluteExcludes(root, rec.ExcludeRel);
    for (const auto& [name, is_dir] : names) {
      if (!is_dir || captured.count(name)) continue;
      std::string dir = pathx::Join({plugins, name});
      if (!ExcludingRoot(dir, excludes).empty()) continue;
      ZV_ASSIGN_OR_RETURN(std::string auth, AuthorityRootForDestination(dir, roots, files));
      AnchorCache cache;
      auto d = OpenAnchoredDestinationWithin(dir, auth, cache);
      if (!d.ok()) return Errorf("backups: anchor recursive removal {}: {}", dir, d.error());
      ZV_ASSIGN_OR_RETURN(bool ours, HasAnchoredZolvanePluginMarkers(*d));
      if (!ours) continue;
      ZV_ASSIGN_OR_RETURN(std::string fp, FingerprintAnchoredTree(*d));
      // The markers are tested again after hashing, so the fingerprint is recorded only for a tree
      // that showed them both before and after the walk.
      auto still = HasAnchoredZolvanePluginMarkers(*d);
      if (!still.ok() || !*still) {
        Error e = Corrupt("Zolvane plugin markers changed during preparation: " + dir);
        return still.ok() ? e : JoinErrors({e, still.error()});
      }
      out.removals.push_back({dir, fp});
      out.effects.push_back({"remove-tree", dir, ""});
      out.states.push_back({dir, fp});
    }
  }
  return out;
}

struct FrozenRemovals {
  std::vector<AnchoredDestination> dests;  // NOLINT(readability-identifier-naming)
  std::vector<PreparedLiveState> states;  // NOLINT(readability-identifier-naming)
};

// Fingerprints again exactly the folders named in the plan and does not search for new ones: a
// plugin folder that appeared after approval is not added to the removals. Results keep the order
// of the input, because the plan's fingerprint depends on the order of states and RestorePrepared
// pairs destinations with removals by index.
Result<FrozenRemovals> InspectFrozenRecursiveRemovals(
    const std::vector<PreparedRecursiveRemoval>& removals, const std::vector<ScopeDir>& roots,
    const std::vector<ScopeFile>& files) {
  FrozenRemovals out;
  AnchorCache cache;
  for (const PreparedRecursiveRemoval& r : removals) {
    ZV_ASSIGN_OR_RETURN(std::string auth, AuthorityRootForDestination(r.Path, roots, files));
    ZV_ASSIGN_OR_RETURN(AnchoredDestination d, OpenAnchoredDestinationWithin(r.Path, auth, cache));
    ZV_ASSIGN_OR_RETURN(std::string fp, FingerprintAnchoredTree(d));
    out.states.push_back({r.Path, fp});
    out.dests.push_back(std::move(d));
  }
  return out;
}

// The tree is fingerprinted once more just before deletion, as restoring files and removing others
// came in between. A changed path or state refuses the removal before anything in that folder is
// touched.
Error RemovePreparedRecursive(const PreparedRecursiveRemoval& approved,
                              const AnchoredDestination& d) {
  ZV_ASSIGN_OR_RETURN(std::string fp, FingerprintAnchoredTree(d));
  std::string cur = DestPath(d);
  if (cur != approved.Path || fp != approved.State)
    return Corrupt("approved recursive removal changed before mutation: " + cur);
  ZV_TRY_STATUS(d.ValidateAnchor());
  if (Error e = RemoveAllInRoot(*d.root, d.rel))
    return Errorf("backups: remove approved Zolvane plugin dir {}: {}", cur, e);
  return {};
}

// ---- Live states --------------------------------------------------------------------

}  // namespace

// Reports "missing", "other" for anything not a regular file, or "sha256:" with the content hash.
// The match flag is set only when the hash equals the expected one. Nothing is written.
Result<InspectedState> InspectAnchoredState(const AnchoredDestination& d,
                                            std::string_view expected) {
  auto st = d.root->Lstat(d.rel);
  if (!st.ok()) {
    if (NotThere(st.error())) return InspectedState{"missing", false};
    return st.error();
  }
  if (!st->IsRegular()) return InspectedState{"other", false};
  ZV_ASSIGN_OR_RETURN(fsutil::File f, d.root->OpenFile(d.rel, O_RDONLY, 0));
  auto opened = f.Stat();
  if (!opened.ok() || IdentityOf(*opened) != IdentityOf(*st))
    return Corrupt("destination changed while opening " + DestPath(d));
  ZV_ASSIGN_OR_RETURN(FileHash hash, HashFd(f.fd()));
  auto after = f.Stat();
  (void)f.Close();
  // Both the handle and the name are examined again. The handle shows a file edited in place; the
  // name shows one replaced by a rename, which the open handle would not notice.
  auto name = d.root->Lstat(d.rel);
  if (!after.ok() || !name.ok() || IdentityOf(*after) != IdentityOf(*opened) ||
      IdentityOf(*name) != IdentityOf(*opened) || after->size != opened->size ||
      after->mtime != opened->mtime || after->mode != opened->mode)
    return Corrupt("destination changed while hashing " + DestPath(d));
  return InspectedState{"sha256:" + hash.hex, hash.hex == expected};
}

// Here a match means that something is there, whatever its content; Derive turns that into
// "remove" for a path that was absent at capture. The state text still records what was found, so
// that a later change can be noticed.
Result<InspectedState> InspectAnchoredExistence(const AnchoredDestination& d) {
  auto st = d.root->Lstat(d.rel);
  if (!st.ok()) {
    if (NotThere(st.error())) return InspectedState{"missing", false};
    return st.error();
  }
  if (st->IsRegular()) {
    ZV_ASSIGN_OR_RETURN(InspectedState s, InspectAnchoredState(d, ""));
    // Keeps the state text but sets the flag to true, as the hash comparison has no meaning for a
    // question of existence.
    return InspectedState{s.state, true};
  }
  if (st->IsSymlink()) {
    ZV_ASSIGN_OR_RETURN(std::string target, d.root->Readlink(d.rel));
    auto again = d.root->Lstat(d.rel);
    if (!again.ok() || IdentityOf(*again) != IdentityOf(*st)) {
      Error e = Corrupt("destination link changed while reading " + DestPath(d));
      return again.ok() ? e : JoinErrors({e, again.error()});
    }
    return InspectedState{"symlink-sha256:" + Sha256Hex(target), true};
  }
  // Folders and special files are described by their mode alone; the contents of a folder do not
  // enter this state.
  return InspectedState{"mode:" + ModeText(st->mode), true};
}

namespace {

// Runs just before a single destination is changed. A state with a content hash is checked by
// hashing again, others by looking at what exists. Both inspectors spell absence "missing", so a
// place that was empty at approval must still be empty.
Error RequirePreparedState(const AnchoredDestination& d, const PreparedLiveState& approved) {
  Result<InspectedState> now = strutil::HasPrefix(approved.State, "sha256:")
                                   ? InspectAnchoredState(d, "")
                                   : InspectAnchoredExistence(d);
  if (!now.ok()) return now.error();
  std::string cur = DestPath(d);
  if (cur != approved.Path || now->state != approved.State)
    return Corrupt("approved destination changed before mutation: " + cur);
  return {};
}

// Digests the record, the allowed roots and the live states as compact JSON. States form an array,
// so their order counts: preparation and execution must both list files, then absent files, then
// plugin folders. The effects are not included; for files and absent files they follow from the
// record and the states.
std::string ComputePreparedFingerprint(const BackupRecord& rec,
                                       const std::vector<std::string>& allowed,
                                       const std::vector<PreparedLiveState>& states) {
  json::Object payload;
  payload.Set("record", RecordToJSON(rec));
  if (!allowed.empty()) {
    json::Array a;
    for (const std::string& r : allowed) a.emplace_back(r);
    payload.Set("allowed_roots", json::Value(std::move(a)));
  }
  json::Array live;
  for (const PreparedLiveState& s : states)
    live.emplace_back(json::Object{{"path", s.Path}, {"state", s.State}});
  payload.Set("live_state", json::Value(std::move(live)));
  return Sha256Hex(json::Compact(json::Value(std::move(payload))));
}

struct Authority {
  Topology topo;
  std::vector<ScopeDir> roots;  // NOLINT(readability-identifier-naming)
  std::vector<ScopeFile> files;  // NOLINT(readability-identifier-naming)
};

// Decides where this record may write: the resolved restore scope plus the roots the caller
// allowed. Every destination, restored or removed, must lie inside, and the first that does not
// ends the call with an error.
Result<Authority> ValidatePreparedAuthority(const BackupRecord& rec,
                                            const std::vector<std::string>& allowed) {
  Authority a;
  ZV_ASSIGN_OR_RETURN(a.topo, ValidateManifestTopology(rec));
  ZV_ASSIGN_OR_RETURN(RestoreScope scope, ResolveRestoreScope());
  a.roots = scope.roots;
  a.files = scope.files;
  // The labels only number the roots: the first becomes bundle-root-000000, the second
  // bundle-root-000001.
  for (size_t i = 0; i < allowed.size(); ++i)
    a.roots.push_back({allowed[i], fmt::format("bundle-root-{:06d}", i)});
  // A snapshot whose files all lie in the roots it recorded is sound even
  // when those roots are outside the folders restored without asking (a
  // project): it needs the user's say, not the word "corrupt".
  if (allowed.empty() && !rec.BundleRoots.empty()) {
    std::vector<ScopeDir> recorded;
    for (const std::string& r : rec.BundleRoots) recorded.push_back({r, ""});
    bool outside = false, recorded_all = true;
    for (const auto* list : {&a.topo.files, &a.topo.absent}) {
      for (const std::string& dest : *list) {
        // The assertion returns an error for a path out of scope, so the negation reads "in scope,
        // nothing to do". Only paths out of scope are then held against the recorded roots.
        if (!AssertCanonicalSrcInScope(dest, a.roots, a.files)) continue;
        outside = true;
        if (AssertCanonicalSrcInScope(dest, recorded, {})) recorded_all = false;
      }
    }
    // If even one outside path is not in the recorded roots, this advice is skipped and the loops
    // below return the plain scope error.
    if (outside && recorded_all) {
      std::string flags;
      for (const std::string& r : rec.BundleRoots) flags += " --allow-root " + r;
      return Error::New(fmt::format(
                            "backups: this snapshot restores into {}, outside the folders zv "
                            "restores into without asking; re-run with{} to restore it",
                            strutil::Join(rec.BundleRoots, ", "), flags))
          .WithExitCode(2)
          .WithRemediation("restore.allow_root", {"re-run with" + flags});
    }
  }
  for (const std::string& dest : a.topo.files)
    ZV_TRY_STATUS(AssertCanonicalSrcInScope(dest, a.roots, a.files));
  for (const std::string& dest : a.topo.absent)
    ZV_TRY_STATUS(AssertCanonicalSrcInScope(dest, a.roots, a.files));
  return a;
}

// Steps shared by preparation and execution: the manifest, the bundle roots,
// verification against an opened data folder, authority, anchors, and the
// live state of every destination.
struct Derived {
  std::string dir;
  BackupRecord rec;
  std::shared_ptr<fsutil::Root> data;
  Authority auth;
  RestoreDestinations dests;
  std::vector<PreparedRestoreEffect> effects;
  std::vector<PreparedLiveState> states;  // NOLINT(readability-identifier-naming)

  Derived() = default;
  Derived(Derived&&) = default;
  ~Derived() {
    CloseRestoreDestinations(dests);
    if (data) (void)data->Close();
  }
};

// Reads and checks without changing anything. The order matters: the data is verified and the
// authority settled before any destination is opened or examined. The verified data folder stays
// open in the result, and RestorePrepared copies from that same handle instead of opening the path
// again.
Result<std::unique_ptr<Derived>> Derive(const ctx::Context& ctx, std::string_view id,
                                        const std::vector<std::string>& allowed) {
  auto d = std::make_unique<Derived>();
  ZV_ASSIGN_OR_RETURN(d->dir, FindSnapshotDir(id));
  ZV_ASSIGN_OR_RETURN(d->rec, ReadManifest(d->dir));
  if (!allowed.empty()) ZV_TRY_STATUS(RequireRecordExactBundleRoots(d->rec, allowed));
  ZV_ASSIGN_OR_RETURN(d->data, OpenVerifiedDataRoot(pathx::Join({d->dir, "data"})));
  VerifyResult v = VerifyRecordAtRoot(ctx, *d->data, d->rec);
  // An error that stopped the verification is passed on as it is; a verification that finished
  // with a bad status becomes the corrupt-snapshot error.
  if (v.err) return v.err;
  if (v.status != Status::OK) return ErrSnapshotCorrupt();
  ZV_ASSIGN_OR_RETURN(d->auth, ValidatePreparedAuthority(d->rec, allowed));
  ZV_ASSIGN_OR_RETURN(
      d->dests, AnchorRestoreDestinations(d->rec, d->auth.topo, d->auth.roots, d->auth.files));
  // Destination i belongs to Files[i], and state i is added in the same step. RestorePrepared
  // relies on this pairing. A file whose live hash already equals the recorded one is listed as
  // "keep".
  for (size_t i = 0; i < d->rec.Files.size(); ++i) {
    const AnchoredDestination& dest = d->dests.files[i];
    ZV_ASSIGN_OR_RETURN(InspectedState s, InspectAnchoredState(dest, d->rec.Files[i].SHA256));
    d->effects.push_back({s.matches ? "keep" : "restore", DestPath(dest), d->rec.Files[i].RelPath});
    d->states.push_back({DestPath(dest), s.state});
  }
  // The meaning of a match is reversed here: something present must be removed, while a missing
  // path is already as it was at capture.
  for (size_t i = 0; i < d->rec.AbsentFiles.size(); ++i) {
    const AnchoredDestination& dest = d->dests.absent[i];
    ZV_ASSIGN_OR_RETURN(InspectedState s, InspectAnchoredExistence(dest));
    d->effects.push_back({s.matches ? "remove" : "keep", DestPath(dest), ""});
    d->states.push_back({DestPath(dest), s.state});
  }
  return d;
}

}  // namespace

// Builds the plan a user can approve: the effects to show, the states they rest on and a
// fingerprint over both the record and those states. It changes no destination; RestorePrepared
// carries the plan out.
Result<PreparedRestore> PrepareRestore(const ctx::Context& ctx, std::string_view id,
                                       const std::vector<std::string>& allowed_roots) {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> allowed,
                      NormalizeExplicitBundleRoots(allowed_roots));
  // A snapshot taken inside the folder its run worked in (a forced project
  // install) restores there without --allow-root.
  if (allowed.empty()) {
    ZV_ASSIGN_OR_RETURN(std::string dir, FindSnapshotDir(id));
    ZV_ASSIGN_OR_RETURN(BackupRecord rec, ReadManifest(dir));
    if (RestoresWithinScopeRoot(rec)) allowed = rec.BundleRoots;
  }
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<Derived> d, Derive(ctx, id, allowed));
  ZV_ASSIGN_OR_RETURN(RecursiveFind trees,
                      PrepareRecursivePluginRemovals(d->rec, d->auth.roots, d->auth.files));
  PreparedRestore plan;
  plan.id_ = std::string(id);
  plan.allowed_roots_ = allowed;
  plan.bundle_roots_ = d->rec.BundleRoots;
  plan.files_ = d->rec.Files;
  plan.absent_files_ = d->rec.AbsentFiles;
  // Files come first, then absent files, then plugin folders, in effects and states alike.
  // RestorePrepared finds a state by its position, so a change of order here must be made there
  // too.
  plan.effects_ = d->effects;
  plan.effects_.insert(plan.effects_.end(), trees.effects.begin(), trees.effects.end());
  plan.states_ = d->states;
  plan.states_.insert(plan.states_.end(), trees.states.begin(), trees.states.end());
  plan.recursive_ = trees.removals;
  plan.fingerprint_ = ComputePreparedFingerprint(d->rec, allowed, plan.states_);
  return plan;
}

// Trusts nothing in the plan without looking again: under the lock it derives everything anew,
// compares fingerprints, and only then writes. Files are restored first, then absent paths
// removed, then plugin folders. The first failure returns at once and later steps do not run.
Error RestorePrepared(const ctx::Context& ctx, const PreparedRestore* plan) {
  if (plan == nullptr || plan->id_.empty() || plan->fingerprint_.empty())
    return Error::New("backups: prepared restore is required");
  ZV_ASSIGN_OR_RETURN(FileLock lock, AcquireNamedLock(kRegistryLockName));
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<Derived> d, Derive(ctx, plan->id_, plan->allowed_roots_));
  ZV_ASSIGN_OR_RETURN(FrozenRemovals trees, InspectFrozenRecursiveRemovals(
                                                plan->recursive_, d->auth.roots, d->auth.files));
  // Several destinations can share one root handle, so the set of pointers makes sure each is
  // closed only once. Declared after trees, this object is destroyed before it and still finds the
  // handles.
  struct TreeCloser {
    FrozenRemovals& t;
    ~TreeCloser() {
      std::set<const fsutil::Root*> closed;
      for (AnchoredDestination& x : t.dests)
        if (x.root && closed.insert(x.root.get()).second) (void)x.root->Close();
    }
  } tree_closer{trees};
  std::vector<PreparedLiveState> states = d->states;
  states.insert(states.end(), trees.states.begin(), trees.states.end());
  // One comparison covers a changed record, live file, absent path or plugin folder, before the
  // first change to a destination.
  if (ComputePreparedFingerprint(d->rec, plan->allowed_roots_, states) != plan->fingerprint_)
    return Corrupt("prepared restore effects changed before execution");
  // The manifest is read again because examining the destinations took time; a rewrite during that
  // work shows up here.
  ZV_ASSIGN_OR_RETURN(BackupRecord reread, ReadManifest(d->dir));
  if (ComputePreparedFingerprint(reread, plan->allowed_roots_, states) != plan->fingerprint_)
    return Corrupt("prepared restore manifest changed after approval");
  ZV_TRY_STATUS(fault::Hit(kRestoreAfterPreparePoint));

  SweepDestinationFolders(d->dests);
  const size_t nfiles = d->rec.Files.size();
  ZV_TRY_STATUS(RestoreFilesInBatches(
      *d->data, d->rec.Files, d->dests.files,
      [&](size_t i) -> Precondition {
        // The check runs later, inside the batch restore, so it captures pointers to elements of d
        // and plan, which both outlive the call, rather than the loop index.
        const AnchoredDestination* dest = &d->dests.files[i];
        const PreparedLiveState* approved = &plan->states_[i];
        return [dest, approved]() { return RequirePreparedState(*dest, *approved); };
      },
      [](size_t, Error e) { return e; }));
  for (size_t j = 0; j < d->rec.AbsentFiles.size(); ++j) {
    const AnchoredDestination& dest = d->dests.absent[j];
    // Absent files follow the files in the states: with 3 files, the absent entry j = 1 reads
    // states_[4].
    const PreparedLiveState& approved = plan->states_[nfiles + j];
    ZV_TRY_STATUS(RemoveAbsentAnchoredWithPrecondition(
        d->rec.AbsentFiles[j], dest, [&]() { return RequirePreparedState(dest, approved); }));
  }
  // trees.dests[k] belongs to recursive_[k], because the inspection added one destination per
  // removal in the same order.
  for (size_t k = 0; k < plan->recursive_.size(); ++k)
    ZV_TRY_STATUS(RemovePreparedRecursive(plan->recursive_[k], trees.dests[k]));
  return {};
}

}  // namespace zv::backups
