/*
 * After a forced refresh has emitted a kit, settles what becomes of the files recorded earlier:
 * each is carried into the new records, dropped from them or deleted from disk. Sweep does this in
 * one pass, and its order matters, because the native paths emitted now must be known before the
 * earlier native files are judged. A stale file goes through Judge, then Prepare, then removal,
 * then the record callback. The first error ends the pass, and files deleted before it stay
 * deleted. The rest of the code supplies the verdict rules, the claim lookup and a fault hook
 * reached after each removal.
 */
#include "kits/kitengine/reconcile.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "adapters/framework/lineendings.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/uninstallplan/evidence.h"
#include "install/installtxn/anchor.h"
#include "install/installtxn/exact.h"
#include "install/installtxn/nativepaths.h"
#include "platform/digest/sha256.h"
#include "platform/env/env.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::kitengine {

namespace {

// Holds the one hook of the process, shared by Fault and SetReconcileFaultHook. It is empty until
// one is set.
ReconcileFaultHook& FaultHook() {
  static ReconcileFaultHook hook;
  return hook;
}

// An error returned by the hook ends the sweep just as a real failure at that point would. Without
// a hook the result is an empty Error.
Error Fault(std::string_view point) {
  const ReconcileFaultHook& h = FaultHook();
  return h ? h(point) : Error();
}

// ENOTDIR counts as missing too: when a parent folder of the path has been replaced by a plain
// file, nothing can exist below it.
bool Missing(const Error& e) {
  if (fsutil::IsNotExist(e)) return true;
  const int code = fsutil::ErrnoOf(e);
  return code == ENOENT || code == ENOTDIR;
}

// The Codex hooks file is merged, not owned: the reconcile never carries
// nor removes it.
bool IsCodexHooksPath(const std::string& path) {
  // Only a file directly in the Codex folder matches: /p/.codex/hooks.json does, while
  // /p/.codex/sub/hooks.json does not unless the home override names /p/.codex/sub.
  if (pathx::Base(path) != "hooks.json") return false;
  const std::string parent = pathx::Base(pathx::Dir(path));
  if (parent == ".codex") return true;
  const std::string home = env::CodexHomeOverride();
  return !home.empty() && pathx::Clean(home) == pathx::Dir(pathx::Clean(path));
}

// The hash of a file the emission reported: the emitter's own while the
// file is still the one it wrote, else what is there now.
Result<std::string> HashEmitted(const std::string& path, const framework::WrittenFiles* written) {
  // The emitter's hash spares reading the file again, but it counts only while the file's present
  // look matches the one noted at writing. With no written map, no entry or a changed look, the
  // content is hashed.
  if (written != nullptr) {
    if (auto it = written->find(path); it != written->end()) {
      auto now = fsutil::Lstat(path);
      if (now.ok() && framework::StillWrittenLook(*now, it->second.Look)) return it->second.SHA256;
    }
  }
  return digest::Sha256File(path);
}

Error RemoveFile(const std::string& path) {
  // unlink removes a symbolic link itself and leaves its target alone.
  if (::unlink(path.c_str()) != 0) return fsutil::NewPathError("remove", path, fsutil::Errno(errno));
  return {};
}

// The non-blank paths of written then preserved, clean.
std::vector<std::string> EmissionPaths(const std::vector<std::string>& written,
                                       const std::vector<std::string>& preserved) {
  std::vector<std::string> emission;
  for (const std::string& p : written)
    if (!strutil::TrimSpace(p).empty()) emission.push_back(pathx::Clean(p));
  for (const std::string& p : preserved)
    if (!strutil::TrimSpace(p).empty()) emission.push_back(pathx::Clean(p));
  return emission;
}

// False for an empty list, which makes SweepLifecycleFiles carry every earlier entry instead of
// judging it.
bool AnyWithinRoot(const std::vector<std::string>& paths, const std::string& root) {
  for (const std::string& p : paths)
    if (installtxn::PathWithinRoot(p, root)) return true;
  return false;
}

// One forced refresh's sweep of a lifecycle folder, its phases as steps:
// what the emission wrote, the native paths emitted now, the earlier
// lifecycle files, the earlier native files, then the result's lists.
class Sweep {
 public:
  Sweep(const ForceRefreshState& state, const NativeRuntimeBoundary& boundary,
        const StalePathCallback& prepare, const StalePathCallback& record,
        const ForceReconcileOptions& options, const std::vector<std::string>& written,
        const std::vector<std::string>& preserved)
      : state_(state),
        root_(state.root),
        prepare_(prepare),
        record_(record),
        options_(options),
        emission_(EmissionPaths(written, preserved)),
        emitted_(emission_),
        preservedSet_(preserved),
        emissionBelowRoot_(AnyWithinRoot(emission_, root_)),
        check_(boundary) {}

  // Good for one call per Sweep, since Finish moves the result out.
  Result<ForceRefreshReconcileResult> Run(const std::vector<std::string>& written,
                                          const std::vector<std::string>& emitted_native) {
    ListManagedManifestPaths(written);
    if (Error e = CarryEmittedNative(emitted_native)) return e;
    if (Error e = SweepLifecycleFiles()) return e;
    if (Error e = SweepNativeFiles()) return e;
    return Finish();
  }

 private:
  // What the emission wrote below the folder goes into the new manifest.
  void ListManagedManifestPaths(const std::vector<std::string>& written) {
    for (const std::string& p : written) {
      if (strutil::TrimSpace(p).empty()) continue;
      const std::string c = pathx::Clean(p);
      if (installtxn::PathWithinRoot(c, root_)) out_.managedManifestPaths.push_back(c);
    }
  }

  // The native paths emitted now are carried with their hashes.
  Error CarryEmittedNative(const std::vector<std::string>& emitted_native) {
    for (const std::string& p : emitted_native) {
      if (strutil::TrimSpace(p).empty()) continue;
      const std::string c = pathx::Clean(p);
      if (IsCodexHooksPath(c)) continue;
      // A path the emitter wrote outside every mutation root is one this run
      // cannot delete later; it is recorded all the same (a later refresh
      // keeps it and counts it), so a runtime whose emitter declares no
      // global boundary still installs.
      if (Error e = check_.Validate(c, state_.kitName)) {
        if (!Is(e, ErrOutsideMutationRoots()))
          return Errorf("validate newly emitted native path {}: {}", c, e);
      }
      // Hashed even when the path lies outside the mutation roots, because the ownership record
      // needs a hash: a later run refuses cleanup of a native path without one.
      auto h = HashEmitted(c, options_.written);
      if (!h.ok()) return Errorf("hash newly emitted native path {}: {}", c, h.error());
      CarryNative(c, *h);
      nativeNow_.push_back(c);
    }
    // Set even when nothing native was emitted, since Finish and the native sweep dereference it
    // without a test. It cannot be built in the constructor because blank paths and the Codex
    // hooks file are filtered out first.
    nativeEmitted_.emplace(nativeNow_);
    return {};
  }

  // The earlier lifecycle files the emission did not write: each is
  // judged, or all are carried when the emission named nothing below the
  // folder.
  Error SweepLifecycleFiles() {
    if (!state_.manifest || state_.manifest->Files.empty()) return {};
    // With no emission below the folder, every recorded file would look stale and could be
    // deleted. The entries therefore keep their recorded paths and hashes.
    if (!emissionBelowRoot_) {
      out_.warnings.push_back(fmt::format(
          "force refresh: skipped stale lifecycle cleanup for {} because the emitter reported no "
          "intended paths",
          root_));
      for (const auto& e : state_.manifest->Files)
        out_.preservedManifestEntries.push_back({e.RelPath, e.SHA256});
      return {};
    }
    for (const auto& e : state_.manifest->Files)
      if (Error err = SweepLifecycleFile(e)) return err;
    return {};
  }

  Error SweepLifecycleFile(const framework::InstallManifestEntry& e) {
    // An entry whose relative path is turned down is neither carried nor acted on, because the
    // joined path would be the one handed to unlink.
    auto rel = installtxn::SafeManifestRelPath(e.RelPath);
    if (!rel) return {};
    const std::string k = pathx::Join({root_, *rel});
    // A file written now is already listed by ListManagedManifestPaths. One that was only
    // preserved is not, so its earlier entry is carried here or it would lose its record.
    if (emitted_.ContainsPath(k)) {
      if (preservedSet_.ContainsPath(k))
        out_.preservedManifestEntries.push_back({e.RelPath, e.SHA256});
      return {};
    }
    // Checked before hashing, since both the read and the unlink would follow a linked parent
    // folder to a file somewhere else. A linked path keeps its file and its entry.
    if (Error le = fsutil::ValidateNoLinkPath(root_, k, false)) {
      out_.preservedManifestEntries.push_back({e.RelPath, e.SHA256});
      out_.warnings.push_back(
          fmt::format("force refresh: preserved linked stale lifecycle path: {}", k));
      return {};
    }
    auto h = digest::Sha256File(k);
    if (!h.ok()) {
      // A file already gone needs no verdict. Its entry is not carried, so the new manifest
      // forgets it.
      if (Missing(h.error())) {
        NoteMissing(k, root_);
        return {};
      }
      return Errorf("hash stale installed file {}: {}", k, h.error());
    }
    auto verdict = Judge(k, e.SHA256, *h, [&](const std::string& hash) {
      out_.preservedManifestEntries.push_back({e.RelPath, hash});
    });
    if (!verdict.ok()) return verdict.error();
    if (!*verdict) return {};
    auto go = Prepare(k, "lifecycle", [&] {
      out_.preservedManifestEntries.push_back({e.RelPath, e.SHA256});
    });
    if (!go.ok()) return go.error();
    if (!*go) return {};
    // Prepare may have taken time, so under removeModified the file is hashed again. If the judged
    // hash was A and the file now gives B, the run ends with an error instead of deleting content
    // that was never judged.
    if (options_.removeModified) {
      auto again = digest::Sha256File(k);
      if (!again.ok()) return Errorf("re-hash stale installed file {}: {}", k, again.error());
      if (*again != *h)
        return Error::New(fmt::format("stale installed file changed before removal: {}", k));
    }
    // A file that vanished just before the unlink still counts as removed: it is recorded and
    // listed like the others.
    if (Error re = RemoveFile(k)) {
      if (!Missing(re)) return Errorf("remove stale installed file {}: {}", k, re);
      NoteMissing(k, root_);
    }
    // Called after the unlink, so the callback is told about a file that is already gone. When
    // there is such a callback, empty parent folders are left in place here.
    if (record_) {
      if (Error rr = record_(k)) return Errorf("record stale lifecycle removal {}: {}", k, rr);
    }
    out_.removedPaths.push_back(k);
    if ((*verdict)->removedModified) out_.removedModified.push_back(k);
    if (!record_) installtxn::CleanupEmptyParents(pathx::Dir(k), root_);
    return Fault("mid-sweep");
  }

  // The earlier native files: carried as recorded when nothing native was
  // emitted, else each judged, then the missing ones noted.
  Error SweepNativeFiles() {
    // Must come first, because both ways of handling the earlier native files ask SiblingProtects.
    if (Error e = ScanSiblings()) return e;
    if (!state_.nativePaths.empty() && nativeNow_.empty()) return CarryRecordedNative();
    for (const std::string& raw : state_.nativePaths)
      if (Error e = SweepNativeFile(pathx::Clean(raw))) return e;
    if (!nativeNow_.empty()) NoteMissingNative();
    // One notice gives the total, so three recorded paths under another runtime home yield a
    // single line that says 3 instead of three warnings.
    if (out_.outsideRootsStale > 0) {
      out_.notices.push_back(fmt::format(
          "force refresh: left {} recorded path(s) untouched because this run's environment does "
          "not manage them (for example a runtime home selected by a different CODEX_HOME); "
          "nothing was changed and their ownership records are retained",
          out_.outsideRootsStale));
    }
    return {};
  }

  // What the other kits beside this folder record.
  Error ScanSiblings() {
    if (state_.nativePaths.empty() && nativeNow_.empty()) return {};
    uninstallplan::SiblingOwnership partial;
    auto scan = uninstallplan::ScanSiblingNativeOwnership(pathx::Dir(root_), pathx::Base(root_),
                                                          true, &partial);
    // When the scan reports only an absent index, the partial result is used, so the ownership it
    // did find still protects files. After any other error the owners are unknown and a shared
    // file could be deleted, so the sweep stops.
    if (scan.ok()) {
      siblings_ = std::move(scan).value();
    } else if (Is(scan.error(), uninstallplan::ErrSiblingNativeIndexAbsent())) {
      out_.notices.push_back(fmt::format(
          "force refresh: {}; native paths recorded by other siblings' indexes remain protected",
          scan.error().Message()));
      siblings_ = std::move(partial);
    } else {
      return scan.error();
    }
    return {};
  }

  bool SiblingProtects(const std::string& p) const { return siblings_.owned.count(p) != 0; }

  // A missing hash is an error and not an empty value, because without it an edited file could not
  // be told from an untouched one.
  Result<std::string> RecordedHash(const std::string& p) const {
    auto it = state_.nativeHashes.find(p);
    if (it == state_.nativeHashes.end())
      return Error::New(fmt::format(
          "native ownership for {} has no recorded hash; refusing cleanup", strutil::Quote(p)));
    return it->second;
  }

  // Nothing native was emitted: no native file is removed, and what is
  // still there (not a sibling's at other bytes) is carried.
  Error CarryRecordedNative() {
    bool carried = false;
    for (const std::string& raw : state_.nativePaths) {
      const std::string p = pathx::Clean(raw);
      if (IsCodexHooksPath(p)) continue;
      auto r = RecordedHash(p);
      if (!r.ok()) return r.error();
      // A record is dropped here only when the file is gone and its path passes the boundary
      // check. A missing path outside this run's roots keeps its record.
      auto fi = fsutil::Stat(p);
      if (!fi.ok() && fsutil::IsNotExist(fi.error()) && !check_.Validate(p, state_.kitName))
        continue;
      // If a sibling owns the path and the file no longer has this kit's recorded hash, this kit's
      // claim is dropped. If the file cannot be hashed, the claim stays.
      if (SiblingProtects(p)) {
        auto h = digest::Sha256File(p);
        if (h.ok() && *h != *r) continue;
      }
      // An empty claim says that the path is not to be recorded any more, while a non-empty one
      // replaces the recorded hash.
      if (auto claim = PreservedNativeClaim(options_.preservedClaims, p)) {
        if (claim->empty()) continue;
        CarryNative(p, *claim);
      } else {
        CarryNative(p, *r);
      }
      carried = true;
    }
    if (carried) {
      out_.warnings.push_back(fmt::format(
          "force refresh: skipped stale native cleanup for {} because the emitter reported no "
          "native paths",
          root_));
    }
    return {};
  }

  // One earlier native file p (clean): kept, carried or removed.
  Error SweepNativeFile(const std::string& p) {
    if (IsCodexHooksPath(p)) return {};
    auto r = RecordedHash(p);
    if (!r.ok()) return r.error();
    // Already carried by CarryEmittedNative with its new hash. Carrying it again would overwrite
    // that with the earlier one.
    if (nativeEmitted_->ContainsPath(p)) return {};
    // Asked before the preserved set, so that for a path in both the claim's hash wins over the
    // recorded one. In either case the file stays.
    if (auto claim = PreservedNativeClaim(options_.preservedClaims, p)) {
      if (!claim->empty()) CarryNative(p, *claim);
      return {};
    }
    if (preservedSet_.ContainsPath(p)) {
      CarryNative(p, *r);
      return {};
    }
    // The file stays for the sibling, but this kit does not carry its own record of it.
    if (SiblingProtects(p)) return {};
    // A path that fails the check is never deleted and keeps its record. Being outside the roots
    // is only counted, and any other failure gets a warning with its reason.
    if (Error ve = check_.Validate(p, state_.kitName)) {
      CarryNative(p, *r);
      if (Is(ve, ErrOutsideMutationRoots())) {
        ++out_.outsideRootsStale;
      } else {
        out_.warnings.push_back(fmt::format(
            "force refresh: preserved unsafe stale native path: {} ({})", p, ve.Message()));
      }
      return {};
    }
    // The upper limit for clearing empty parent folders once the file is gone.
    const std::string stop = installtxn::NativeSkillsStopDir(p);
    auto h = digest::Sha256File(p);
    if (!h.ok()) {
      if (Missing(h.error())) {
        NoteMissing(p, stop);
        return {};
      }
      return Errorf("hash stale native installed file {}: {}", p, h.error());
    }
    auto verdict = Judge(p, *r, *h, [&](const std::string& hash) { CarryNative(p, hash); });
    if (!verdict.ok()) return verdict.error();
    if (!*verdict) return {};
    auto go = Prepare(p, "native", [&] { CarryNative(p, *r); });
    if (!go.ok()) return go.error();
    if (!*go) return {};
    return RemoveNativeFile(p, *h, stop, (*verdict)->removedModified);
  }

  // Removes a judged and prepared native file, checked once more first.
  Error RemoveNativeFile(const std::string& p, const std::string& hash, const std::string& stop,
                         bool modified) {
    // The first check and hash were made before Prepare ran, so both are repeated right before the
    // unlink. Here a failed check is an error, where the earlier one only kept the file.
    if (Error ve = check_.Validate(p, state_.kitName))
      return Errorf("revalidate stale native installed file {}: {}", p, ve);
    auto again = digest::Sha256File(p);
    if (!again.ok()) return Errorf("re-hash stale native installed file {}: {}", p, again.error());
    if (*again != hash)
      return Error::New(fmt::format("stale native installed file changed before removal: {}", p));
    if (Error re = RemoveFile(p)) {
      if (!Missing(re)) return Errorf("remove stale native installed file {}: {}", p, re);
      NoteMissing(p, stop);
    }
    if (record_) {
      if (Error rr = record_(p)) return Errorf("record stale native removal {}: {}", p, rr);
    }
    out_.removedPaths.push_back(p);
    if (modified) out_.removedModified.push_back(p);
    // Siblings that list the file at an older version did not protect it, so the warning names the
    // kits that have to be refreshed.
    if (auto it = siblings_.stale.find(p); it != siblings_.stale.end() && !it->second.empty()) {
      out_.warnings.push_back(fmt::format(
          "force refresh: removed shared native file {} that {} still lists at an older "
          "version; refresh that kit to restore it",
          p, strutil::Join(it->second, ", ")));
    }
    if (!record_) installtxn::CleanupEmptyParents(pathx::Dir(p), stop);
    return Fault("mid-sweep");
  }

  // The recorded paths already gone that nothing else accounts for.
  void NoteMissingNative() {
    // A claim excludes a path here even when its hash is empty, because only its presence is
    // tested.
    for (const std::string& raw : state_.missingNativePaths) {
      const std::string p = pathx::Clean(raw);
      if (nativeEmitted_->ContainsPath(p) || preservedSet_.ContainsPath(p) || SiblingProtects(p) ||
          IsCodexHooksPath(p) || PreservedNativeClaim(options_.preservedClaims, p)) {
        continue;
      }
      // Validate returns an Error, so the negation means the path passed. Paths outside the roots
      // are left unmentioned.
      if (!check_.Validate(p, state_.kitName)) NoteMissing(p, installtxn::NativeSkillsStopDir(p));
    }
  }

  ForceRefreshReconcileResult Finish() {
    out_.managedManifestPaths = installtxn::SortedUniquePaths(out_.managedManifestPaths);
    out_.nativePaths = installtxn::SortedUniquePaths(out_.nativePaths);
    // What was carried without being emitted now: with a, b and c carried and only a emitted, b
    // and c are the preserved ones.
    for (const std::string& p : out_.nativePaths)
      if (!nativeEmitted_->ContainsPath(p)) out_.preservedNativePaths.push_back(p);
    out_.preservedNativePaths = installtxn::SortedUniquePaths(out_.preservedNativePaths);
    return std::move(out_);
  }

  void NoteMissing(const std::string& path, const std::string& stop) {
    // Missing files go to the callback if there is one. Otherwise their empty parents are cleared,
    // but only when no record callback is set, the same rule as after a removal.
    if (options_.noteMissing) {
      options_.noteMissing(path);
    } else if (!record_) {
      installtxn::CleanupEmptyParents(pathx::Dir(path), stop);
    }
  }

  // A path carried twice is listed twice until Finish removes the duplicate, and the last hash
  // given is the one that remains.
  void CarryNative(const std::string& path, const std::string& hash) {
    out_.nativePaths.push_back(path);
    out_.nativeHashes[path] = hash;
  }

  void AddNote(const std::string& note) {
    if (!note.empty()) out_.notices.push_back(note);
  }

  // The verdict on a stale path whose current hash is hash. A path that
  // stays is carried here (with its recorded hash, the decider's, or not
  // at all) and none is returned.
  Result<std::optional<StaleVerdict>> Judge(const std::string& path, const std::string& recorded,
                                            const std::string& hash,
                                            const std::function<void(const std::string&)>& carry) {
    // A hash that differs through line endings alone does not count as an edit, so such a file can
    // be removed without removeModified.
    const bool modified = hash != recorded && !MatchesRecordedIgnoringLineEndings(
                                                  path, hash, recorded, state_.lineEndings);
    auto verdict = options_.RemovesStale(path, hash, modified);
    if (!verdict.ok()) return verdict.error();
    if (verdict->remove) return std::optional<StaleVerdict>(std::move(verdict).value());
    // Suppose the recorded hash is A, the file now gives B and edits are not to be removed: A is
    // carried, not B, so the next refresh still sees the edit. A keep verdict without keepHash
    // carries nothing, which leaves the file on disk and ends its record.
    if (!verdict->keep) {
      carry(recorded);
    } else if (verdict->keepHash) {
      carry(*verdict->keepHash);
    }
    AddNote(verdict->note);
    return std::optional<StaleVerdict>();
  }

  // The removal-preparation callback: false when it kept the path (carried
  // with its recorded hash, its reason a warning).
  Result<bool> Prepare(const std::string& path, const char* what,
                       const std::function<void()>& carry) {
    if (!prepare_) return true;
    Error pe = prepare_(path);
    if (!pe) return true;
    // Only this sentinel keeps the path and lets the sweep go on. Any other error from the
    // callback ends the run.
    if (Is(pe, ErrStalePathKept())) {
      carry();
      out_.warnings.push_back(pe.Message());
      return false;
    }
    return Errorf("prepare stale {} removal {}: {}", what, path, pe);
  }

  // The references are borrowed from the caller and must outlive the Sweep; root_ points into
  // state_.
  const ForceRefreshState& state_;
  const std::string& root_;
  const StalePathCallback& prepare_;
  const StalePathCallback& record_;
  const ForceReconcileOptions& options_;
  // Has to stay declared before emitted_ and emissionBelowRoot_, which are initialised from it, as
  // members are built in the order of their declaration.
  const std::vector<std::string> emission_;
  installtxn::SameFileIndex emitted_;
  installtxn::SameFileIndex preservedSet_;
  const bool emissionBelowRoot_;
  // Every path is checked against the same boundary: the Pi profiles are
  // looked up and resolved once for all of them.
  const NativeRuntimePathCheck check_;
  std::vector<std::string> nativeNow_;
  std::optional<installtxn::SameFileIndex> nativeEmitted_;
  uninstallplan::SiblingOwnership siblings_;
  ForceRefreshReconcileResult out_;
};

}  // namespace

const Error& ErrStalePathKept() {
  static const Error e = Error::Sentinel("stale path kept");
  return e;
}

// For a preparation callback that wants a file left alone: Prepare recognises the wrapped sentinel
// and shows the reason as a warning.
Error KeepStalePathError(const std::string& reason) {
  return Error::Wrapping(reason, {ErrStalePathKept()});
}

// Hands back the former hook so that the caller can restore it. Setting an empty hook turns the
// faults off.
ReconcileFaultHook SetReconcileFaultHook(ReconcileFaultHook hook) {
  return std::exchange(FaultHook(), std::move(hook));
}

Result<StaleVerdict> ForceReconcileOptions::RemovesStale(const std::string& path,
                                                         const std::string& hash,
                                                         bool modified) const {
  StaleVerdict v;
  // Edited files are protected before the decider is asked. The untouched verdict has neither
  // remove nor keep set, which Judge reads as carrying the recorded hash.
  if (modified && !removeModified) return v;
  if (!decide) {
    v.remove = true;
    v.removedModified = modified;
    return v;
  }
  auto d = decide(path, hash);
  if (!d.ok()) return Errorf("decide stale path {}: {}", path, d.error());
  if (d->keep) {
    v.keep = true;
    v.note = d->note;
    // keepHash is set only when the decider's hash differs from the current one. If both are B, it
    // stays empty and Judge drops the record while the file remains.
    if (d->hash != hash) v.keepHash = d->hash;
    return v;
  }
  v.remove = true;
  // An explicit remove takes the decider's own view of whether the file was edited and drops its
  // note. Otherwise an edit seen by either side counts, and the note is passed on.
  v.removedModified = d->remove ? d->modified : (modified || d->modified);
  v.note = d->remove ? std::string() : d->note;
  return v;
}

bool MatchesRecordedIgnoringLineEndings(const std::string& path, const std::string& current,
                                        const std::string& recorded,
                                        const framework::LineEndingHashes& line_endings) {
  // An empty recorded hash never matches, not even an empty current one.
  if (!recorded.empty() && current == recorded) return true;
  if (recorded.empty()) return false;
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) return false;
  // The file changed since it was hashed: nothing to compare.
  if (installtxn::Sha256Hex(*data) != current) return false;
  framework::HashFunc hash = [](std::string_view b) { return installtxn::Sha256Hex(b); };
  framework::HashAccept accept = [&recorded](const std::string& h) { return h == recorded; };
  // The helper is given a test that accepts only the recorded hash, and its answer counts only if
  // it equals that hash. An unreadable file is reported as not matching, hence as modified.
  framework::RecordedHash r =
      framework::OwnershipHashRecorded(*data, hash, accept, line_endings, {});
  return r.Hash == recorded;
}

std::optional<std::string> PreservedNativeClaim(const std::map<std::string, std::string>& claims,
                                                const std::string& path) {
  // The clean path is looked up first. After that the claims are compared by file identity, so a
  // claim made under another path to the same file is found too. Lstat keeps a final link distinct
  // from its target. No value means no claim, which differs from a claim with an empty hash.
  const std::string clean = pathx::Clean(path);
  if (auto it = claims.find(clean); it != claims.end()) return it->second;
  auto fi = fsutil::Lstat(clean);
  if (!fi.ok()) return std::nullopt;
  for (const auto& [k, v] : claims) {
    auto ki = fsutil::Lstat(k);
    if (ki.ok() && fsutil::SameFile(*ki, *fi)) return v;
  }
  return std::nullopt;
}

Result<ForceRefreshReconcileResult> ReconcileForceRefreshWithOptions(
    const std::vector<std::string>& written, const std::vector<std::string>& preserved,
    const std::vector<std::string>& emitted_native, const ForceRefreshState& state,
    const NativeRuntimeBoundary& boundary, const StalePathCallback& prepare,
    const StalePathCallback& record, const ForceReconcileOptions& options) {
  return Sweep(state, boundary, prepare, record, options, written, preserved)
      .Run(written, emitted_native);
}

}  // namespace zv::kitengine
