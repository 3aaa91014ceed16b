/*
 * Confines OMP's writes to the folder they are meant for and reports them to observers carried by
 * the context. The path functions refuse a bad path with an error instead of correcting it. A
 * lifecycle write passes through directory creation, link checks, the before observer, an atomic
 * write and the after observer, in that order. The Pi check writes nothing and turns a shared
 * profile folder into warnings or a refusal. The functions at the end bind OMP's runtime id, so
 * observers are installed and notified under the same id.
 */
#include "adapters/omp/guards.h"

#include <memory>

#include "adapters/framework/fsx.h"
#include "adapters/framework/observer.h"
#include "adapters/framework/sha.h"
#include "adapters/pi/ownership.h"
#include "adapters/pi/paths.h"
#include "base/errors/error.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/runtimeinfo/ids.h"

namespace zv::omp {
namespace {

using strutil::Quote;



}  // namespace

// Normalises rel before judging it: " skills\a.md " loses its blanks and becomes "skills/a.md",
// which is then joined to the cleaned root. Callers must write to the returned path, because that
// is the one that was checked.
Result<std::string> SafeDestination(const std::string& anchor, const std::string& root,
                                    std::string_view rel) {
  std::string cleanRoot = pathx::Clean(root);
  std::string r(strutil::TrimSpace(rel));
  for (char& c : r) {
    if (c == '\\') c = '/';
  }
  // Tested after trimming, so a rel of blanks alone is refused as empty; the message still quotes
  // rel as the caller gave it.
  if (r.empty() || r == "." || pathx::IsAbs(r))
    return Errorf("omp: invalid relative destination {}", Quote(rel));
  std::string dest = pathx::Join({cleanRoot, r});
  // A relative rel can still climb out through ".." parts, so containment is tested on the joined
  // path.
  if (!fsutil::IsUnderBase(cleanRoot, dest))
    return Errorf("omp: destination {} escapes native root {}", Quote(dest), Quote(cleanRoot));
  // The comparison above sees only text. This check starts at anchor, not root, so a link between
  // the two is caught as well.
  if (Error e = fsutil::ValidateNoLinkPath(pathx::Clean(anchor), dest, false))
    return Errorf("omp: unsafe native destination {}: {}", Quote(dest), e);
  return dest;
}

Error ValidateLifecyclePath(const std::string& root, const std::string& path) {
  std::string r = pathx::Clean(root), p = pathx::Clean(path);
  if (!fsutil::IsUnderBase(r, p))
    return Errorf("omp: lifecycle file {} escapes metadata root {}", Quote(p), Quote(r));
  return fsutil::ValidateNoLinkPath(r, p, false);
}

Error EnsureLifecycleDir(const std::string& root, const std::string& dir) {
  std::string d = pathx::Clean(dir);
  if (Error e = ValidateLifecyclePath(root, d)) return e;
  if (Error e = fsutil::MkdirAll(d, 0750)) return Errorf("omp: create lifecycle directory: {}", e);
  // The first check keeps MkdirAll from working through a link; this one covers the directories as
  // they stand after creation.
  return ValidateLifecyclePath(root, d);
}

Error WriteLifecycleFile(const ctx::Context& ctx, const std::string& root,
                         const std::string& path, std::string_view data, uint32_t mode) {
  std::string p = pathx::Clean(path);
  if (Error e = EnsureLifecycleDir(root, pathx::Dir(p))) return e;
  if (Error e = ValidateLifecyclePath(root, p)) return e;
  if (Error e = BeforeMutation(ctx, p)) return e;
  // The observer ran caller code since the last check, so the path is checked again right before
  // the write.
  if (Error e = ValidateLifecyclePath(root, p)) return e;
  if (Error e = fsutil::WriteFileAtomicNoFollow(p, data, mode))
    return Errorf("omp: write lifecycle file {}: {}", Quote(p), e);
  // Reached only after a successful write. An error from here therefore means the file is already
  // on disk with the new bytes.
  return AfterMutation(ctx, p, data, mode);
}

std::string HashBytes(std::string_view data) { return framework::SHA256Hex(data); }

Result<std::vector<std::string>> CheckPiProfileShare(const std::string& root, bool force) {
  std::vector<std::string> warnings;
  const std::string q = strutil::Quote(root);
  auto piDirs = pi::CodingAgentDirs();
  // Only the first Pi directory counts as the active one. If the directories cannot be determined,
  // this warning is simply dropped and the record check below still decides.
  if (piDirs.ok() && !piDirs->empty() && pathx::Clean(piDirs->front()) == pathx::Clean(root))
    warnings.push_back("omp: the OMP profile " + q +
                       " is also the active Pi profile; both runtimes read what is written there");
  const std::string extensions = pathx::Join({root, "extensions"});
  auto entries = framework::ReadDirSorted(extensions);
  if (!entries.ok()) {
    // No extensions folder means no Pi records, so the result is whatever was gathered so far.
    // Other listing failures stop the emission, since records might be there unseen.
    if (fsutil::IsNotExist(entries.error())) return warnings;
    return Errorf("omp emitter: inspect Pi records in {}: {}", strutil::Quote(extensions),
                  entries.error());
  }
  std::vector<std::string> kits;
  for (const framework::DirEntry& e : *entries) {
    if (!e.is_dir || !strutil::HasPrefix(e.name, pi::kExtensionPrefix)) continue;
    // Lstat does not follow links, so a link in place of the records folder does not count, nor
    // does an entry whose records cannot be inspected.
    auto records = fsutil::Lstat(pathx::Join({extensions, e.name, std::string(pi::kRecordsDir)}));
    if (records.ok() && records->IsDir()) kits.push_back(e.name);
  }
  if (kits.empty()) return warnings;
  const std::string named = strutil::Join(kits, ", ");
  if (!force)
    return Errorf("omp emitter: OMP profile {} holds Pi adapter records ({}); pass --force to "
                  "install OMP beside them",
                  q, named);
  warnings.push_back("omp: installing beside the Pi adapter records in " + q + " (" + named +
                     ") because of --force");
  return warnings;
}

ctx::Context WithMutationObserver(const ctx::Context& ctx, BeforeFn before, AfterFn after,
                                  AfterRemovalFn after_removal) {
  return framework::WithWriteObservers(ctx, runtimeinfo::kOmp, std::move(before), std::move(after),
                                       std::move(after_removal));
}

ctx::Context WithMissingStaleObserver(const ctx::Context& ctx, MissingStaleFn fn) {
  return framework::WithMissingStaleObserver(ctx, runtimeinfo::kOmp, std::move(fn));
}

Error BeforeMutation(const ctx::Context& ctx, const std::string& path) {
  return framework::ObserveBeforeWrite(ctx, runtimeinfo::kOmp, path);
}

Error BeforeSharedMutation(const ctx::Context& ctx, const std::string& path,
                           std::optional<std::string_view> data, uint32_t mode) {
  return framework::ObserveBeforeSharedChange(ctx, runtimeinfo::kOmp, path, data, mode);
}

Error AfterMutation(const ctx::Context& ctx, const std::string& path, std::string_view data,
                    uint32_t mode) {
  return framework::ObserveAfterWrite(ctx, runtimeinfo::kOmp, path, data, mode);
}

Error AfterRemoval(const ctx::Context& ctx, const std::string& path) {
  return framework::ObserveAfterRemoval(ctx, runtimeinfo::kOmp, path);
}

void NoteMissingStale(const ctx::Context& ctx, const std::string& path) {
  framework::ObserveMissingStale(ctx, runtimeinfo::kOmp, path);
}

}  // namespace zv::omp
