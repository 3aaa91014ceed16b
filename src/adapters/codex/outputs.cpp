/*
 * Writes, links and removes the files and folders of a Codex emission below a chosen root, and
 * tells an install observer about the file changes. A managed write makes root and path absolute,
 * refuses links on the way, announces the write, makes it, marks the run as started and reports
 * the result. The observer, mutation state, folder cache and announced-missing list are looked up
 * in the call context, and an absent one simply turns its step off. Making a folder through the
 * tracked call fills the cache, so later work directly below that folder needs a shorter check.
 * The last functions choose where native skills go.
 */
#include "adapters/codex/outputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "adapters/codex/emitscope.h"
#include "adapters/framework/abspath.h"
#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/links.h"
#include "platform/fsutil/walk.h"

namespace zv::codex {
namespace {

using strutil::Quote;

// Context values are looked up by the addresses of these four constants, so the letters play no
// part in a lookup. What matters is that each key stays a separate object.
const char kObserverKey = 'o';
const char kStateKey = 's';
const char kCacheKey = 'c';
const char kMissingKey = 'm';

// Gives null when no observer was attached. Callers test the pointer and then the single callback,
// since an observer may fill in only some of them.
std::shared_ptr<const MutationObserver> ObserverFrom(const ctx::Context& ctx) {
  return ctx.Value<MutationObserver>(&kObserverKey);
}

std::shared_ptr<const ValidatedDirCache> CacheFrom(const ctx::Context& ctx) {
  return ctx.Value<ValidatedDirCache>(&kCacheKey);
}

// A file announced missing before the transaction opened is still
// missing at its first announcement here (see AnnouncedMissingFiles).
Status CheckAnnouncedMissing(const ctx::Context& ctx, const std::string& clean) {
  // Take removes the path, so only the first announcement looks at the disk. A second write of the
  // same file must pass, because the file found then may be the one this run has just written.
  auto files = ctx.Value<AnnouncedMissingFiles>(&kMissingKey);
  if (!files || !files->Take(clean)) return {};
  // Lstat sees a link itself, so even a link that leads nowhere counts as something that has
  // appeared.
  auto look = fsutil::Lstat(clean);
  if (!look.ok()) {
    if (fsutil::IsNotExist(look.error())) return {};
    return Errorf("inspect {}: {}", Quote(clean), look.error());
  }
  return Error::New(
      fmt::format("{} appeared while the install was running; refusing overwrite", Quote(clean)));
}

// The state is shared as a pointer to const; its flags are mutable, which is what lets this set
// them.
void MarkStarted(const ctx::Context& ctx) {
  if (auto s = MutationStateFrom(ctx)) s->Started = true;
}

// Called only after the observer accepted an announcement, so a refused one leaves the flag as it
// was.
void MarkJournaled(const ctx::Context& ctx) {
  if (auto s = MutationStateFrom(ctx)) s->ExternallyJournaled = true;
}

// allow_final_link is true only for configuration files, whose last component may be a link; links
// higher up are refused either way.
Status CheckBoundary(const BoundaryPair& pair, bool allow_final_link, std::string_view what) {
  if (Error e = fsutil::ValidateNoLinkPath(pair.Root, pair.Path, allow_final_link))
    return Errorf("validate {} boundary: {}", what, e);
  return {};
}

// The NUL byte keeps root and path apart, as no path can contain one. Without it, root "/a" with
// path "/b/c" and root "/a/b" with path "/c" would both give "/a/b/c".
std::string CacheKey(const BoundaryPair& pair) { return pair.Root + '\0' + pair.Path; }

// The boundary check of a file whose folder this walk validated against the
// same root (and made): only the last component is left to look at, and it
// fails with the words of the whole check.
// A leaf the caller has just seen missing is not looked at again: a link
// planted there since is replaced by the write, never followed. A look that
// finds nothing at the leaf sets leaf_missing, so the write can make the
// file new.
Status CheckBoundaryBelowValidated(const ctx::Context& ctx, const BoundaryPair& pair,
                                   std::string_view what, bool* checked, bool* leaf_missing) {
  *checked = false;
  // The short check applies only when the parent is cached under this same root. A folder
  // validated against another root proves nothing here, hence the root in the key. When checked
  // stays false the caller must run the whole check.
  auto cache = CacheFrom(ctx);
  const std::string dir = pathx::Dir(pair.Path);
  if (!cache || pair.Path == pair.Root || dir == pair.Path || !cache->Has(CacheKey({pair.Root, dir})))
    return {};
  *checked = true;
  // leaf_missing works both ways: true on entry skips the look, and false may be turned to true by
  // the look below.
  if (*leaf_missing) return {};
  auto look = fsutil::LstatIfPresent(pair.Path);
  Error e;
  if (!look.ok()) {
    e = Errorf("fsutil: inspect path component {}: {}", pair.Path, look.error());
  } else if (!look->has_value()) {
    *leaf_missing = true;
    return {};
  } else if ((*look)->IsSymlink()) {
    e = Errorf("{}: linked path component {}", fsutil::ErrPathTraversal(), pair.Path);
  }
  if (e) return Errorf("validate {} boundary: {}", what, e);
  return {};
}

}  // namespace

// Has and Add are const because the context hands out the cache as a pointer to const. Each locks
// on its own, so another thread may add a key between the two calls; that does no harm, as adding
// a key twice changes nothing.
bool ValidatedDirCache::Has(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_.count(key) != 0;
}

void ValidatedDirCache::Add(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  seen_.insert(key);
}

void AnnouncedMissingFiles::Add(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  // Paths are stored clean, while Take compares its argument as given. Whoever calls Take must
  // therefore clean the path first, as both announcing functions and the removal do.
  paths_.insert(pathx::Clean(path));
}

bool AnnouncedMissingFiles::Take(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Looking up and erasing are one step under the lock, so of two threads asking for the same path
  // only one gets true.
  return paths_.erase(path) != 0;
}

ctx::Context WithAnnouncedMissingFiles(const ctx::Context& ctx,
                                       std::shared_ptr<const AnnouncedMissingFiles> files) {
  return ctx.WithValue(&kMissingKey, std::move(files));
}

ctx::Context WithLinkedConfigMutationObserver(const ctx::Context& ctx, MutationObserver observer) {
  return ctx.WithValue(&kObserverKey, std::make_shared<const MutationObserver>(std::move(observer)));
}

ctx::Context WithMutationState(const ctx::Context& ctx, std::shared_ptr<const MutationState> s) {
  return ctx.WithValue(&kStateKey, std::move(s));
}

ctx::Context WithValidatedDirCache(const ctx::Context& ctx) {
  // Each call starts with an empty cache, so nothing validated in an earlier walk is relied on in
  // the next.
  return ctx.WithValue(&kCacheKey, std::make_shared<const ValidatedDirCache>());
}

std::shared_ptr<const MutationState> MutationStateFrom(const ctx::Context& ctx) {
  return ctx.Value<MutationState>(&kStateKey);
}

Status NotifyBeforeMutation(const ctx::Context& ctx, const std::string& path) {
  auto obs = ObserverFrom(ctx);
  // Without a Before callback nothing is announced, and the announced-missing list is not
  // consulted either.
  if (!obs || !obs->Before) return {};
  const std::string clean = pathx::Clean(path);
  ZV_TRY_STATUS(CheckAnnouncedMissing(ctx, clean));
  // The missing check has to come first: Before may record what is at the path, and a file that
  // has just appeared must stop the write before that. An error from Before stops the caller
  // before it touches the disk.
  if (Error e = obs->Before(clean)) return e;
  MarkJournaled(ctx);
  return {};
}

Status NotifyBeforeLinkedMutation(const ctx::Context& ctx, const std::string& path,
                                  const std::string& target, std::string_view data) {
  auto obs = ObserverFrom(ctx);
  // An observer without BeforeLinked still hears of the write through Before, but then learns
  // neither the link's target nor the bytes.
  if (!obs || !obs->BeforeLinked) return NotifyBeforeMutation(ctx, path);
  const std::string clean = pathx::Clean(path);
  ZV_TRY_STATUS(CheckAnnouncedMissing(ctx, clean));
  if (Error e = obs->BeforeLinked(clean, pathx::Clean(target), data)) return e;
  MarkJournaled(ctx);
  return {};
}

Status NotifyAfterMutation(const ctx::Context& ctx, const std::string& path,
                           std::string_view data, uint32_t mode, const std::string* sha256) {
  auto obs = ObserverFrom(ctx);
  // The digest form needs both a digest from the caller and a callback for it. If either is
  // missing, the plain After is called, so exactly one of the two hears of a write.
  if (obs && sha256 != nullptr && obs->AfterDigested)
    return obs->AfterDigested(pathx::Clean(path), data, mode, *sha256);
  if (!obs || !obs->After) return {};
  return obs->After(pathx::Clean(path), data, mode);
}

Result<BoundaryPair> CodexOutputBoundaryPaths(const std::string& root, const std::string& path) {
  auto r = framework::AbsPath(root);
  if (!r.ok()) return Errorf("resolve managed output root {}: {}", root, r.error());
  auto p = framework::AbsPath(path);
  if (!p.ok()) return Errorf("resolve managed output path {}: {}", path, p.error());
  // AbsPath's results are clean already.
  return BoundaryPair{std::move(r).value(), std::move(p).value()};
}

// Never fails: when the absolute form cannot be had, the result may still be relative.
std::string AbsoluteCodexPath(const std::string& path) {
  auto abs = framework::AbsPath(path);
  return abs.ok() ? pathx::Clean(*abs) : pathx::Clean(path);
}

Status MkdirAllTracked(const ctx::Context& ctx, const std::string& dir, uint32_t mode) {
  const std::string clean = pathx::Clean(dir);
  // Stat follows links, so a link to a folder passes as a folder here. Callers that must not pass
  // through links run the boundary check first.
  auto info = fsutil::Stat(clean);
  if (info.ok()) {
    if (info->IsDir()) return {};
    return fsutil::NewPathError("mkdir", clean, fsutil::Errno(ENOTDIR));
  }
  if (!fsutil::IsNotExist(info.error())) return info.error();
  const std::string parent = pathx::Dir(clean);
  // Goes up until a folder exists, then makes the missing ones on the way back. With only /r
  // present, a call for /r/a/b first makes /r/a and then /r/a/b. The comparison ends the climb at
  // the top, where a path is its own parent.
  if (parent != clean) ZV_TRY_STATUS(MkdirAllTracked(ctx, parent, mode));
  if (::mkdir(clean.c_str(), mode) != 0) {
    // errno is saved before the next look can overwrite it. If someone else made the folder in the
    // meantime, the call succeeds without marking the run as started, since this run changed
    // nothing.
    const int err = errno;
    auto again = fsutil::Stat(clean);
    if (again.ok() && again->IsDir()) return {};
    return fsutil::NewPathError("mkdir", clean, fsutil::Errno(err));
  }
  fsutil::NoteFreshDirectory(clean);
  MarkStarted(ctx);
  return {};
}

Status WriteFileTracked(const ctx::Context& ctx, const std::string& path, std::string_view data,
                        uint32_t mode, const std::string* sha256, bool leaf_missing,
                        fsutil::FileInfo* written) {
  // A refused announcement ends the call here, with the file untouched.
  ZV_TRY_STATUS(NotifyBeforeMutation(ctx, path));
  // The boundary check refused a link here; one planted since is replaced,
  // never followed.
  ZV_TRY_STATUS(leaf_missing ? fsutil::WriteNewFileAtomicNoFollow(path, data, mode, written)
                             : fsutil::WriteFileAtomicNoFollow(path, data, mode));
  // Marked after the write succeeded but before the report, so if the observer's After fails the
  // state still shows that something was changed.
  MarkStarted(ctx);
  return NotifyAfterMutation(ctx, path, data, mode, sha256);
}

Status WriteLinkedConfigFileTracked(const ctx::Context& ctx, const std::string& path,
                                    const std::string& target, std::string_view data,
                                    uint32_t mode) {
  ZV_TRY_STATUS(NotifyBeforeLinkedMutation(ctx, path, target, data));
  auto obs = ObserverFrom(ctx);
  // An observer with WriteLinked makes the write itself and is given the path, not the target.
  // Otherwise an equal target and path mean there was no link, and the write refuses to follow
  // one; a differing target is the resolved file, and writing there keeps the link in place.
  if (obs && obs->WriteLinked) {
    ZV_TRY_STATUS(obs->WriteLinked(path, data, mode));
  } else if (target == path) {
    ZV_TRY_STATUS(fsutil::WriteFileAtomicNoFollow(target, data, mode));
  } else {
    ZV_TRY_STATUS(fsutil::WriteFileAtomic(target, data, mode));
  }
  MarkStarted(ctx);
  return NotifyAfterMutation(ctx, path, data, mode);
}

Status RemoveAllTracked(const ctx::Context& ctx, const std::string& path) {
  // Lstat makes a link count as itself, so the link is removed and not what it points to. A
  // missing path is success and leaves the state untouched.
  auto top = fsutil::Lstat(path);
  if (!top.ok()) {
    if (fsutil::IsNotExist(top.error())) return {};
    return top.error();
  }
  auto obs = ObserverFrom(ctx);
  std::vector<std::string> files;
  // Announcing needs both callbacks; with only one of them the removal goes ahead unannounced and
  // the list stays empty.
  if (obs && obs->Before && obs->Removed) {
    if (!top->IsDir()) {
      files.push_back(pathx::Clean(path));
    } else {
      auto walked = fsutil::Walk(path);
      if (!walked.ok())
        return fsutil::NewPathError("walk", path, fsutil::Errno(fsutil::ErrnoOf(walked.error())));
      // Only entries that are not folders are listed, so an empty folder disappears without a
      // notice. The list is complete before anything is deleted, because the tree cannot be walked
      // afterwards.
      for (const fsutil::WalkEntry& e : *walked)
        if (!e.IsDir()) files.push_back(e.path);
    }
    // Every file is announced before the first is deleted, so a refusal on any of them leaves the
    // whole tree standing.
    for (const std::string& f : files) {
      const std::string clean = pathx::Clean(f);
      ZV_TRY_STATUS(CheckAnnouncedMissing(ctx, clean));
      if (Error e = obs->Before(clean)) return e;
    }
  }
  // Marked before the removal, unlike the writes: remove_all can fail halfway, and by then part of
  // the tree is already gone.
  MarkStarted(ctx);
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fsutil::NewPathError("remove", path, fsutil::Errno(ec.value()));
  // The list is filled only when an observer is present, so obs is never null inside this loop.
  for (const std::string& f : files)
    if (Error e = obs->Removed(pathx::Clean(f))) return e;
  return {};
}

Status WriteCodexManagedFileTracked(const ctx::Context& ctx, const std::string& root,
                                    const std::string& path, std::string_view data,
                                    uint32_t mode, ManagedWriteHints hints) {
  ZV_ASSIGN_OR_RETURN(BoundaryPair pair, CodexOutputBoundaryPaths(root, path));
  bool checked = false;
  // Starts from the caller's hint and may become true in the short check. The whole check does not
  // change it, so there the hint alone decides whether the file is written as a new one.
  bool missing = hints.LeafSeenMissing;
  ZV_TRY_STATUS(
      CheckBoundaryBelowValidated(ctx, pair, "managed output", &checked, &missing));
  if (!checked) ZV_TRY_STATUS(CheckBoundary(pair, false, "managed output"));
  return WriteFileTracked(ctx, path, data, mode, hints.SHA256, missing, hints.Written);
}

// A record with inode 0 counts as holding no file and never matches. The change time catches edits
// after which the modification time was set back.
bool StillWrittenFile(const fsutil::FileInfo& now, const fsutil::FileInfo& then) {
  return then.ino != 0 && now.IsRegular() && fsutil::SameFile(now, then) &&
         now.size == then.size && now.mtime == then.mtime && now.ctime == then.ctime;
}

// Either callback is enough here, while CodexWritesAnnounced needs Before: a listener with only
// After observes writes but holds no pre-image.
bool CodexWritesObserved(const ctx::Context& ctx) {
  auto obs = ObserverFrom(ctx);
  return obs && (obs->Before || obs->After);
}

bool CodexWritesAnnounced(const ctx::Context& ctx) {
  auto obs = ObserverFrom(ctx);
  return obs && obs->Before;
}

Result<bool> LinkCodexManagedFileTracked(const ctx::Context& ctx, const std::string& root,
                                         const std::string& path, const std::string& from,
                                         const fsutil::FileInfo& look) {
  // A listener journals and records the bytes of each write; it gets them
  // through the ordinary write.
  if (CodexWritesObserved(ctx)) return false;
  ZV_ASSIGN_OR_RETURN(BoundaryPair pair, CodexOutputBoundaryPaths(root, path));
  ZV_TRY_STATUS(CheckBoundary(pair, false, "managed output"));
  auto before = fsutil::Lstat(from);
  // Adding a hard link updates the file's change time, so a look taken before one link no longer
  // matches afterwards. To link the same file again the caller needs a fresh look; with the old
  // one this returns false and the bytes are written instead.
  if (!before.ok() || !StillWrittenFile(*before, look)) return false;
  // link() never follows a link at from and never replaces anything at
  // path; the look after it tells whether from was swapped in between.
  if (::link(from.c_str(), pair.Path.c_str()) != 0) return false;
  // Marked as soon as the name exists, even though the check below may take it away again.
  MarkStarted(ctx);
  auto made = fsutil::Lstat(pair.Path);
  // Only identity is compared here, because the link just made has itself altered the change time.
  // If another file was swapped in at from, the new name is removed and the caller writes the
  // bytes.
  if (made.ok() && made->IsRegular() && fsutil::SameFile(*made, look)) return true;
  if (::unlink(pair.Path.c_str()) != 0 && errno != ENOENT)
    return fsutil::NewPathError("remove", pair.Path, fsutil::Errno(errno));
  return false;
}

Status WriteCodexLinkedConfigFileTracked(const ctx::Context& ctx, const std::string& root,
                                         const std::string& path, std::string_view data,
                                         uint32_t mode) {
  ZV_ASSIGN_OR_RETURN(BoundaryPair pair, CodexOutputBoundaryPaths(root, path));
  ZV_TRY_STATUS(CheckBoundary(pair, true, "linked config"));
  // With no link at the path, target stays equal to it, which the write below reads as an ordinary
  // file. A file that does not exist yet takes this way too.
  std::string target = pair.Path;
  auto look = fsutil::Lstat(pair.Path);
  if (look.ok() && look->IsSymlink()) {
    std::error_code ec;
    // canonical follows the whole chain of links and needs its end to exist, so a link that leads
    // nowhere is an error and no file is created through it.
    std::filesystem::path resolved = std::filesystem::canonical(pair.Path, ec);
    if (ec)
      return Errorf("resolve linked config target {}: {}", pair.Path,
                    fsutil::NewPathError("realpath", pair.Path, fsutil::Errno(ec.value())));
    target = pathx::Clean(resolved.string());
    auto t = fsutil::Lstat(target);
    if (!t.ok()) return Errorf("stat linked config target {}: {}", target, t.error());
    if (!t->IsRegular()) return Errorf("linked config target {}: expected a regular file", target);
  }
  // The absolute path is passed on, not the caller's spelling, so that comparing it with target
  // tells a link from a plain file.
  return WriteLinkedConfigFileTracked(ctx, pair.Path, target, data, mode);
}

Status MakeCodexManagedDirTracked(const ctx::Context& ctx, const std::string& root,
                                  const std::string& dir, uint32_t mode, bool* made_now) {
  // Cleared first, so that every early return and error leaves it false.
  if (made_now) *made_now = false;
  ZV_ASSIGN_OR_RETURN(BoundaryPair pair, CodexOutputBoundaryPaths(root, dir));
  const std::string key = CacheKey(pair);
  auto cache = CacheFrom(ctx);
  // A new folder straight below one this walk checked and made: mkdir
  // never follows a link in its last component, so a folder made here is
  // a real one where the check would find nothing yet. Anything already
  // there (a folder, a link, a file) takes the whole check below.
  const std::string parent = pathx::Dir(pair.Path);
  // With /r/a cached under root /r, a call for /r/a/b needs just this one mkdir. If mkdir fails
  // for whatever reason, its error is dropped and the whole check below decides.
  if (cache && pair.Path != pair.Root && parent != pair.Path && !cache->Has(key) &&
      cache->Has(CacheKey({pair.Root, parent})) && ::mkdir(pair.Path.c_str(), mode) == 0) {
    fsutil::NoteFreshDirectory(pair.Path);
    MarkStarted(ctx);
    cache->Add(key);
    // Set only on this short way, where the successful mkdir itself proves the folder new.
    if (made_now) *made_now = true;
    return {};
  }
  // A folder this walk checked and made (or found) is not looked at again:
  // the walk runs under the lifecycle lock, and its writes below refuse a
  // link planted in their own last component, so a second look here would
  // only repeat the answer the first one gave.
  if (cache && cache->Has(key)) return {};
  ZV_TRY_STATUS(CheckBoundary(pair, false, "managed directory"));
  // Runs after the check and not before, since making folders follows links in the parts above.
  ZV_TRY_STATUS(MkdirAllTracked(ctx, dir, mode));
  if (cache) {
    // The check looked at every folder from the root down: those above
    // are as checked as this one.
    for (std::string d = pair.Path;;) {
      cache->Add(CacheKey({pair.Root, d}));
      std::string up = pathx::Dir(d);
      if (d == pair.Root || up == d || !pathx::IsWithin(pair.Root, up)) break;
      d = std::move(up);
    }
  }
  return {};
}

Status MakeCodexManagedParentTracked(const ctx::Context& ctx, const std::string& root,
                                     const std::string& path, uint32_t mode, bool* made_now) {
  return MakeCodexManagedDirTracked(ctx, root, pathx::Dir(path), mode, made_now);
}

// There is no context here and so no cache: the whole boundary check runs on each call.
Status WriteCodexManagedFile(const std::string& root, const std::string& path,
                             std::string_view data, uint32_t mode) {
  ZV_ASSIGN_OR_RETURN(BoundaryPair pair, CodexOutputBoundaryPaths(root, path));
  ZV_TRY_STATUS(CheckBoundary(pair, false, "managed output"));
  return fsutil::WriteFileAtomicNoFollow(path, data, mode);
}

Status MakeCodexManagedDir(const std::string& root, const std::string& dir, uint32_t mode) {
  ZV_ASSIGN_OR_RETURN(BoundaryPair pair, CodexOutputBoundaryPaths(root, dir));
  ZV_TRY_STATUS(CheckBoundary(pair, false, "managed directory"));
  return fsutil::MkdirAll(dir, mode);
}

Status MakeCodexManagedParent(const std::string& root, const std::string& path, uint32_t mode) {
  return MakeCodexManagedDir(root, pathx::Dir(path), mode);
}

Result<std::string> AbsoluteNativeSkillsPath(const std::string& path) {
  auto abs = framework::AbsPath(path);
  // Unlike AbsoluteCodexPath this fails when the path cannot be made absolute, so no relative
  // skills root is handed out.
  if (!abs.ok()) return Errorf("codex native skills: resolve {}: {}", Quote(path), abs.error());
  return pathx::Clean(*abs);
}

Result<std::string> ResolveNativeSkillsRoot(bool global, const std::string& project_dir,
                                            bool ignore_override) {
  std::string over = env::Trimmed("ZOLVANE_CODEX_SKILLS_ROOT");
  // The override wins before global or project_dir is looked at, so with it set an empty project
  // directory is no error.
  if (!over.empty() && !ignore_override) return AbsoluteNativeSkillsPath(over);
  if (global) {
    auto home = framework::UserHome();
    if (!home.ok()) return Errorf("codex native skills: resolve user home: {}", home.error());
    if (strutil::TrimSpace(*home).empty())
      return Error::New("codex native skills: user home is empty");
    return AbsoluteNativeSkillsPath(pathx::Join({*home, ".agents", "skills"}));
  }
  // An empty directory would leave just the relative .agents/skills, which would land in whatever
  // folder the process runs in. The same reason holds for the empty home above.
  if (strutil::TrimSpace(project_dir).empty())
    return Error::New("codex native skills: project directory is empty");
  return AbsoluteNativeSkillsPath(pathx::Join({project_dir, ".agents", "skills"}));
}

Result<std::string> ResolveNativeSkillsRootForEmit(const framework::EmitRequest& req) {
  // A build writes its skills root inside its own output, whatever the
  // override names: a package build must never write the user's skills.
  bool build = req.Destination == runtimeinfo::Destination::kBuild;
  // The roots are resolved only when the destination has not already settled the question, so an
  // explicit build cannot fail on them.
  if (!build) {
    ZV_ASSIGN_OR_RETURN(EmitRoots roots, ResolveCodexEmitRoots(req));
    build = roots.Scope == EmitScope::Build;
  }
  if (build) {
    if (strutil::TrimSpace(req.OutDir).empty())
      return Error::New("codex native skills: build output directory is empty");
    return AbsoluteNativeSkillsPath(pathx::Join({req.OutDir, ".agents", "skills"}));
  }
  // Outside a build, OutDir serves as the project directory and matters only when the request is
  // not global and no override is set.
  return ResolveNativeSkillsRoot(req.Global, req.OutDir, false);
}

}  // namespace zv::codex
