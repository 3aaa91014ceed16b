/*
 * Checks paths, normalises content and writes record files for the members of the family.
 * WriteLifecycleFile ties the parts together: it makes the folder, validates the path, tells the
 * observer, validates again, writes atomically and reports the result. Member.AnchoredLifecycle
 * picks between two path rules and also decides whether observer errors are wrapped. The observer
 * functions hold no state here; they pass the member's id to the framework, which finds the
 * callbacks in the context.
 */
#include "adapters/writefamily/lifecycle.h"

#include <memory>

#include "adapters/framework/observer.h"
#include "adapters/framework/sha.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/sanitize/sanitize.h"

namespace zv::writefamily {
namespace {

using strutil::Quote;

}  // namespace

std::string HashBytes(std::string_view data) { return framework::SHA256Hex(data); }

// A NUL among the first 8000 bytes marks content as binary, which is
// written as it is. Looking only at the first 512 bytes let random-looking
// assets (compressed or encrypted blobs, about one in seven of them) pass as
// text, and the text clean-up then dropped their "invalid" bytes.
bool LooksBinary(std::string_view data) {
  // Shorter data is searched whole, and empty data counts as text.
  return data.substr(0, 8000).find('\0') != std::string_view::npos;
}

std::string NormalizeContent(std::string_view data) {
  if (LooksBinary(data) || sanitize::IsASCII(data)) return std::string(data);
  return sanitize::Normalize(data).text;
}

std::string TakeNormalizedContent(std::string&& data) {
  // The checks read the data before it is moved, and a caller's buffer is given up only when the
  // content stays unchanged.
  if (LooksBinary(data) || sanitize::IsASCII(data)) return std::move(data);
  return sanitize::Normalize(data).text;
}

Result<std::string> SafeDestination(const Member& m, const std::string& anchor,
                                    const std::string& root, std::string_view rel) {
  const std::string croot = pathx::Clean(root);
  const std::string r(strutil::TrimSpace(rel));
  // An absolute path is refused before the join, which could otherwise turn it into a path below
  // root.
  if (r.empty() || r == "." || pathx::IsAbs(r))
    return Errorf("{}invalid relative destination {}", m.Prefix(), Quote(r));
  const std::string dest = pathx::Join({croot, r});
  // The join resolves "..", so the test sees the real target: root "/h/.grok" with "../x" becomes
  // "/h/x" and is refused.
  if (!fsutil::IsUnderBase(croot, dest))
    return Errorf("{}destination {} escapes native root {}", m.Prefix(), Quote(dest), Quote(croot));
  if (Error e = fsutil::ValidateNoLinkPath(pathx::Clean(anchor), dest, false))
    return Errorf("{}unsafe native destination {}: {}", m.Prefix(), Quote(dest), e);
  return dest;
}

Error ValidateLifecyclePath(const Member& m, const std::string& root, const std::string& path,
                            bool flag) {
  const std::string croot = pathx::Clean(root);
  const std::string cpath = pathx::Clean(path);
  // In this branch flag goes to the link check and means that a final link is allowed; in the
  // anchored branch it means that a missing path is allowed.
  if (!m.AnchoredLifecycle) {
    if (!fsutil::IsUnderBase(croot, cpath))
      return Errorf("{}lifecycle file {} escapes metadata root {}", m.Prefix(), Quote(cpath),
                    Quote(croot));
    return fsutil::ValidateNoLinkPath(croot, cpath, flag);
  }
  if (!pathx::IsAbs(croot) || !pathx::IsAbs(cpath) || !fsutil::IsUnderBase(croot, cpath))
    return Errorf("{}lifecycle path {} escapes {}", m.Prefix(), Quote(cpath), Quote(croot));
  // A final link passes here only to be refused below with its own words.
  if (Error e = fsutil::ValidateNoLinkPath(pathx::Dir(croot), cpath, true))
    return Errorf("{}unsafe lifecycle path {}: {}", m.Prefix(), Quote(cpath), e);
  // Lstat looks at the entry itself, so a link is seen as a link even when its target exists.
  auto look = fsutil::Lstat(cpath);
  if (!look.ok()) {
    // With flag unset the not-exist error is returned, which lets EnsureLifecycleDir use the same
    // check to confirm that the folder is there.
    if (flag && fsutil::IsNotExist(look.error())) return {};
    return look.error();
  }
  if (look->IsSymlink())
    return Errorf("{}lifecycle path {} is a symlink", m.Prefix(), Quote(cpath));
  return {};
}

Error EnsureLifecycleDir(const Member& m, const std::string& root, const std::string& dir) {
  const std::string cdir = pathx::Clean(dir);
  if (!m.AnchoredLifecycle) {
    if (Error e = ValidateLifecyclePath(m, root, cdir, false)) return e;
    if (Error e = fsutil::MkdirAll(cdir, kDirMode))
      return Errorf("{}create lifecycle directory: {}", m.Prefix(), e);
    return ValidateLifecyclePath(m, root, cdir, false);
  }
  // The folder may still be missing before MkdirAll, hence true here; the check afterwards passes
  // false and so requires it to exist as a non-link.
  if (Error e = ValidateLifecyclePath(m, root, cdir, true)) return e;
  if (Error e = fsutil::MkdirAll(cdir, kDirMode)) return e;
  return ValidateLifecyclePath(m, root, cdir, false);
}

Error WriteLifecycleFile(const ctx::Context& ctx, const Member& m, const std::string& root,
                         const std::string& path, std::string_view data, uint32_t mode) {
  const std::string p = m.AnchoredLifecycle ? path : pathx::Clean(path);
  const bool flag = m.AnchoredLifecycle;
  // The folder is made before the observer is told, so an observer's refusal can leave a new empty
  // folder behind but no changed record.
  if (Error e = EnsureLifecycleDir(m, root, pathx::Dir(p))) return e;
  if (Error e = ValidateLifecyclePath(m, root, p, flag)) return e;
  if (Error e = BeforeMutation(ctx, m, p)) {
    if (!m.AnchoredLifecycle) return e;
    return Errorf("{}prepare lifecycle mutation {}: {}", m.Prefix(), Quote(p), e);
  }
  // The observer ran code of its own since the last check, so the path is validated once more
  // right before the write.
  if (Error e = ValidateLifecyclePath(m, root, p, flag)) return e;
  // The destination was just checked not to be a link; a link planted
  // since is replaced, never followed.
  if (Error e = fsutil::WriteFileAtomicNoFollow(p, data, mode))
    return Errorf("{}write lifecycle file {}: {}", m.Prefix(), Quote(p), e);
  // An error here comes after the file was replaced: the caller sees a failure although the new
  // bytes are on disk.
  if (Error e = AfterMutation(ctx, m, p, data, mode)) {
    if (!m.AnchoredLifecycle) return e;
    return Errorf("{}record lifecycle mutation {}: {}", m.Prefix(), Quote(p), e);
  }
  return {};
}

ctx::Context WithMutationObserver(const ctx::Context& parent, const Member& m,
                                  BeforeMutationFn before, AfterMutationFn after,
                                  AfterRemovalFn afterRemoval) {
  // The callbacks are filed under m.ID, the same key the calls below use to find them.
  return framework::WithWriteObservers(parent, m.ID, std::move(before), std::move(after),
                                       std::move(afterRemoval));
}

ctx::Context WithMissingStaleObserver(const ctx::Context& parent, const Member& m,
                                      MissingStaleFn fn) {
  return framework::WithMissingStaleObserver(parent, m.ID, std::move(fn));
}

Error BeforeMutation(const ctx::Context& ctx, const Member& m, const std::string& path) {
  return framework::ObserveBeforeWrite(ctx, m.ID, path);
}

Error BeforeSharedMutation(const ctx::Context& ctx, const Member& m, const std::string& path,
                           std::optional<std::string_view> data, uint32_t mode) {
  return framework::ObserveBeforeSharedChange(ctx, m.ID, path, data, mode);
}

Error AfterMutation(const ctx::Context& ctx, const Member& m, const std::string& path,
                    std::string_view data, uint32_t mode) {
  return framework::ObserveAfterWrite(ctx, m.ID, path, data, mode);
}

Error AfterRemoval(const ctx::Context& ctx, const Member& m, const std::string& path) {
  return framework::ObserveAfterRemoval(ctx, m.ID, path);
}

// Returns nothing, so unlike the other notifications it cannot stop the caller.
void NoteMissingStale(const ctx::Context& ctx, const Member& m, const std::string& path) {
  framework::ObserveMissingStale(ctx, m.ID, path);
}

}  // namespace zv::writefamily
