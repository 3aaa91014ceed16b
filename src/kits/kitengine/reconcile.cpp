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

ReconcileFaultHook& FaultHook() {
  static ReconcileFaultHook hook;
  return hook;
}

Error Fault(std::string_view point) {
  const ReconcileFaultHook& h = FaultHook();
  return h ? h(point) : Error();
}

bool Missing(const Error& e) {
  if (fsutil::IsNotExist(e)) return true;
  const int code = fsutil::ErrnoOf(e);
  return code == ENOENT || code == ENOTDIR;
}

// The Codex hooks file is merged, not owned: the reconcile never carries
// nor removes it.
bool IsCodexHooksPath(const std::string& path) {
  if (pathx::Base(path) != "hooks.json") return false;
  const std::string parent = pathx::Base(pathx::Dir(path));
  if (parent == ".codex") return true;
  const std::string home = env::CodexHomeOverride();
  return !home.empty() && pathx::Clean(home) == pathx::Dir(pathx::Clean(path));
}

// The hash of a file the emission reported: the emitter's own while the
// file is still the one it wrote, else what is there now.
Result<std::string> HashEmitted(const std::string& path, const framework::WrittenFiles* written) {
  if (written != nullptr) {
    if (auto it = written->find(path); it != written->end()) {
      auto now = fsutil::Lstat(path);
      if (now.ok() && framework::StillWrittenLook(*now, it->second.Look)) return it->second.SHA256;
    }
  }
  return digest::Sha256File(path);
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fsutil::NewPathError("remove", path, fsutil::Errno(errno));
  return {};
}

struct Sweep {
  const ForceRefreshState& state;
  const NativeRuntimeBoundary& boundary;
  const StalePathCallback& prepare;
  const StalePathCallback& record;
  const ForceReconcileOptions& options;
  ForceRefreshReconcileResult out;

  void NoteMissing(const std::string& path, const std::string& stop) {
    if (options.noteMissing) {
      options.noteMissing(path);
    } else if (!record) {
      installtxn::CleanupEmptyParents(pathx::Dir(path), stop);
    }
  }

  void CarryNative(const std::string& path, const std::string& hash) {
    out.nativePaths.push_back(path);
    out.nativeHashes[path] = hash;
  }

  void AddNote(const std::string& note) {
    if (!note.empty()) out.notices.push_back(note);
  }

  // The verdict on a stale path whose current hash is hash. A path that
  // stays is carried here (with its recorded hash, the decider's, or not
  // at all) and none is returned.
  Result<std::optional<StaleVerdict>> Judge(const std::string& path, const std::string& recorded,
                                            const std::string& hash,
                                            const std::function<void(const std::string&)>& carry) {
    const bool modified =
        hash != recorded && !MatchesRecordedIgnoringLineEndings(path, hash, recorded, state.lineEndings);
    auto verdict = options.RemovesStale(path, hash, modified);
    if (!verdict.ok()) return verdict.error();
    if (verdict->remove) return std::optional<StaleVerdict>(std::move(verdict).value());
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
    if (!prepare) return true;
    Error pe = prepare(path);
    if (!pe) return true;
    if (Is(pe, ErrStalePathKept())) {
      carry();
      out.warnings.push_back(pe.Message());
      return false;
    }
    return Errorf("prepare stale {} removal {}: {}", what, path, pe);
  }
};

}  // namespace

const Error& ErrStalePathKept() {
  static const Error e = Error::Sentinel("stale path kept");
  return e;
}

Error KeepStalePathError(const std::string& reason) {
  return Error::Wrapping(reason, {ErrStalePathKept()});
}

ReconcileFaultHook SetReconcileFaultHook(ReconcileFaultHook hook) {
  return std::exchange(FaultHook(), std::move(hook));
}

Result<StaleVerdict> ForceReconcileOptions::RemovesStale(const std::string& path,
                                                         const std::string& hash,
                                                         bool modified) const {
  StaleVerdict v;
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
    if (d->hash != hash) v.keepHash = d->hash;
    return v;
  }
  v.remove = true;
  v.removedModified = d->remove ? d->modified : (modified || d->modified);
  v.note = d->remove ? std::string() : d->note;
  return v;
}

bool MatchesRecordedIgnoringLineEndings(const std::string& path, const std::string& current,
                                        const std::string& recorded,
                                        const framework::LineEndingHashes& line_endings) {
  if (!recorded.empty() && current == recorded) return true;
  if (recorded.empty()) return false;
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) return false;
  // The file changed since it was hashed: nothing to compare.
  if (installtxn::Sha256Hex(*data) != current) return false;
  framework::HashFunc hash = [](std::string_view b) { return installtxn::Sha256Hex(b); };
  framework::HashAccept accept = [&recorded](const std::string& h) { return h == recorded; };
  framework::RecordedHash r =
      framework::OwnershipHashRecorded(*data, hash, accept, line_endings, {});
  return r.Hash == recorded;
}

std::optional<std::string> PreservedNativeClaim(const std::map<std::string, std::string>& claims,
                                                const std::string& path) {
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
  Sweep s{state, boundary, prepare, record, options, {}};
  const std::string& root = state.root;

  // Phase 1: what this emission wrote or kept.
  std::vector<std::string> emission;
  for (const std::string& p : written)
    if (!strutil::TrimSpace(p).empty()) emission.push_back(pathx::Clean(p));
  for (const std::string& p : preserved)
    if (!strutil::TrimSpace(p).empty()) emission.push_back(pathx::Clean(p));
  installtxn::SameFileIndex emitted(emission);
  installtxn::SameFileIndex preserved_set(preserved);
  bool emission_below_root = false;
  for (const std::string& p : emission)
    if (installtxn::PathWithinRoot(p, root)) emission_below_root = true;
  for (const std::string& p : written) {
    if (strutil::TrimSpace(p).empty()) continue;
    const std::string c = pathx::Clean(p);
    if (installtxn::PathWithinRoot(c, root)) s.out.managedManifestPaths.push_back(c);
  }

  // Every path below is checked against the same boundary: the Pi profiles
  // are looked up and resolved once for all of them.
  const NativeRuntimePathCheck check(boundary);

  // Phase 2: the native paths emitted now.
  std::vector<std::string> native_now;
  for (const std::string& p : emitted_native) {
    if (strutil::TrimSpace(p).empty()) continue;
    const std::string c = pathx::Clean(p);
    if (IsCodexHooksPath(c)) continue;
    // A path the emitter wrote outside every mutation root is one this run
    // cannot delete later; it is recorded all the same (a later refresh
    // keeps it and counts it), so a runtime whose emitter declares no
    // global boundary still installs.
    if (Error e = check.Validate(c, state.kitName)) {
      if (!Is(e, ErrOutsideMutationRoots()))
        return Errorf("validate newly emitted native path {}: {}", c, e);
    }
    auto h = HashEmitted(c, options.written);
    if (!h.ok()) return Errorf("hash newly emitted native path {}: {}", c, h.error());
    s.CarryNative(c, *h);
    native_now.push_back(c);
  }
  installtxn::SameFileIndex native_emitted(native_now);

  // Phase 3: the earlier lifecycle files.
  if (state.manifest && !state.manifest->Files.empty()) {
    if (!emission_below_root) {
      s.out.warnings.push_back(fmt::format(
          "force refresh: skipped stale lifecycle cleanup for {} because the emitter reported no "
          "intended paths",
          root));
      for (const auto& e : state.manifest->Files) s.out.preservedManifestEntries.push_back({e.RelPath, e.SHA256});
    } else {
      for (const auto& e : state.manifest->Files) {
        auto rel = installtxn::SafeManifestRelPath(e.RelPath);
        if (!rel) continue;
        const std::string k = pathx::Join({root, *rel});
        if (emitted.ContainsPath(k)) {
          if (preserved_set.ContainsPath(k)) s.out.preservedManifestEntries.push_back({e.RelPath, e.SHA256});
          continue;
        }
        if (Error le = fsutil::ValidateNoLinkPath(root, k, false)) {
          s.out.preservedManifestEntries.push_back({e.RelPath, e.SHA256});
          s.out.warnings.push_back(
              fmt::format("force refresh: preserved linked stale lifecycle path: {}", k));
          continue;
        }
        auto h = digest::Sha256File(k);
        if (!h.ok()) {
          if (Missing(h.error())) {
            s.NoteMissing(k, root);
            continue;
          }
          return Errorf("hash stale installed file {}: {}", k, h.error());
        }
        auto verdict = s.Judge(k, e.SHA256, *h, [&](const std::string& hash) {
          s.out.preservedManifestEntries.push_back({e.RelPath, hash});
        });
        if (!verdict.ok()) return verdict.error();
        if (!*verdict) continue;
        auto go = s.Prepare(k, "lifecycle", [&] {
          s.out.preservedManifestEntries.push_back({e.RelPath, e.SHA256});
        });
        if (!go.ok()) return go.error();
        if (!*go) continue;
        if (options.removeModified) {
          auto again = digest::Sha256File(k);
          if (!again.ok()) return Errorf("re-hash stale installed file {}: {}", k, again.error());
          if (*again != *h)
            return Error::New(fmt::format("stale installed file changed before removal: {}", k));
        }
        if (Error re = RemoveFile(k)) {
          if (!Missing(re)) return Errorf("remove stale installed file {}: {}", k, re);
          s.NoteMissing(k, root);
        }
        if (record) {
          if (Error rr = record(k)) return Errorf("record stale lifecycle removal {}: {}", k, rr);
        }
        s.out.removedPaths.push_back(k);
        if ((*verdict)->removedModified) s.out.removedModified.push_back(k);
        if (!record) installtxn::CleanupEmptyParents(pathx::Dir(k), root);
        if (Error fe = Fault("mid-sweep")) return fe;
      }
    }
  }

  // Phase 4: the earlier native files.
  uninstallplan::SiblingOwnership siblings;
  if (!state.nativePaths.empty() || !native_now.empty()) {
    uninstallplan::SiblingOwnership partial;
    auto scan = uninstallplan::ScanSiblingNativeOwnership(pathx::Dir(root), pathx::Base(root), true,
                                                         &partial);
    if (scan.ok()) {
      siblings = std::move(scan).value();
    } else if (Is(scan.error(), uninstallplan::ErrSiblingNativeIndexAbsent())) {
      s.out.notices.push_back(fmt::format(
          "force refresh: {}; native paths recorded by other siblings' indexes remain protected",
          scan.error().Message()));
      siblings = std::move(partial);
    } else {
      return scan.error();
    }
  }
  auto sibling_protects = [&](const std::string& p) { return siblings.owned.count(p) != 0; };
  auto recorded_hash = [&](const std::string& p) -> std::optional<std::string> {
    auto it = state.nativeHashes.find(p);
    if (it == state.nativeHashes.end()) return std::nullopt;
    return it->second;
  };

  if (!state.nativePaths.empty() && native_now.empty()) {
    bool carried = false;
    for (const std::string& raw : state.nativePaths) {
      const std::string p = pathx::Clean(raw);
      if (IsCodexHooksPath(p)) continue;
      auto r = recorded_hash(p);
      if (!r) {
        return Error::New(fmt::format("native ownership for {} has no recorded hash; refusing cleanup",
                                      strutil::Quote(p)));
      }
      auto fi = fsutil::Stat(p);
      if (!fi.ok() && fsutil::IsNotExist(fi.error()) &&
          !check.Validate(p, state.kitName)) {
        continue;
      }
      if (sibling_protects(p)) {
        auto h = digest::Sha256File(p);
        if (h.ok() && *h != *r) continue;
      }
      if (auto claim = PreservedNativeClaim(options.preservedClaims, p)) {
        if (claim->empty()) continue;
        s.CarryNative(p, *claim);
      } else {
        s.CarryNative(p, *r);
      }
      carried = true;
    }
    if (carried) {
      s.out.warnings.push_back(fmt::format(
          "force refresh: skipped stale native cleanup for {} because the emitter reported no "
          "native paths",
          root));
    }
  } else {
    for (const std::string& raw : state.nativePaths) {
      const std::string p = pathx::Clean(raw);
      if (IsCodexHooksPath(p)) continue;
      auto r = recorded_hash(p);
      if (!r) {
        return Error::New(fmt::format("native ownership for {} has no recorded hash; refusing cleanup",
                                      strutil::Quote(p)));
      }
      if (native_emitted.ContainsPath(p)) continue;
      if (auto claim = PreservedNativeClaim(options.preservedClaims, p)) {
        if (!claim->empty()) s.CarryNative(p, *claim);
        continue;
      }
      if (preserved_set.ContainsPath(p)) {
        s.CarryNative(p, *r);
        continue;
      }
      if (sibling_protects(p)) continue;
      if (Error ve = check.Validate(p, state.kitName)) {
        s.CarryNative(p, *r);
        if (Is(ve, ErrOutsideMutationRoots())) {
          ++s.out.outsideRootsStale;
        } else {
          s.out.warnings.push_back(
              fmt::format("force refresh: preserved unsafe stale native path: {} ({})", p, ve.Message()));
        }
        continue;
      }
      const std::string stop = installtxn::NativeSkillsStopDir(p);
      auto h = digest::Sha256File(p);
      if (!h.ok()) {
        if (Missing(h.error())) {
          s.NoteMissing(p, stop);
          continue;
        }
        return Errorf("hash stale native installed file {}: {}", p, h.error());
      }
      auto verdict = s.Judge(p, *r, *h, [&](const std::string& hash) { s.CarryNative(p, hash); });
      if (!verdict.ok()) return verdict.error();
      if (!*verdict) continue;
      auto go = s.Prepare(p, "native", [&] { s.CarryNative(p, *r); });
      if (!go.ok()) return go.error();
      if (!*go) continue;
      if (Error ve = check.Validate(p, state.kitName))
        return Errorf("revalidate stale native installed file {}: {}", p, ve);
      auto again = digest::Sha256File(p);
      if (!again.ok()) return Errorf("re-hash stale native installed file {}: {}", p, again.error());
      if (*again != *h)
        return Error::New(fmt::format("stale native installed file changed before removal: {}", p));
      if (Error re = RemoveFile(p)) {
        if (!Missing(re)) return Errorf("remove stale native installed file {}: {}", p, re);
        s.NoteMissing(p, stop);
      }
      if (record) {
        if (Error rr = record(p)) return Errorf("record stale native removal {}: {}", p, rr);
      }
      s.out.removedPaths.push_back(p);
      if ((*verdict)->removedModified) s.out.removedModified.push_back(p);
      if (auto it = siblings.stale.find(p); it != siblings.stale.end() && !it->second.empty()) {
        s.out.warnings.push_back(fmt::format(
            "force refresh: removed shared native file {} that {} still lists at an older "
            "version; refresh that kit to restore it",
            p, strutil::Join(it->second, ", ")));
      }
      if (!record) installtxn::CleanupEmptyParents(pathx::Dir(p), stop);
      if (Error fe = Fault("mid-sweep")) return fe;
    }
    if (!native_now.empty()) {
      for (const std::string& raw : state.missingNativePaths) {
        const std::string p = pathx::Clean(raw);
        if (native_emitted.ContainsPath(p) || preserved_set.ContainsPath(p) || sibling_protects(p) ||
            IsCodexHooksPath(p) || PreservedNativeClaim(options.preservedClaims, p)) {
          continue;
        }
        if (!check.Validate(p, state.kitName))
          s.NoteMissing(p, installtxn::NativeSkillsStopDir(p));
      }
    }
    if (s.out.outsideRootsStale > 0) {
      s.out.notices.push_back(fmt::format(
          "force refresh: left {} recorded path(s) untouched because this run's environment does "
          "not manage them (for example a runtime home selected by a different CODEX_HOME); "
          "nothing was changed and their ownership records are retained",
          s.out.outsideRootsStale));
    }
  }

  s.out.managedManifestPaths = installtxn::SortedUniquePaths(s.out.managedManifestPaths);
  s.out.nativePaths = installtxn::SortedUniquePaths(s.out.nativePaths);
  for (const std::string& p : s.out.nativePaths)
    if (!native_emitted.ContainsPath(p)) s.out.preservedNativePaths.push_back(p);
  s.out.preservedNativePaths = installtxn::SortedUniquePaths(s.out.preservedNativePaths);
  return std::move(s.out);
}

}  // namespace zv::kitengine
