#include "adapters/grok/writepolicy.h"

#include <unistd.h>

#include <cerrno>
#include <set>

#include "adapters/opencode/lifecycle.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "runtime/fsutil/anchored.h"
#include "runtime/fsutil/atomic.h"
#include "runtime/fsutil/errors.h"
#include "runtime/fsutil/file.h"

namespace zv::grok {
namespace {

using opencode::OwnershipClaim;
using opencode::WritePolicy;
using strutil::Quote;

// Whether path is still the regular file seen before, with the same bytes.
bool unchangedSince(const std::string& path, const fsutil::FileInfo& seen,
                    const std::string& bytes) {
  auto now = fsutil::Lstat(path);
  if (!now.ok() || !now->IsRegular() || now->IsSymlink() || !fsutil::SameFile(*now, seen))
    return false;
  auto read = fsutil::ReadFile(path);
  return read.ok() && *read == bytes;
}

}  // namespace

const opencode::Member& GrokMember() {
  static const opencode::Member m{"grok"};
  return m;
}

Error WriteOwned(const ctx::Context& ctx, WritePolicy& wp, const std::string& base,
                 const std::string& root, std::string_view rel, const std::string& kind,
                 const std::string& cls, std::string_view data, uint32_t mode) {
  const opencode::Member& m = GrokMember();
  auto safe = opencode::SafeDestination(m, base, root, rel);
  if (!safe.ok()) return safe.error();
  const std::string dest = pathx::Clean(*safe);
  const std::string bytes = opencode::NormalizeContent(data);
  const std::string w = opencode::HashBytes(bytes);
  const std::string qrel = Quote(rel);
  const std::string qdest = Quote(dest);

  OwnershipClaim claim;
  claim.path = dest;
  claim.sha256 = w;
  claim.kind = kind;
  claim.kit = wp.KitName();
  claim.cls = cls;
  wp.written.push_back(dest);

  auto look = fsutil::Lstat(dest);
  const bool exists = look.ok();
  if (!exists && !fsutil::IsNotExist(look.error()))
    return Errorf("grok: inspect {} destination {}: {}", cls, qdest, look.error());
  const OwnershipClaim* p = nullptr;
  if (auto it = wp.prior.find(dest); it != wp.prior.end()) p = &it->second;
  if (p != nullptr && p->cls != cls)
    return Error::New("grok: ownership class changed for " + qdest);

  fsutil::FileInfo seen;
  std::string current;
  std::string h;
  if (exists) {
    seen = *look;
    if (seen.IsSymlink() || !seen.IsRegular())
      return Error::New("grok: refusing " + cls + " write over non-regular or linked path " +
                        qdest);
    auto read = fsutil::ReadFile(dest);
    if (!read.ok()) return Errorf("grok: read {} collision {}: {}", cls, qdest, read.error());
    current = std::move(read).value();
    h = opencode::HashBytes(current);
  }

  const bool landed = p != nullptr && p->pending && exists && h == p->sha256;
  const bool recoverable =
      landed || (p != nullptr && p->pending &&
                 ((exists && h == p->previousSHA256) || (!exists && p->previousSHA256.empty())));
  const bool authorized = wp.req.Force && wp.req.DestructiveForceAuthorized;
  const bool unownedBack = p != nullptr && p->pending && !p->previousOwned &&
                           !p->previousSHA256.empty() && exists && h == p->previousSHA256 &&
                           h != p->sha256;
  const bool coOwned = p != nullptr && ((!p->pending && h == p->sha256) || landed ||
                                        (recoverable && p->previousOwned));
  const bool siblingHeld = exists && wp.siblings.Lookup(dest, h) != nullptr;
  auto claimIt = [&] {
    wp.next.Append(claim);
    if (cls == opencode::kClassNative) wp.native.push_back(dest);
  };

  if (exists && h == w) {
    if (unownedBack) {
      wp.released.insert(dest);
      wp.Preserve(dest, "grok: preserving identical unowned " + kind + " " + qrel +
                            "; identical bytes do not establish ownership");
      return {};
    }
    if (p != nullptr) {
      if (p->pending) wp.SettleInReceipt(claim);
      claimIt();
      return {};
    }
    if (siblingHeld) {
      claimIt();  // the kit shares the sibling's claim
      return {};
    }
    wp.Preserve(dest, "grok: preserving identical unowned " + kind + " " + qrel +
                          "; identical bytes do not establish ownership");
    return {};
  }

  // A file both kits claim is updated like the kit's own, unless the
  // sibling's write over it was interrupted.
  const bool shared = siblingHeld && coOwned && !wp.siblings.Recovering(dest, h);
  if (siblingHeld && !shared) {
    if (coOwned || authorized) {
      if (p != nullptr) wp.next.Append(*p);
      wp.Preserve(dest, "grok: preserving sibling-owned " + kind + " " + qrel);
    } else {
      wp.notices.push_back("grok: deferring to sibling-owned " + kind + " " + qrel +
                           "; it updates when the owning kit refreshes");
    }
    return {};
  }
  if (unownedBack && !authorized) {
    wp.released.insert(dest);
    wp.Preserve(dest, "grok: preserving unowned " + kind + " " + qrel +
                          "; an interrupted --force write did not land and snapshot-authorized "
                          "--force is required");
    return {};
  }
  if (exists && p == nullptr && !authorized) {
    wp.Preserve(dest, "grok: preserving unowned " + kind + " " + qrel +
                          "; snapshot-authorized --force is required");
    return {};
  }
  if (exists && p != nullptr && !recoverable && (p->pending || h != p->sha256) && !authorized) {
    wp.next.Append(*p);
    wp.Preserve(dest, "grok: preserving modified " + kind + " " + qrel +
                          "; snapshot-authorized --force is required");
    return {};
  }
  if (!(p == nullptr || !p->pending || recoverable || authorized)) {
    wp.next.Append(*p);
    wp.Preserve(dest, "grok: preserving " + kind + " " + qrel +
                          " because interrupted-mutation recovery bytes no longer match");
    return {};
  }

  OwnershipClaim pending = claim;
  pending.pending = true;
  pending.previousSHA256 = exists ? h : std::string();
  pending.previousOwned = p != nullptr && !p->pending && exists && h == p->sha256;
  if (landed) {
    pending.previousOwned = true;
  } else if (recoverable) {
    // The first pre-image of an interrupted chain of writes stays on record.
    pending.previousSHA256 = p->previousSHA256;
    pending.previousOwned = p->previousOwned;
  }
  if (Error e = wp.StageReceipt(ctx, pending); e)
    return Errorf("grok: persist pending ownership for {}: {}", qdest, e);
  if (Error e = opencode::BeforeMutation(ctx, m, dest); e)
    return Errorf("grok: prepare {} mutation {}: {}", cls, qdest, e);
  if (Error e = fsutil::MkdirAll(pathx::Dir(dest), opencode::kDirMode); e)
    return Errorf("grok: create {} directory: {}", cls, e);
  if (Error e = fsutil::ValidateNoLinkPath(pathx::Clean(base), dest, false); e)
    return Errorf("grok: {} destination changed before write {}: {}", cls, qdest, e);
  if (exists) {
    if (!unchangedSince(dest, seen, current))
      return Error::New("grok: " + cls + " destination changed before write " + qdest);
  } else {
    auto now = fsutil::Lstat(dest);
    if (now.ok() || !fsutil::IsNotExist(now.error()))
      return Error::New("grok: " + cls + " destination appeared before write " + qdest);
  }
  if (Error e = fsutil::WriteFileAtomicNoFollow(dest, bytes, mode); e)
    return Errorf("grok: write {} file {}: {}", cls, qdest, e);
  if (Error e = opencode::AfterMutation(ctx, m, dest, bytes, mode); e)
    return Errorf("grok: record {} mutation {}: {}", cls, qdest, e);
  wp.SettleInReceipt(claim);
  claimIt();
  ++wp.writeCount;
  return {};
}

Error WriteSidecar(const ctx::Context& ctx, WritePolicy& wp, std::string_view rel,
                   const std::string& kind, uint32_t mode, std::string_view data) {
  return WriteOwned(ctx, wp, pathx::Dir(wp.lifecycle), wp.lifecycle, rel, kind,
                    opencode::kClassSidecar, data, mode);
}

Error ValidateClaimPath(const std::string& lifecycle, const std::string& base,
                        const std::string& native_root, const OwnershipClaim& claim) {
  if (claim.cls == opencode::kClassSidecar)
    return opencode::ValidateLifecyclePath(GrokMember(), lifecycle, claim.path, true);
  return opencode::ValidateIndexedNativePath(native_root, base, claim.path);
}

Error RemoveStale(const ctx::Context& ctx, WritePolicy& wp, const std::string& base,
                  const std::string& native_root) {
  const opencode::Member& m = GrokMember();
  std::set<std::string> claimed;
  for (const OwnershipClaim& c : wp.next.claims) claimed.insert(pathx::Clean(c.path));
  for (const auto& [key, claim] : wp.prior) {
    const std::string path = pathx::Clean(claim.path);
    if (wp.released.count(path) != 0 || claimed.count(path) != 0) continue;
    if (Error e = ValidateClaimPath(wp.lifecycle, base, native_root, claim); e)
      return Errorf("grok: stale ownership claim: {}", e);
    const std::string q = Quote(path);
    auto look = fsutil::Lstat(path);
    if (!look.ok()) {
      if (fsutil::IsNotExist(look.error())) {
        opencode::NoteMissingStale(ctx, m, path);
        continue;
      }
      return Errorf("grok: inspect stale path {}: {}", q, look.error());
    }
    if (look->IsSymlink() || !look->IsRegular())
      return Error::New("grok: refusing stale cleanup of non-regular or linked path " + q);
    auto bytes = fsutil::ReadFile(path);
    if (!bytes.ok()) return Errorf("grok: read stale path {}: {}", q, bytes.error());
    const std::string h = opencode::HashBytes(*bytes);
    if (wp.siblings.Lookup(path, h) != nullptr) continue;
    const bool removable = claim.pending && h == claim.previousSHA256 ? claim.previousOwned
                                                                      : h == claim.sha256;
    if (!removable) {
      wp.Preserve(path, "grok: preserving modified stale " + claim.kind + " " + q);
      continue;
    }
    if (Error e = opencode::BeforeMutation(ctx, m, path); e)
      return Errorf("grok: prepare stale removal {}: {}", q, e);
    if (!unchangedSince(path, *look, *bytes))
      return Error::New("grok: stale path changed before removal " + q);
    if (::unlink(path.c_str()) != 0)
      return Errorf("grok: remove stale path {}: {}", q, fsutil::Errno(errno));
    if (Error e = opencode::AfterRemoval(ctx, m, path); e)
      return Errorf("grok: record stale removal {}: {}", q, e);
    wp.warnings.push_back("grok: removed stale owned " + claim.kind + " " + q);
  }
  return {};
}

}  // namespace zv::grok
