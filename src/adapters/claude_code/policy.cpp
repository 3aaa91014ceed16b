/*
 * Decides for each file of an emission whether it is written, kept as the user's or refused, and
 * keeps the records needed to undo the writes and to claim ownership. The factory loads the hashes
 * of earlier installs and of sibling kits; a write then compares the bytes on disk with those
 * hashes and the planned ones. The hook runtime preflight steps fill the adoption and supersession
 * maps that native writes read, so they have to run before the first write. Native writes journal
 * a pre-image for the rollback. With writing behind, new folders and files go to helper lanes, and
 * their results and errors are taken back on the calling thread.
 */
#include "adapters/claude_code/declaration.h"
#include "adapters/claude_code/policy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "adapters/agentmodel/models.h"
#include "adapters/claude_code/writebehind.h"
#include "adapters/framework/abspath.h"
#include "adapters/framework/manifest.h"
#include "adapters/framework/marker.h"
#include "adapters/framework/observer.h"
#include "adapters/framework/sha.h"
#include "adapters/framework/shipped.h"
#include "adapters/hookrefs/plan.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/links.h"

namespace zv::claude_code {

namespace {

std::string Q(std::string_view s) { return strutil::Quote(s); }

// Inside: the relative path is neither ".." nor begins with "../".
bool Inside(const std::string& root, const std::string& path) {
  // A path equal to the root gives "." and counts as inside. With root /a, /a/b gives "b" and is
  // inside, while /ab gives "../ab" and is not.
  auto rel = pathx::Rel(root, path);
  return rel.ok() && *rel != ".." && rel->rfind("../", 0) != 0;
}

// When no absolute path can be had, the cleaned input comes back, so the result may still be
// relative.
std::string AbsOr(const std::string& p) {
  auto a = framework::AbsPath(p);
  return a.ok() ? *a : pathx::Clean(p);
}

}  // namespace

// The error is built on first use and then shared by reference, so it does not depend on the order
// in which static objects of other source files are set up.
const Error& ErrDestinationOutsideRoot() {
  static const Error e =
      Error::Sentinel("claude-code emitter: destination outside the runtime root")
          .WithJSONCode("security_violation");
  return e;
}

NativeWritePolicy::~NativeWritePolicy() = default;

// Sets the mode flags from the request, then loads the ownership records of the mode. A native
// index that cannot be read or parsed is an error and not an empty record, because without prior
// hashes the kit's own files would look untracked and be kept instead of refreshed.
Result<std::unique_ptr<NativeWritePolicy>> NativeWritePolicy::New(
    bool native, const std::string& runtime_root, const std::string& lifecycle_root,
    const framework::EmitRequest& req) {
  std::unique_ptr<NativeWritePolicy> p(new NativeWritePolicy());
  p->enabled = native;
  p->kitName = req.Kit ? req.Kit->Name : std::string();
  // Force splits in two: with the destructive authorization it sets forceAuthorized, without it
  // refreshAdoption. The two are never both set, and without Force neither is.
  p->forceAuthorized = req.Force && req.DestructiveForceAuthorized;
  p->refreshAdoption = req.Force && !req.DestructiveForceAuthorized;
  p->global = req.Global;
  // The closure holds its own snapshot of the request through the shared pointer, not a reference
  // to req, which may be gone when a later write asks.
  auto copy = std::make_shared<framework::EmitRequest>(framework::SnapshotEmitRequest(req));
  p->rebuildAdopts = [copy](const std::string& path) {
    return framework::OwnershipRebuildAdopts(*copy, path);
  };
  p->runtimeRoot = pathx::Clean(runtime_root);
  p->lifecycleRoot = pathx::Clean(lifecycle_root);
  p->lineEndings = framework::ReadLifecycleLineEndingHashes(p->lifecycleRoot);

  if (native) {
    bool parse_error = false;
    auto prior = framework::ReadNativeHashesFile(p->lifecycleRoot, &parse_error);
    if (!prior.ok()) {
      if (parse_error)
        return Errorf("claude-code emitter: parse native ownership hashes: {}", prior.error());
      return Errorf("claude-code emitter: read native ownership hashes: {}", prior.error());
    }
    p->priorHashes = *prior;
    // These are the hashes other kits recorded for shared paths; sharedOwners receives the kit
    // names that the deferral notice of a native write prints.
    auto shared = framework::LoadLifecycleNativeSkillHashes(
        pathx::Dir(p->lifecycleRoot), p->lifecycleRoot, false, &p->sharedOwners);
    if (!shared.ok())
      return Errorf("claude-code emitter: shared native ownership hashes: {}", shared.error());
    p->sharedHashes = std::move(shared).value();
    // Recognizes a project install that was checked out without its ownership records: the
    // .zolvane folder is missing but the kit's statusline script is there. For a kit named demo
    // that is a regular file zv-demo-statusline.cjs in the runtime root. Global installs and
    // authorized force skip this.
    if (!req.Global && !p->forceAuthorized) {
      bool absent = false;
      auto info = fsutil::Lstat(pathx::Join({p->lifecycleRoot, ".zolvane"}));
      if (!info.ok()) {
        // Only a plain "not found" may count as absent. Another failure says nothing about the
        // records, and taking it for absence could switch on adoption beside records that exist.
        if (!fsutil::IsNotExist(info.error()))
          return Errorf("claude-code emitter: inspect lifecycle ownership state: {}", info.error());
        absent = true;
      }
      if (absent && !p->kitName.empty()) {
        auto sl =
            fsutil::Stat(pathx::Join({p->runtimeRoot, "zv-" + p->kitName + "-statusline.cjs"}));
        p->cloneAdoption = sl.ok() && sl->IsRegular();
      }
    }
    // Covers the files below .zolvane/, which the native index lookup does not serve. A manifest
    // that is missing, unreadable or of another kit leaves the map empty, and such files then have
    // no prior hash.
    auto m = framework::ReadInstallManifest(p->lifecycleRoot);
    if (m.ok() && m->has_value() && (*m)->Kit == p->kitName) {
      for (const auto& e : (*m)->Files)
        if (framework::InstallManifestRelPathIsSafe(e.RelPath))
          p->priorManifestHashes[pathx::Clean(e.RelPath)] = e.SHA256;
    }
  } else {
    if (Error err = fsutil::MkdirAll(p->lifecycleRoot, 0750))
      return Errorf("claude-code emitter: anchor plugin lifecycle root: {}", err);
    auto data = fsutil::ReadFile(
        pathx::Join({p->lifecycleRoot, std::string(framework::kInstallManifestRelPath)}));
    // No manifest means a first build. One that does not decode or has a version other than 1 is
    // passed over too, so files already in the tree match no prior hash and are kept unless force
    // is authorized.
    if (!data.ok()) {
      if (!fsutil::IsNotExist(data.error()))
        return Errorf("claude-code emitter: read plugin ownership manifest: {}", data.error());
    } else if (auto m = framework::DecodeInstallManifest(*data); m.ok() && m->Version == 1) {
      for (const auto& e : m->Files) p->priorManifestHashes[pathx::Clean(e.RelPath)] = e.SHA256;
    }
  }
  return p;
}

// Two records with different keys are asked. With lifecycle root /p/zv,
// /p/zv/.zolvane/scripts/a.js is looked up in the install manifest as ".zolvane/scripts/a.js";
// other paths are looked up in the native index by their cleaned full path. An empty optional
// means that no record names the file, which callers treat differently from a hash that does not
// match.
std::optional<std::string> NativeWritePolicy::PriorHashFor(const std::string& path) const {
  auto rel = pathx::Rel(lifecycleRoot, pathx::Clean(path));
  if (rel.ok() && *rel != "." && rel->rfind("../", 0) != 0 && *rel != ".." && *rel != ".zolvane" &&
      rel->rfind(".zolvane/", 0) == 0) {
    auto it = priorManifestHashes.find(*rel);
    if (it == priorManifestHashes.end()) return std::nullopt;
    return it->second;
  }
  auto it = priorHashes.find(pathx::Clean(path));
  if (it == priorHashes.end()) return std::nullopt;
  return it->second;
}

// Adds the line-ending hashes loaded at the start, so that ownership comparisons go by the same
// records. The result's Tolerated flag marks a match that holds only up to line endings.
framework::RecordedHash NativeWritePolicy::OwnershipHashOf(
    std::string_view data, const framework::HashAccept& accept,
    const std::vector<std::optional<std::string_view>>& cands) const {
  return framework::OwnershipHash(data, accept, cands, lineEndings);
}

// Answers true only for a file that no ownership record explains but whose hash belongs to a
// shipped version of the hook runtime. The kit must own the runtime marker, and the install must
// not be a clone adoption.
bool NativeWritePolicy::IsEarlierShippedHookRuntime(const std::string& clean_path,
                                                    const std::string& rel,
                                                    const std::string& hash) const {
  if (!enabled || !runtimeMarkerOwned || cloneAdoption || !framework::IsShippedHookRuntimePath(rel))
    return false;
  auto shared = sharedHashes.find(clean_path);
  // With a prior hash, bytes equal to it or to a sibling's hash are ordinary ownership and not an
  // earlier release. Without one, a sibling's record for the path is enough to rule supersession
  // out, whatever its hash.
  if (auto it = priorHashes.find(clean_path); it != priorHashes.end()) {
    if (hash == it->second) return false;
    if (shared != sharedHashes.end() && shared->second.count(hash)) return false;
  } else if (shared != sharedHashes.end() && !shared->second.empty()) {
    return false;
  }
  return framework::EmbeddedShippedHookRuntimeVersion(rel, hash);
}

// Caches the absolute form of a root per slot. The returned reference points into *abs, so it
// holds until the next call with that slot.
const std::string& NativeWritePolicy::AbsRoot(const std::string& root, std::string* for_root,
                                              std::string* abs) const {
  // A relative root depends on the working folder, so it is made absolute
  // every time.
  if (!pathx::IsAbs(root)) {
    // The slot now holds the result for a relative root. Were the old key left in place, a later
    // call with the earlier absolute root would match it and get this value back.
    for_root->clear();
    *abs = AbsOr(root);
  } else if (*for_root != root || for_root->empty()) {
    *for_root = root;
    *abs = AbsOr(root);
  }
  return *abs;
}

// The lifecycle root is asked first, which matters when one root lies inside the other: the answer
// is part of the key in checkedDirs_ and the point where the link walk starts. An empty string
// means the path is below neither.
std::string NativeWritePolicy::RootOf(const std::string& abs) const {
  const std::string& lifecycle = AbsRoot(lifecycleRoot, &lifecycleFor_, &lifecycleAbs_);
  if (pathx::IsWithin(lifecycle, abs)) return lifecycle;
  const std::string& runtime = AbsRoot(runtimeRoot, &runtimeFor_, &runtimeAbs_);
  if (pathx::IsWithin(runtime, abs)) return runtime;
  return {};
}

// The key is a root and a folder below it. The folder counts as still checked only if lstat finds
// a real directory with the device and inode recorded earlier; a replaced folder has another
// identity and a link is no directory.
bool NativeWritePolicy::StillChecked(const std::pair<std::string, std::string>& key) const {
  auto it = checkedDirs_.find(key);
  if (it == checkedDirs_.end()) return false;
  struct stat st;
  return ::lstat(key.second.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         static_cast<uint64_t>(st.st_dev) == it->second.dev &&
         static_cast<uint64_t>(st.st_ino) == it->second.ino;
}

// Checks the folder that will hold the path, going from the cheapest answer to the full link walk.
// *known_dir is set when the records vouch for the folder. *missing lists folders still to be
// made, deepest first; it stays empty when the checks stopped short of such a list. Success
// therefore does not mean that the folder exists.
Status NativeWritePolicy::CheckDestination(const std::string& path, bool* known_dir,
                                           std::vector<std::string>* missing) {
  if (known_dir) *known_dir = false;
  if (missing) missing->clear();
  std::string abs = AbsOr(path);
  std::string root = RootOf(abs);
  // The root itself is refused as a destination, since the folder to check would then be the one
  // above the root.
  if (root.empty() || root == abs)
    return Errorf("{}: {} is not below {} or {}", ErrDestinationOutsideRoot(), Q(path),
                  Q(runtimeRoot), Q(lifecycleRoot));
  std::pair<std::string, std::string> key{root, pathx::Dir(abs)};
  const std::string& dir = key.second;
  // The folder MkdirParent has just checked or made for this destination
  // needs no second look right after it.
  const bool ready = parentReady_ == dir;
  // The mark is used up here whatever follows, so the shortcut serves one destination. The next
  // one in the same folder has to pass the identity check.
  parentReady_.clear();
  // A folder handed to a helper to make is made, and checked, there.
  if (behind_ && behindFolders_.count(dir)) {
    if (known_dir) *known_dir = true;
    return {};
  }
  // Inside a folder this emission made while writing behind, only what it
  // made since is there: a folder it has not made is missing, with no look
  // needed (a look would wait for the helpers making folders beside it); a
  // file it wrote there is no folder. One that appears all the same fails
  // its making, or is found by the full walk after it.
  if (behind_ && dir != root && !checkedDirs_.count(key) && !freshFolders_.count(dir) &&
      !pendingHashes.count(dir)) {
    const std::string parent = pathx::Dir(dir);
    if (freshFolders_.count(parent) || behindFolders_.count(parent)) {
      // One level is enough: the folder above was made by this emission or is with a lane, so
      // nothing higher is missing.
      if (missing) *missing = {dir};
      return {};
    }
  }
  if (ready && checkedDirs_.count(key)) {
    if (known_dir) *known_dir = true;
    return {};
  }
  // A folder walked before still is the one at this path when a look that
  // does not follow a final link finds the same file there: a link planted
  // at it or above it since then names another file, or a link.
  if (StillChecked(key)) {
    if (known_dir) *known_dir = true;
    return {};
  }
  // The folder was replaced or is gone, so its old identity must not vouch for it again if the
  // walk below fails.
  checkedDirs_.erase(key);
  struct stat st;
  const int look = ::lstat(dir.c_str(), &st) == 0 ? 0 : errno;
  // Folders not made yet below a checked one have nothing left to walk.
  if (look == ENOENT) {
    std::vector<std::string> chain;
    if (MissingBelowChecked(root, dir, missing ? &chain : nullptr)) {
      if (missing) *missing = std::move(chain);
      return {};
    }
  }
  // The folder and each one above it up to the root, as found before the
  // walk: if one changed during the walk, the next destination in or below
  // it walks again.
  std::vector<std::pair<std::string, DirIdentity>> found;
  if (look == 0 && S_ISDIR(st.st_mode)) {
    found.push_back({dir, DirIdentity{static_cast<uint64_t>(st.st_dev),
                                      static_cast<uint64_t>(st.st_ino)}});
    // For root /r and folder /r/a/b this collects /r/a/b, /r/a and /r. A break only shortens the
    // list; folders left out are walked again when they are next needed.
    for (std::string cur = dir; cur != root;) {
      std::string parent = pathx::Dir(cur);
      if (parent == cur || ::lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;
      found.push_back({parent, DirIdentity{static_cast<uint64_t>(st.st_dev),
                                           static_cast<uint64_t>(st.st_ino)}});
      cur = std::move(parent);
    }
  }
  // The leaf itself is judged by the writer, which refuses a link there.
  if (Error err = fsutil::ValidateNoLinkPath(root, dir, false))
    return Errorf("{}: {}: {}", ErrDestinationOutsideRoot(), Q(path), err);
  // The walk found no link and nothing but folders from the root down, so
  // every folder on the way is known as well as the last one.
  for (auto& [folder, id] : found) checkedDirs_[{root, folder}] = id;
  return {};
}

// Climbs from dir until a folder that is still checked, or is with a lane, holds the next missing
// one. With /r/a checked and /r/a/b/c wanted, it lists /r/a/b/c, then /r/a/b, and returns true. On
// false the list may be partly filled and must not be used.
bool NativeWritePolicy::MissingBelowChecked(const std::string& root, const std::string& dir,
                                            std::vector<std::string>* missing) const {
  if (missing) missing->clear();
  std::string cur = dir;
  while (cur != root) {
    std::string parent = pathx::Dir(cur);
    if (parent == cur) return false;
    if (missing) missing->push_back(cur);
    if (StillChecked({root, parent}) || (behind_ && behindFolders_.count(parent)))
      return true;
    struct stat st;
    // A folder that exists without having been checked may be a link, so the climb gives up here
    // and leaves the decision to the full walk.
    if (::lstat(parent.c_str(), &st) == 0 || errno != ENOENT) return false;
    cur = std::move(parent);
  }
  return false;
}

// Gives the root and the folders to make, deepest first. False covers a path outside the roots, a
// folder that already exists and a chain with no checked folder above it; callers then go the
// slower way.
bool NativeWritePolicy::MissingFoldersOf(const std::string& path,
                                         const std::vector<std::string>* known_missing,
                                         std::string* root,
                                         std::vector<std::string>* missing) const {
  std::string abs = AbsOr(path);
  *root = RootOf(abs);
  if (root->empty() || *root == abs) return false;
  const std::string dir = pathx::Dir(abs);
  // The first entry of a list is the folder directly above the destination, so comparing it shows
  // that the caller's list was made for this path.
  if (known_missing && !known_missing->empty() && known_missing->front() == dir) {
    *missing = *known_missing;
    return true;
  }
  // Without a look that found it missing, the folder is looked at first: an
  // existing one (a reinstall over the same skills) has nothing to make, in
  // line or behind.
  struct stat st;
  if (dir == *root || ::lstat(dir.c_str(), &st) == 0 || errno != ENOENT) return false;
  return MissingBelowChecked(*root, dir, missing);
}

// Makes the missing folders in line without a full link walk. After false the caller runs MkdirAll
// and checks again; folders made before the failure stay on disk, and those already recorded keep
// their identity in checkedDirs_.
bool NativeWritePolicy::MkdirBelowChecked(const std::string& path,
                                          const std::vector<std::string>* known_missing) {
  std::string root;
  std::vector<std::string> missing;
  if (!MissingFoldersOf(path, known_missing, &root, &missing)) return false;
  // From the checked folder down, one level at a time: mkdir never follows
  // a link in its last component, so one planted there fails with "exists"
  // and the full walk refuses it; each folder made is known by its identity
  // before the next is made inside it. The folder above the first one was
  // found checked by the look that found the missing ones, a moment ago.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (it != missing.rbegin() && !StillChecked({root, pathx::Dir(*it)})) return false;
    if (::mkdir(it->c_str(), 0750) != 0) return false;
    fsutil::NoteFreshDirectory(*it);
    struct stat st;
    if (::lstat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    checkedDirs_[{root, *it}] =
        DirIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }
  return true;
}

// Makes the destination's parent by the cheapest way open: it is known already, a lane makes it,
// it is made below a checked folder, or MkdirAll makes it followed by a new check. It then marks
// the parent as ready, so that the CheckDestination of the write that follows can skip its own
// look.
Status NativeWritePolicy::MkdirParent(const std::string& path) {
  if (enabled) {
    // Its own look is never skipped.
    parentReady_.clear();
    bool known = false;
    std::vector<std::string> missing;
    ZV_TRY_STATUS(CheckDestination(path, &known, &missing));
    if (!known && !PlanFoldersBehind(path, &missing) && !MkdirBelowChecked(path, &missing)) {
      const std::string dir = pathx::Dir(pathx::Clean(path));
      // While writing behind, the folders made here are known as made by
      // this emission (see CheckDestination).
      std::vector<std::string> fresh;
      if (behind_) {
        struct stat st;
        // The missing folders have to be collected before MkdirAll, because afterwards they cannot
        // be told from older ones. They enter freshFolders_ only once the new check has accepted
        // the result.
        for (std::string d = AbsOr(dir); ::lstat(d.c_str(), &st) != 0 && errno == ENOENT;) {
          fresh.push_back(d);
          std::string up = pathx::Dir(d);
          if (up == d) break;
          d = std::move(up);
        }
      }
      ZV_TRY_STATUS(fsutil::MkdirAll(dir, 0750));
      ZV_TRY_STATUS(CheckDestination(path));
      freshFolders_.insert(fresh.begin(), fresh.end());
    }
    parentReady_ = pathx::Dir(AbsOr(path));
    return {};
  }
  // A plugin destination is checked both before and after its folders are made, so a link or a
  // non-folder that turned up in between is still refused.
  ZV_ASSIGN_OR_RETURN(std::string rel, PluginRel(path));
  ZV_TRY_STATUS(fsutil::MkdirAll(pathx::Dir(pathx::Join({lifecycleRoot, rel})), 0750));
  return PluginRel(path).error();
}

namespace {

// The folder holding a path that is already clean: what pathx::Dir gives,
// without cleaning the path again.
std::string ParentOfClean(const std::string& clean) {
  // "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". A trailing slash would give a wrong
  // parent, hence the need for a cleaned path.
  const size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

}  // namespace

// Journals the state of a path before its first change. Later calls for the same path do nothing,
// so a rollback returns to what was there before the emission and not to an intermediate version.
Status NativeWritePolicy::Capture(const std::string& path) {
  if (!enabled) return {};
  std::string clean = pathx::Clean(path);
  if (captured.count(clean)) return {};
  auto info = fsutil::Lstat(clean);
  NativeMutation m{clean, false, {}, 0};
  if (!info.ok()) {
    if (!fsutil::IsNotExist(info.error())) return info.error();
  } else {
    // The journal can put back bytes and permission bits and nothing else, so a link, folder or
    // device could not be restored.
    if (!info->IsRegular())
      return Errorf("refusing to journal non-regular native path {}", Q(clean));
    ZV_ASSIGN_OR_RETURN(m.data, fsutil::ReadFile(clean));
    m.existed = true;
    m.mode = info->Perm() & 0777;
  }
  // The path is marked as captured after the read has succeeded. A failed capture thus leaves no
  // entry, and a later call tries again.
  captured.insert(clean);
  mutations.push_back(std::move(m));
  return {};
}

// Reports the permission bits found on disk, not those that were asked for. Without an after hook
// not even the look is taken.
Status NativeWritePolicy::ObservePostimage(const std::string& path, std::string_view data) {
  if (!observer.after) return {};
  ZV_ASSIGN_OR_RETURN(fsutil::FileInfo info, fsutil::Lstat(path));
  return observer.after(path, data, info.Perm() & 0777);
}

namespace {

void LookOf(const struct stat& st, uint64_t* dev, uint64_t* ino, uint64_t* size, int64_t* ms,
            int64_t* mns, int64_t* cs, int64_t* cns) {
  *dev = static_cast<uint64_t>(st.st_dev);
  *ino = static_cast<uint64_t>(st.st_ino);
  *size = static_cast<uint64_t>(st.st_size);
  *ms = st.st_mtim.tv_sec;
  *mns = st.st_mtim.tv_nsec;
  *cs = st.st_ctim.tv_sec;
  *cns = st.st_ctim.tv_nsec;
}

}  // namespace

// The remembered hash goes first, so a write that then fails cannot leave the old hash vouching
// for the path. A path the observer journals is entered in externallyJournaled, and Rollback
// leaves it alone.
Status NativeWritePolicy::BeforeObservedWrite(const std::string& clean) {
  written_.erase(clean);
  if (observer.before) {
    ZV_TRY_STATUS(observer.before(clean));
    externallyJournaled.insert(clean);
  }
  return {};
}

// The order is fixed: forget the old hash, tell the observer, replace the file atomically, look at
// it, then note the new hash and report the result. The observer thus hears of the path before its
// bytes change. A given hash must be that of data, because it is stored unverified.
Status NativeWritePolicy::WriteObserved(const std::string& path, std::string_view data,
                                        uint32_t mode, const std::string* hash) {
  std::string clean = pathx::Clean(path);
  // beforeWrite takes the place of before when both are set; it is also given the coming bytes and
  // mode.
  if (observer.beforeWrite) {
    written_.erase(clean);
    ZV_TRY_STATUS(observer.beforeWrite(clean, data, mode));
    externallyJournaled.insert(clean);
  } else {
    ZV_TRY_STATUS(BeforeObservedWrite(clean));
  }
  // Every caller refused a link at the path; one planted since is replaced.
  ZV_TRY_STATUS(fsutil::WriteFileAtomicNoFollow(clean, data, mode));
  if (!hash && !observer.after) return {};
  // One look at the file just written serves both the note of its hash
  // and the mode the transaction is told.
  struct stat st;
  const int look = ::lstat(clean.c_str(), &st) == 0 ? 0 : errno;
  // A failed look merely leaves the hash unrecorded here. It becomes an error further down, when
  // the after hook needs the mode.
  if (hash && look == 0) RememberLook(clean, data.size(), *hash, st);
  if (!observer.after) return {};
  if (look != 0) return fsutil::NewPathError("lstat", clean, fsutil::Errno(look));
  return observer.after(clean, data, st.st_mode & 0777);
}

// A file that cannot be looked at is silently left out, which costs a later reader one more
// hashing and claims nothing.
void NativeWritePolicy::RememberWrite(const std::string& clean, size_t size,
                                      const std::string& hash) {
  struct stat st;
  if (::lstat(clean.c_str(), &st) == 0) RememberLook(clean, size, hash, st);
}

void NativeWritePolicy::RememberLook(const std::string& clean, size_t size,
                                     const std::string& hash, const struct stat& st) {
  // A size other than the one written means that something else replaced or changed the file
  // already, so the hash is not tied to it.
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size) return;
  WrittenLook& w = written_[clean];
  w.hash = hash;
  LookOf(st, &w.dev, &w.ino, &w.size, &w.mtime_s, &w.mtime_ns, &w.ctime_s, &w.ctime_ns);
}

// Gives the hash without reading the file when identity, size and times agree with the look taken
// after the write; null tells the caller to hash it. The pointer leads into written_ and ends with
// the path's next write.
const std::string* NativeWritePolicy::HashOfUnchangedWrite(const std::string& clean_path,
                                                           const fsutil::FileInfo& now) const {
  auto it = written_.find(clean_path);
  if (it == written_.end() || !now.IsRegular()) return nullptr;
  const WrittenLook& w = it->second;
  auto split = [](std::chrono::system_clock::time_point t, int64_t* s, int64_t* ns) {
    auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    *s = total / 1000000000;
    *ns = total % 1000000000;
    // Division rounds toward zero, but a file time counts its nanoseconds forward from the second
    // below. One nanosecond before the epoch first splits into 0 and -1, and becomes second -1
    // with 999999999 nanoseconds.
    if (*ns < 0) {
      *ns += 1000000000;
      --*s;
    }
  };
  WrittenLook look;
  look.dev = now.dev;
  look.ino = now.ino;
  look.size = static_cast<uint64_t>(now.size);
  split(now.mtime, &look.mtime_s, &look.mtime_ns);
  split(now.ctime, &look.ctime_s, &look.ctime_ns);
  return look.SameFile(w) ? &w.hash : nullptr;
}

// Starts from the hashes adopted in the preflight, which win over a remembered write of the same
// path. A file that changed or vanished since its write is simply missing from the result.
std::map<std::string, std::string> NativeWritePolicy::IndexHashes() const {
  std::map<std::string, std::string> out = adoptableHashes;
  // Each file written is looked at again: its hash is only claimed while it
  // is still the file written.
  for (const auto& [path, w] : written_) {
    if (out.count(path)) continue;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    WrittenLook now;
    LookOf(st, &now.dev, &now.ino, &now.size, &now.mtime_s, &now.mtime_ns, &now.ctime_s,
           &now.ctime_ns);
    if (now.SameFile(w)) out.emplace(path, w.hash);
  }
  return out;
}

// Unlike IndexHashes this does not look at the disk. Each digest travels with the look taken at
// its write, so the receiver can compare before relying on it.
framework::WrittenFiles NativeWritePolicy::KnownDigests() const {
  auto at = [](int64_t s, int64_t ns) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(s) + std::chrono::nanoseconds(ns)));
  };
  framework::WrittenFiles out;
  for (const auto& [path, w] : written_) {
    framework::WrittenFile d;
    d.SHA256 = w.hash;
    if (auto note = lineEndingNotes.find(w.hash); note != lineEndingNotes.end())
      d.Note.insert(*note);
    // Only regular files are remembered (RememberLook).
    d.Look.mode = S_IFREG;
    d.Look.size = static_cast<int64_t>(w.size);
    d.Look.mtime = at(w.mtime_s, w.mtime_ns);
    d.Look.ctime = at(w.ctime_s, w.ctime_ns);
    d.Look.dev = w.dev;
    d.Look.ino = w.ino;
    out.emplace(path, std::move(d));
  }
  return out;
}

// Leaves bytes and permissions as they are: the observer gets to journal the path and is then told
// the existing content with the mode found on disk.
Status NativeWritePolicy::RepairObservedMode(const std::string& path, std::string_view existing) {
  std::string clean = pathx::Clean(path);
  if (observer.before) {
    ZV_TRY_STATUS(observer.before(clean));
    externallyJournaled.insert(clean);
  }
  return ObservePostimage(clean, existing);
}

// Finishes a file whose content is already accepted. One that matches only up to line endings is
// rewritten with the planned bytes, otherwise nothing is written. The result tells whether bytes
// went to disk.
Result<bool> NativeWritePolicy::Settle(const std::string& path, std::string_view existing,
                                       uint32_t mode, std::string_view data,
                                       bool line_endings_only) {
  if (line_endings_only) {
    ZV_TRY_STATUS(WriteObserved(path, data, mode));
    return true;
  }
  ZV_TRY_STATUS(RepairObservedMode(path, existing));
  return false;
}

// Gives a second chance to an agent file whose hash no longer matches its record. For paths listed
// in driftOwned, OwnedUnderFields is asked, with the recorded model and reasoning effort, whether
// the bytes still belong to the prior hash. A checkout with CRLF line endings is evened out first.
bool NativeWritePolicy::OwnedUnderModelDrift(const std::string& clean, std::string_view existing,
                                             const std::string& prior) const {
  if (!agentModels) return false;
  auto it = agentModels->driftOwned.find(clean);
  if (it == agentModels->driftOwned.end()) return false;
  std::string bytes = framework::LFIfCRLFCheckout(existing, prior);
  return agentmodel::OwnedUnderFields("claude-code", bytes, it->second.Model,
                                      it->second.ReasoningEffort, prior);
}

// Applies to files below the runtime root but outside the lifecycle root, and only once a
// declaration is set. It runs before the destination is looked at, so an undeclared path fails
// before anything is journaled.
Status NativeWritePolicy::RefuseUndeclared(const std::string& clean) const {
  if (!declared || !Inside(runtimeRoot, clean) || Inside(lifecycleRoot, clean)) return {};
  if (declared->Declares(clean)) return {};
  return Errorf("claude-code emitter: {} is not among the files this install declared",
                Q(clean));
}

// A hash passed in must be that of data; the native path records it as the file's ownership hash
// without checking it. The plugin path computes its own.
Result<PolicyWrite> NativeWritePolicy::Write(const std::string& path, const std::string& rel,
                                             std::string_view data, uint32_t mode,
                                             const std::string* hash) {
  // Only a native install records its line-ending notes; a plugin tree
  // keeps none, so its writes need not hash their bytes for them.
  if (!enabled) return WritePlugin(path, rel, data, mode);
  framework::Note(&lineEndingNotes, data, framework::SHA256Hex);
  return WriteNative(path, rel, data, mode, hash);
}

// K is the cleaned path, N the planned hash, P the recorded one, S the hashes of siblings, C the
// hash of the bytes on disk, and L tells that C matched only up to line endings. An absent file is
// written at once. For an existing one the numbered cases are tried in order and the first match
// decides, so moving a case changes who owns the file.
Result<PolicyWrite> NativeWritePolicy::WriteNative(const std::string& path, const std::string& rel,
                                                   std::string_view data, uint32_t mode,
                                                   const std::string* hash) {
  const std::string K = pathx::Clean(path);
  ZV_TRY_STATUS(RefuseUndeclared(K));
  ZV_TRY_STATUS(CheckDestination(path));
  const std::string N = hash ? *hash : framework::HashBytes(data);
  // A file written behind is taken back before the same path is looked at
  // again. A new file in a folder being made behind goes the same way.
  size_t lane = 0;
  bool write_behind = false;
  if (behind_) {
    // The lanes may not have written the earlier version yet, and a look now could take the path
    // for absent. Draining settles that write and also empties behindFolders_, so this write goes
    // in line.
    if (behindPaths_.count(K)) {
      ZV_TRY_STATUS(DrainWriteBehind());
    } else {
      auto it = behindFolders_.find(ParentOfClean(pathx::IsAbs(K) ? K : AbsOr(K)));
      if (it != behindFolders_.end()) {
        lane = it->second;
        write_behind = true;
      }
    }
  }
  // Below a folder being made behind, nothing is on the disk to look at.
  Result<fsutil::FileInfo> info = write_behind ? Result<fsutil::FileInfo>(fsutil::FileInfo{})
                                               : fsutil::Lstat(path);
  if (write_behind || !info.ok()) {
    if (!write_behind && !fsutil::IsNotExist(info.error())) return info.error();
    // Absent just now: the pre-image the journal keeps is "no file".
    if (captured.insert(K).second) mutations.push_back(NativeMutation{K, false, {}, 0});
    if (write_behind) {
      // The observer is told here, on the calling thread, before the lane gets the job, so the
      // path is journaled ahead of its write.
      ZV_TRY_STATUS(BeforeObservedWrite(K));
      WriteBehind::Job job;
      job.path = K;
      job.data = std::string(data);
      job.mode = mode;
      job.hash = N;
      behindPaths_.insert(K);
      behind_->Submit(lane, std::move(job));
      // The hash counts as pending from the moment of handing over. If the lane fails, the error
      // comes from a later poll or drain and not from this call.
      pendingHashes[K] = N;
      writtenPaths.push_back(path);
      return PolicyWrite{true, true, ""};
    }
    ZV_TRY_STATUS(WriteObserved(path, data, mode, &N));
    pendingHashes[K] = N;
    writtenPaths.push_back(path);
    return PolicyWrite{true, true, ""};
  }
  if (fsutil::IsLink(path, info->mode) || info->IsSymlink())
    return Errorf("refusing native write through symlink {}", Q(path));
  if (info->IsDir()) return Errorf("refusing native write over directory {}", Q(path));
  ZV_ASSIGN_OR_RETURN(std::string existing, fsutil::ReadFile(path));

  std::optional<std::string> P = PriorHashFor(path);
  // In these three lookups an empty string means that the map has no entry. Testing with count
  // first keeps operator[] from adding an empty hash, which FinalizeAdoptions would take for an
  // adopted file.
  std::string pending = pendingHashes.count(K) ? pendingHashes[K] : std::string();
  std::string adoptable = adoptableHashes.count(K) ? adoptableHashes[K] : std::string();
  std::string supersedable =
      supersedableHookRuntime.count(K) ? supersedableHookRuntime[K] : std::string();
  static const std::set<std::string> kEmpty;
  auto sit = sharedHashes.find(K);
  const std::set<std::string>& S = sit == sharedHashes.end() ? kEmpty : sit->second;
  // Bytes equal to the planned ones hash to N, which is accepted: an
  // unchanged refresh, which meets only such files, hashes none of them again.
  const framework::RecordedHash rh =
      existing == data
          ? framework::RecordedHash{N, false}
          : OwnershipHashOf(existing,
                            framework::AcceptHashes(
                                {P.value_or(""), N, pending, adoptable, supersedable}, {&S}),
                            {std::optional<std::string_view>(data)});
  const std::string& C = rh.Hash;
  const bool L = rh.Tolerated;
  const bool owned = P && (C == *P || OwnedUnderModelDrift(K, existing, *P));
  auto accept = [&](bool wrote) {
    writtenPaths.push_back(path);
    return PolicyWrite{wrote, true, ""};
  };
  auto settle = [&]() -> Result<bool> {
    ZV_TRY_STATUS(Capture(path));
    return Settle(path, existing, mode, data, L);
  };

  // The same path can come up twice in one emission with the same content. It is accepted again,
  // and rewritten only if the disk copy differs in line endings.
  if (!pending.empty() && C == pending && C == N) {  // 1: this emission wrote it already
    ZV_ASSIGN_OR_RETURN(bool wrote, settle());
    return accept(wrote);
  }
  if (S.count(C) && C == N) {  // 2: a sibling's file with the kit's bytes
    ZV_ASSIGN_OR_RETURN(bool wrote, settle());
    return accept(wrote);
  }
  // FinalizeAdoptions has put this file into the ownership index already, so matching bytes need
  // no journal entry. A copy with other line endings is journaled and rewritten.
  if (!adoptable.empty() && C == adoptable && C == N) {  // 3: adopted in the preflight
    if (L) {
      ZV_TRY_STATUS(Capture(path));
      ZV_TRY_STATUS(WriteObserved(path, data, mode, &N));
      pendingHashes[K] = N;
    }
    return accept(L);
  }
  // Takes over a runtime marker named for adoption, provided its content is the planned one. The
  // flag records that this happened.
  if (!runtimeMarkerAdoption.empty() && K == runtimeMarkerAdoption && C == N) {  // 4
    ZV_ASSIGN_OR_RETURN(bool wrote, settle());
    pendingHashes[K] = N;
    runtimeMarkerAdopted = true;
    return accept(wrote);
  }
  if (!P && !statuslineAdoption.empty() && K == statuslineAdoption && C == N) {  // 5
    ZV_ASSIGN_OR_RETURN(bool wrote, settle());
    pendingHashes[K] = N;
    return accept(wrote);
  }
  // With no record of the path, only content equal to the planned one is taken over, either
  // because a rebuild of the records allows it or because the install is an adopted clone. A file
  // that differs falls through to the later cases.
  if (!P && (rebuildAdopts(K) || (cloneAdoption && runtimeMarkerOwned)) && C == N) {  // 6
    ZV_ASSIGN_OR_RETURN(bool wrote, settle());
    pendingHashes[K] = N;
    return accept(wrote);
  }
  // Say the record holds hash A, the disk holds B and the kit now brings B too. The user's edit
  // and the update agree, so the file returns to the kit without a conflict.
  if (P && !owned && C == N) {  // 7: the user made it the new content already
    ZV_ASSIGN_OR_RETURN(bool wrote, settle());
    pendingHashes[K] = N;
    return accept(wrote);
  }
  if (owned || forceAuthorized) {  // 8
    // A file the user changed (or made) that only --force lets this write
    // replace: the report names it, and the forced run's snapshot holds it.
    if (!owned) forcedOverwrites.push_back(path);
    // The disk holds these bytes under this mode already (an unchanged
    // refresh): rewriting would leave the same file, so there is nothing to
    // journal, undo or write. Its look still vouches for its hash.
    if (existing == data && info->Perm() == (mode & 07777)) {
      RememberWrite(K, data.size(), N);
      pendingHashes[K] = N;
      return accept(true);
    }
    ZV_TRY_STATUS(Capture(path));
    ZV_TRY_STATUS(WriteObserved(path, data, mode, &N));
    pendingHashes[K] = N;
    return accept(true);
  }
  // The hash noted in the preflight must still be the one on disk. A file edited since then fails
  // this test and goes on to the cases that defer, refuse or preserve.
  if (!supersedable.empty() && supersedable == C && IsEarlierShippedHookRuntime(K, rel, C)) {  // 9
    ZV_TRY_STATUS(Capture(path));
    ZV_TRY_STATUS(WriteObserved(path, data, mode, &N));
    pendingHashes[K] = N;
    supersededHookRuntime.push_back(rel);
    return accept(true);
  }
  // From here on nothing gives the kit a right to replace the file; what remains is how to leave
  // it alone.
  const std::string kind = P ? "modified owned" : "untracked";
  // Content equal to the planned one was accepted in case 2, so the sibling's version differs
  // here. A protected path is not deferred, because the hook runtime cannot do with another
  // version of it.
  if (S.count(C) && !protectedPaths.count(K)) {  // 10: another kit's file
    std::string owners;
    if (auto o = sharedOwners.find(K); o != sharedOwners.end()) {
      for (const std::string& name : o->second) owners += (owners.empty() ? "" : ", ") + Q(name);
    }
    notices.push_back(fmt::format(
        "claude-code emitter: deferring to sibling-owned native file {}{}; it updates when the "
        "owning kit refreshes",
        Q(rel), owners.empty() ? "" : " (kit " + owners + "); this kit's own version of it is "
                                                        "not installed"));
    return PolicyWrite{false, false, ""};
  }
  // Keeping a protected file would leave the kit's hook runtime mixed with foreign content, so the
  // write ends in an error instead of a notice.
  if (auto it = protectedPaths.find(K); it != protectedPaths.end()) {  // 11
    framework::HookRuntimeCollisionError e;
    e.Target = std::string(kTarget);
    e.Kit = kitName;
    e.Kind = kind;
    e.RelPath = it->second;
    e.Global = global;
    e.RefreshAdoption = refreshAdoption || (cloneAdoption && runtimeMarkerOwned);
    return framework::NewHookRuntimeCollisionError(std::move(e));
  }
  preservedPaths.push_back(path);  // 12: the user's file
  // The general notice about differing committed files is given once per policy, however many
  // files differ; each kept file still gets its own notice through the return value.
  if (!P && cloneAdoption && runtimeMarkerOwned && !cloneDivergenceNoticed) {
    cloneDivergenceNoticed = true;
    notices.push_back(fmt::format(
        "claude-code emitter: adopted the committed install, but some committed files differ "
        "from this kit version and stay untracked; run `{}` to create a recovery snapshot and "
        "replace them",
        framework::OwnershipRecoveryCommand(kTarget, kitName, global, {})));
  }
  return PolicyWrite{
      false, false, fmt::format("claude-code emitter: preserving {} native file {}", kind, Q(rel))};
}

// Turns a destination into a path relative to the plugin root, in two steps: the path itself must
// not lead out of the root, then the existing parts on disk are checked. With root /t/zv-a,
// /t/zv-a/../x gives "../x" and is refused.
Result<std::string> NativeWritePolicy::PluginRel(const std::string& path) const {
  ZV_ASSIGN_OR_RETURN(std::string abs, framework::AbsPath(path));
  ZV_ASSIGN_OR_RETURN(std::string root, framework::AbsPath(lifecycleRoot));
  auto rel = pathx::Rel(root, abs);
  if (!rel.ok() || *rel == "." || *rel == ".." || rel->rfind("../", 0) == 0 || pathx::IsAbs(*rel))
    return Errorf("plugin destination {} escapes lifecycle root {}", Q(abs), Q(root));
  // Each existing prefix inside the plugin root: no link, folders short of
  // the leaf, a regular file at the leaf.
  std::vector<std::string> parts = pathx::Elements(*rel);
  std::string cur = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    cur = pathx::Join({cur, parts[i]});
    auto info = fsutil::Lstat(cur);
    if (!info.ok()) {
      // Below a part that does not exist there can be nothing to inspect, so a new file in new
      // folders passes here.
      if (fsutil::IsNotExist(info.error())) break;
      return info.error();
    }
    if (fsutil::IsLink(cur, info->mode) || info->IsSymlink())
      return Errorf("refusing plugin write through symlink {}", Q(cur));
    if (i + 1 < parts.size() && !info->IsDir())
      return Errorf("plugin destination ancestor is not a directory {}", Q(cur));
    if (i + 1 == parts.size() && !info->IsRegular())
      return Errorf("plugin destination is not a regular file {}", Q(cur));
  }
  return *rel;
}

// An absent file is written. An existing one is replaced if its bytes match the hash in the
// previous install manifest or force is authorized; otherwise it is kept, with a notice.
Result<PolicyWrite> NativeWritePolicy::WritePlugin(const std::string& path, const std::string&,
                                                   std::string_view data, uint32_t mode) {
  ZV_ASSIGN_OR_RETURN(std::string rel, PluginRel(path));
  std::string full = pathx::Join({lifecycleRoot, rel});
  auto existing = fsutil::ReadFile(full);
  if (!existing.ok() && !fsutil::IsNotExist(existing.error())) return existing.error();
  if (existing.ok()) {
    auto it = priorManifestHashes.find(rel);
    std::string prior = it == priorManifestHashes.end() ? std::string() : it->second;
    auto rh = OwnershipHashOf(*existing, framework::AcceptHashes({prior}, {}),
                              {std::optional<std::string_view>(data)});
    // A file the manifest does not name has an empty prior hash, which must not count as ownership
    // even if some comparison came out empty as well.
    bool owned = !prior.empty() &&
                 (rh.Hash == prior || OwnedUnderModelDrift(pathx::Clean(path), *existing, prior));
    if (!owned && !forceAuthorized) {
      preservedPaths.push_back(path);
      return PolicyWrite{false, false,
                         fmt::format("claude-code emitter: preserving {} plugin file {}",
                                     prior.empty() ? "untracked" : "modified owned", Q(rel))};
    }
  }
  ZV_TRY_STATUS(fsutil::MkdirAll(pathx::Dir(full), 0750));
  // The folders were made after the first check, so the path is checked once more right before the
  // write.
  ZV_TRY_STATUS(PluginRel(path).error());
  ZV_TRY_STATUS(fsutil::WriteFileAtomic(full, data, mode));
  std::string hash = framework::HashBytes(data);
  // The manifest's content digest takes this hash while the file is
  // untouched since, instead of reading the file back.
  RememberWrite(pathx::Clean(full), data.size(), hash);
  pendingHashes[pathx::Clean(path)] = std::move(hash);
  writtenPaths.push_back(path);
  return PolicyWrite{true, true, ""};
}

// Replaces the file without asking any ownership hash and adds no pending hash, so the caller has
// to bring the complete content meant for the disk, the user's part included. Native writes are
// still declared, checked and journaled like others.
Status NativeWritePolicy::WriteStructured(const std::string& path, std::string_view data,
                                          uint32_t mode) {
  if (!enabled) {
    ZV_ASSIGN_OR_RETURN(std::string rel, PluginRel(path));
    ZV_TRY_STATUS(fsutil::WriteFileAtomic(pathx::Join({lifecycleRoot, rel}), data, mode));
    writtenPaths.push_back(path);
    return {};
  }
  ZV_TRY_STATUS(RefuseUndeclared(pathx::Clean(path)));
  ZV_TRY_STATUS(CheckDestination(path));
  // Capture refuses a link or anything but a regular file at the path.
  ZV_TRY_STATUS(Capture(path));
  ZV_TRY_STATUS(WriteObserved(path, data, mode));
  writtenPaths.push_back(path);
  return {};
}

// For a path outside both roots the boundary is its own folder, so the pruning stops at once and
// removes nothing there.
std::string NativeWritePolicy::RollbackBoundary(const std::string& path) const {
  if (Inside(lifecycleRoot, path)) return lifecycleRoot;
  if (Inside(runtimeRoot, path)) return runtimeRoot;
  return pathx::Dir(path);
}

// rmdir fails on a folder that still has entries, which ends the climb and keeps the user's files.
// With boundary /r, an empty /r/a/b goes first, then /r/a if that is empty as well; /r stays.
void NativeWritePolicy::PruneEmptyParents(const std::string& dir, const std::string& boundary) {
  std::string d = pathx::Clean(dir), b = pathx::Clean(boundary);
  while (d != b && d != "." && d != "/") {
    if (::rmdir(d.c_str()) != 0) return;
    d = pathx::Dir(d);
  }
}

// Undoes the journaled changes from the last to the first. It keeps going after a failure, so as
// much as possible is restored, and returns the first error. Nothing happens for a committed
// emission or a plugin tree.
Status NativeWritePolicy::Rollback() {
  // Nothing is written behind the undo; what was, is undone with the rest.
  (void)FinishWriteBehind();
  // Undoing may remove the folder that was marked as ready.
  parentReady_.clear();
  if (committed || !enabled) return {};
  Error first;
  for (auto it = mutations.rbegin(); it != mutations.rend(); ++it) {
    // The observer took over these paths before their write, so its own journal is the one that
    // restores them.
    if (externallyJournaled.count(it->path)) continue;
    if (it->existed) {
      Error err = fsutil::MkdirAll(pathx::Dir(it->path), 0750);
      if (!err) err = fsutil::WriteFileAtomic(it->path, it->data, it->mode);
      if (err && !first) first = err;
      continue;
    }
    // An entry is journaled before its write, so the file may never have come into being; its
    // absence is the wanted state and no error.
    if (::unlink(it->path.c_str()) != 0 && errno != ENOENT) {
      if (!first) first = fsutil::NewPathError("remove", it->path, fsutil::Errno(errno));
      continue;
    }
    PruneEmptyParents(pathx::Dir(it->path), RollbackBoundary(it->path));
  }
  return first;
}

Status NativeWritePolicy::Close() { return {}; }

// --- Writing behind -----------------------------------------------------------

void NativeWritePolicy::StartWriteBehind(size_t lanes) {
  // A second start keeps the running lanes. In a plugin tree or with zero lanes writes stay in
  // line, which also keeps the lane choice from dividing by zero.
  if (behind_ || !enabled || lanes == 0) return;
  behind_ = WriteBehind::Start(lanes);
}

// Hands a chain of missing folders to one lane, the topmost first, since each is made inside the
// one before. False leaves the making to the caller. The lane is noted per folder, and WriteNative
// sends new files in these folders to the same lane.
bool NativeWritePolicy::PlanFoldersBehind(const std::string& path,
                                          const std::vector<std::string>* known_missing) {
  std::string root;
  std::vector<std::string> missing;
  if (!behind_ || !MissingFoldersOf(path, known_missing, &root, &missing) || missing.empty())
    return false;
  WriteBehind::Job job;
  job.cause = path;
  job.root = root;
  job.folders.assign(missing.rbegin(), missing.rend());
  const std::string above = pathx::Dir(job.folders.front());
  size_t lane;
  // The folder above may itself not be made yet, so its lane has to be used again. Otherwise the
  // lanes take turns: with three lanes, counter values 4, 5 and 6 give lanes 1, 2 and 0.
  if (auto it = behindFolders_.find(above); it != behindFolders_.end()) {
    lane = it->second;
  } else {
    // The folder above was found checked by the look that found the
    // missing ones; the lane finds it again before it makes the first.
    auto c = checkedDirs_.find({root, above});
    if (c == checkedDirs_.end()) return false;
    job.hasParent = true;
    job.parentDev = c->second.dev;
    job.parentIno = c->second.ino;
    lane = behindNext_++ % behind_->Lanes();
  }
  for (const std::string& m : missing) behindFolders_[m] = lane;
  behind_->Submit(lane, std::move(job));
  return true;
}

// Enters finished jobs into the policy's records on the calling thread. With wait it uses the
// queue's blocking mode, otherwise it does not wait.
void NativeWritePolicy::TakeBehind(bool wait) {
  if (!behind_) return;
  const WriteBehind::Wait how = wait ? WriteBehind::Wait::kFront : WriteBehind::Wait::kNo;
  for (WriteBehind::Done& d : behind_->Take(how)) {
    const WriteBehind::Job& j = d.job;
    if (j.folders.empty()) behindPaths_.erase(j.path);
    // Folders made before a job failed are on disk all the same, so they are recorded before the
    // error is looked at.
    for (const WriteBehind::Made& m : d.made) {
      checkedDirs_[{j.root, m.folder}] = DirIdentity{m.dev, m.ino};
      freshFolders_.insert(m.folder);
    }
    if (d.err) {
      // The first error is kept for the next poll or drain, and the remaining results are still
      // taken in. A failed job gets neither a remembered hash nor an after report.
      if (!behindErr_) behindErr_ = std::move(d.err);
      continue;
    }
    if (!j.folders.empty()) continue;
    if (d.looked) RememberLook(j.path, j.data.size(), j.hash, d.st);
    if (!observer.after) continue;
    Error e = d.looked ? observer.after(j.path, j.data, d.st.st_mode & 0777)
                       : fsutil::NewPathError("lstat", j.path, fsutil::Errno(d.lookErrno));
    if (e && !behindErr_) behindErr_ = std::move(e);
  }
}

Status NativeWritePolicy::PollWriteBehind() {
  if (!behind_) return {};
  TakeBehind(false);
  // The stored error is handed over once and cleared, so a caller that drops it will not see it
  // again.
  return std::exchange(behindErr_, Error());
}

Status NativeWritePolicy::DrainWriteBehind() {
  // Taken back one by one as they finish, not all at the end: the records
  // of the first (the transaction's registrations above all) are made
  // while the lanes still write the rest.
  while (behind_ && !behind_->Empty()) TakeBehind(true);
  // Every folder handed over is made (or failed) and taken back by now.
  behindFolders_.clear();
  // Also returns an error that an earlier take had stored, even when nothing was left to wait for.
  return std::exchange(behindErr_, Error());
}

// Waits for the outstanding jobs before letting the lanes go. The fresh folder list is dropped as
// well, since its shortcut in CheckDestination applies only while writing behind.
Status NativeWritePolicy::FinishWriteBehind() {
  if (!behind_) return {};
  Error err = DrainWriteBehind();
  behind_.reset();
  freshFolders_.clear();
  return err;
}

// --- Hook runtime adoption and supersession --------------------------------

Result<PreservationDecision> NativeWritePolicy::NativePreservationKind(const std::string& path,
                                                                       const std::string& rel,
                                                                       std::string_view data) {
  // Foretells, without writing, whether WriteNative would have to keep the file, using the same
  // hashes. An empty decision means that nothing stands in the way. As a side effect it adds or
  // removes the path's entry in adoptableHashes, which FinalizeAdoptions and case 3 of the write
  // rely on.
  if (!enabled || forceAuthorized) return PreservationDecision{};
  auto info = fsutil::Lstat(path);
  if (!info.ok()) {
    if (fsutil::IsNotExist(info.error())) return PreservationDecision{};
    return info.error();
  }
  if (fsutil::IsLink(path, info->mode) || info->IsSymlink())
    return Errorf("refusing native write through symlink {}", Q(path));
  if (info->IsDir()) return Errorf("refusing native write over directory {}", Q(path));
  ZV_ASSIGN_OR_RETURN(std::string existing, fsutil::ReadFile(path));
  const std::string K = pathx::Clean(path);
  const std::string N = framework::HashBytes(data);
  auto pit = priorHashes.find(K);
  std::optional<std::string> P;
  if (pit != priorHashes.end()) P = pit->second;
  static const std::set<std::string> kEmpty;
  auto sit = sharedHashes.find(K);
  const std::set<std::string>& S = sit == sharedHashes.end() ? kEmpty : sit->second;
  std::string supersedable =
      supersedableHookRuntime.count(K) ? supersedableHookRuntime[K] : std::string();
  const std::string C =
      OwnershipHashOf(existing, framework::AcceptHashes({P.value_or(""), N, supersedable}, {&S}),
                      {})
          .Hash;

  // The file is already owned or is identical to a sibling's, so there is nothing to adopt, and an
  // entry from an earlier call is dropped.
  if ((P && C == *P) || (S.count(C) && C == N)) {  // 1, 2
    adoptableHashes.erase(K);
    return PreservationDecision{};
  }
  if (P && C == N) {  // 3
    adoptableHashes[K] = N;
    return PreservationDecision{};
  }
  // Without a record of the path, identical content is adopted only on a refresh or in a cloned
  // install, and then only if the runtime marker is owned or the rebuild of records allows this
  // path.
  if (!P && (refreshAdoption || cloneAdoption) && (runtimeMarkerOwned || rebuildAdopts(K)) &&
      C == N) {  // 4
    adoptableHashes[K] = N;
    return PreservationDecision{};
  }
  adoptableHashes.erase(K);
  if (!supersedable.empty() && supersedable == C && IsEarlierShippedHookRuntime(K, rel, C))  // 5
    return PreservationDecision{};
  return PreservationDecision{P ? "modified owned" : "untracked", true};  // 6
}

// Notes which hook runtime files hold an earlier shipped version, keyed by path with the hash
// found. Case 9 of the write needs such an entry, so without a snapshot function no file is
// planned for replacement.
Status NativeWritePolicy::PlanSupersededHookRuntime(
    const framework::HookRuntimeSnapshotFunc& snapshot, const std::string& runtime_root,
    const framework::EmitRequest& req) {
  if (!snapshot || !enabled || forceAuthorized || !runtimeMarkerOwned || !req.HookPlan) return {};
  for (const hookrefs::File& f : req.HookPlan->Files) {
    if (!framework::IsShippedHookRuntimePath(f.Path)) continue;
    const std::string K = pathx::Join({runtime_root, f.Path});
    auto info = fsutil::Lstat(K);
    if (!info.ok()) {
      if (fsutil::IsNotExist(info.error())) continue;
      return Errorf("claude-code emitter: inspect hook runtime file {}: {}", Q(f.Path),
                    info.error());
    }
    if (!info->IsRegular()) continue;
    auto existing = fsutil::ReadFile(K);
    if (!existing.ok())
      return Errorf("claude-code emitter: read hook runtime file {}: {}", Q(f.Path),
                    existing.error());
    // The planned hash must be that of the filtered bytes, as those are what would be compared at
    // the write. The filter's warnings are discarded, because this step only compares.
    const std::string N = framework::HashBytes(ScrubEmitContent(f.Data, f.Path, &io::Discard()));
    auto pit = priorHashes.find(K);
    std::string P = pit == priorHashes.end() ? std::string() : pit->second;
    const std::string kit_path = f.Path;
    // Limits the accepted hashes to the planned one, the recorded one and those of shipped
    // versions, so content the user wrote cannot pass for an earlier release.
    framework::HashAccept accept = [&](const std::string& h) {
      return !h.empty() && (h == N || (!P.empty() && h == P) ||
                            framework::EmbeddedShippedHookRuntimeVersion(kit_path, h));
    };
    const std::string C = framework::OwnershipHash(*existing, accept, {}).Hash;
    if (C != N && IsEarlierShippedHookRuntime(K, f.Path, C)) supersedableHookRuntime[K] = C;
  }
  // The snapshot function is kept only when there is something to back up;
  // SnapshotSupersededHookRuntime does nothing while it is unset.
  if (!supersedableHookRuntime.empty()) snapshotHookRuntime = snapshot;
  return {};
}

Status NativeWritePolicy::CaptureIndexFiles() {
  for (std::string_view rel : {framework::kNativePathsRelPath, framework::kNativeHashesRelPath}) {
    std::string p = pathx::Join({lifecycleRoot, std::string(rel)});
    auto info = fsutil::Lstat(p);
    // Capture would fail on anything but a regular file, so such an index path is passed over. A
    // missing index is still captured, as "no file", and a rollback then removes the one written
    // since.
    if (info.ok() && !info->IsRegular()) continue;
    if (Error err = Capture(p))
      return Errorf("claude-code emitter: journal ownership index: {}", err);
  }
  return {};
}

Status NativeWritePolicy::CaptureCloneIndex() {
  if (!cloneAdoption) return {};
  return CaptureIndexFiles();
}

// Looks at each adopted file again before the index claims it. One that is gone, is reached
// through a link or has changed stops the step before the index is written, so the index gains
// none of the adoptions.
Status NativeWritePolicy::FinalizeAdoptions(const std::string& lifecycle_root, bool merge) {
  if (adoptableHashes.empty()) return {};
  std::vector<std::string> adopted;
  for (const auto& [K, hash] : adoptableHashes) {
    if (Error err = fsutil::ValidateNoLinkPath(AbsOr(runtimeRoot), AbsOr(K), false))
      return Errorf("validate adopted path {}: {}", Q(K), err);
    auto info = fsutil::Lstat(K);
    if (!info.ok()) return Errorf("inspect adopted path {}: {}", Q(K), info.error());
    if (!info->IsRegular()) return Errorf("adopted path {} is not a regular file", Q(K));
    auto data = fsutil::ReadFile(K);
    if (!data.ok()) return Errorf("read adopted path {}: {}", Q(K), data.error());
    // Time has passed since the preflight read the file, and an edit made in between must not be
    // recorded as the kit's content.
    if (OwnershipHashOf(*data, framework::AcceptHashes({hash}, {}), {}).Hash != hash)
      return Errorf("adopted path {} changed before ownership finalization", Q(K));
    adopted.push_back(K);
  }
  ZV_TRY_STATUS(CaptureCloneIndex());
  // The index is rewritten before the first write of the emission; its
  // pre-image is kept so that a failure later in the emission puts it back.
  ZV_TRY_STATUS(CaptureIndexFiles());
  if (Error err = framework::WriteNativePathIndex(lifecycle_root, adopted, merge, adoptableHashes))
    return Errorf("write ownership index: {}", err);
  return {};
}

// Has the old hook runtime files backed up before they are replaced, so it must run ahead of their
// writes. A failure is returned while those files are still in place.
Status NativeWritePolicy::SnapshotSupersededHookRuntime(const ctx::Context& ctx) {
  if (!snapshotHookRuntime) return {};
  std::vector<std::string> paths;
  for (const auto& [K, _] : supersedableHookRuntime) paths.push_back(K);
  if (!runtimeMarkerAdoption.empty()) paths.push_back(runtimeMarkerAdoption);
  if (paths.empty()) return {};
  std::sort(paths.begin(), paths.end());
  auto snap = snapshotHookRuntime(ctx, paths);
  if (!snap.ok()) {
    if (!supersedableHookRuntime.empty())
      return Errorf(
          "claude-code emitter: snapshot hook runtime files an earlier Zolvane install left before "
          "replacing them; nothing was replaced: {}",
          snap.error());
    return Errorf(
        "claude-code emitter: snapshot the runtime marker no ownership record names before "
        "adopting it; no runtime file was replaced: {}",
        snap.error());
  }
  hookRuntimeSnapshot = *snap;
  // Clearing the function makes a second call do nothing, so a later call cannot take the new
  // files for the old ones and overwrite hookRuntimeSnapshot.
  snapshotHookRuntime = nullptr;
  return {};
}

// Empty when nothing was replaced. Paths are sorted and repeats dropped before counting: b, a, b
// is reported as two files, a and b.
std::string NativeWritePolicy::SupersededHookRuntimeNotice() const {
  if (supersededHookRuntime.empty()) return "";
  std::vector<std::string> paths = supersededHookRuntime;
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::string list;
  for (const auto& p : paths) {
    if (!list.empty()) list += ", ";
    list += Q(p);
  }
  std::string tail;
  // A snapshot with an ID is named together with its recovery text. Without an ID the recovery
  // text stands alone, and if that is empty too, the notice says that no snapshot was taken.
  if (!hookRuntimeSnapshot.ID.empty())
    tail = fmt::format("backup {} holds the old copies; {}", hookRuntimeSnapshot.ID,
                       hookRuntimeSnapshot.Recovery);
  else if (hookRuntimeSnapshot.Recovery.empty())
    tail = "no recovery snapshot of the old copies was taken";
  else
    tail = hookRuntimeSnapshot.Recovery;
  return fmt::format(
      "claude-code emitter: replaced {} hook runtime file(s) holding a version an earlier Zolvane "
      "release shipped, which no ownership record named, with this kit's version: {}; {}",
      paths.size(), list, tail);
}

}  // namespace zv::claude_code
