/*
 * Removes files that earlier ownership claims cover but the new ones don't. RemoveStaleClaims
 * walks the prior claims in the shared WritePolicy, skips those released or claimed again, and
 * passes the rest through a path check to a removal function. RemoveStaleClaimedFile judges a file
 * by its hash, then runs BeforeMutation, UnchangedSince, unlink and AfterRemoval in that order.
 */
#include "adapters/writefamily/stale.h"

#include <unistd.h>

#include <cerrno>
#include <set>

#include "adapters/writefamily/lifecycle.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"

namespace zv::writefamily {

using strutil::Quote;

bool UnchangedSince(const std::string& path, const fsutil::FileInfo& seen,
                    const std::string& bytes) {
  // Lstat describes the path itself, so a link put there since the first look shows as a link
  // instead of being followed.
  auto now = fsutil::Lstat(path);
  if (!now.ok() || !now->IsRegular() || now->IsSymlink() || !fsutil::SameFile(*now, seen))
    return false;
  auto read = fsutil::ReadFile(path);
  return read.ok() && *read == bytes;
}

Error RemoveStaleClaimedFile(const ctx::Context& ctx, WritePolicy& wp, const std::string& path,
                             const OwnershipClaim& claim) {
  const Member& m = wp.member;
  const std::string p = m.Prefix();
  const std::string q = Quote(path);
  auto look = fsutil::Lstat(path);
  if (!look.ok()) {
    if (fsutil::IsNotExist(look.error())) {
      NoteMissingStale(ctx, m, path);
      return {};
    }
    return Errorf("{}inspect stale path {}: {}", p, q, look.error());
  }
  if (look->IsSymlink() || !look->IsRegular())
    return Error::New(p + "refusing stale cleanup of non-regular or linked path " + q);
  auto bytes = fsutil::ReadFile(path);
  if (!bytes.ok()) return Errorf("{}read stale path {}: {}", p, q, bytes.error());
  const std::string h = HashBytes(*bytes);
  if (wp.siblings.Lookup(path, h) != nullptr) return {};
  // A pending claim can match two contents. With previousSHA256 A and sha256 B, a file hashing to
  // A is removable only if previousOwned is set, one hashing to B is removable, and one hashing to
  // C is preserved.
  const bool removable =
      claim.pending && h == claim.previousSHA256 ? claim.previousOwned : h == claim.sha256;
  if (!removable) {
    wp.Preserve(path, p + "preserving modified stale " + claim.kind + " " + q);
    return {};
  }
  if (Error e = BeforeMutation(ctx, m, path); e)
    return Errorf("{}prepare stale removal {}: {}", p, q, e);
  // BeforeMutation ran after the hash was taken, so the file is compared again before the unlink.
  if (!UnchangedSince(path, *look, *bytes))
    return Error::New(p + "stale path changed before removal " + q);
  if (::unlink(path.c_str()) != 0)
    return Errorf("{}remove stale path {}: {}", p, q, fsutil::Errno(errno));
  if (Error e = AfterRemoval(ctx, m, path); e)
    return Errorf("{}record stale removal {}: {}", p, q, e);
  wp.warnings.push_back(p + "removed stale owned " + claim.kind + " " + q);
  return {};
}

Error RemoveStaleClaims(const ctx::Context& ctx, WritePolicy& wp, const ClaimPathCheck& check,
                        const StaleRemoval& remove) {
  std::set<std::string> claimed;
  // Claims are compared by cleaned path, so released must hold cleaned paths too.
  for (const OwnershipClaim& c : wp.next.claims) claimed.insert(pathx::Clean(c.path));
  for (const auto& [key, claim] : wp.prior) {
    const std::string path = pathx::Clean(claim.path);
    if (wp.released.count(path) != 0 || claimed.count(path) != 0) continue;
    if (Error e = check(claim); e)
      return Errorf("{}stale ownership claim: {}", wp.member.Prefix(), e);
    if (Error e = remove(ctx, wp, path, claim); e) return e;
  }
  return {};
}

}  // namespace zv::writefamily
