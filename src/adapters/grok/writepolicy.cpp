#include "adapters/grok/writepolicy.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "adapters/opencode/stale.h"
#include "adapters/opencode/batch.h"
#include "adapters/opencode/lifecycle.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "runtime/fsutil/anchored.h"
#include "runtime/fsutil/atomic.h"
#include "runtime/fsutil/errors.h"
#include "runtime/fsutil/file.h"

namespace zv::grok {
namespace {

using opencode::OwnedLook;
using opencode::OwnedWrite;
using opencode::OwnershipClaim;
using opencode::StagedWrite;
using opencode::StageOwned;
using opencode::WritePolicy;
using strutil::Quote;

// Whether path is still the regular file seen before, with the same bytes.
}  // namespace

const opencode::Member& GrokMember() {
  static const opencode::Member m{"grok"};
  return m;
}

namespace {

void claimNext(WritePolicy& wp, const OwnershipClaim& claim) {
  wp.next.Append(claim);
  if (claim.cls == opencode::kClassNative) wp.native.push_back(claim.path);
}

Result<std::optional<StagedWrite>> stageOwned(WritePolicy& wp, const std::string& dest,
                                              OwnedWrite& in) {
  using Out = std::optional<StagedWrite>;
  const std::string& kind = in.kind;
  const std::string& cls = in.cls;
  StagedWrite s = opencode::StageWrite(dest, in, wp.KitName());
  OwnershipClaim& claim = s.claim;
  const std::string qdest = Quote(dest);
  wp.written.push_back(dest);

  auto look = fsutil::Lstat(dest);
  const bool exists = look.ok();
  s.existed = exists;
  if (!exists && !fsutil::IsNotExist(look.error()))
    return Errorf("grok: inspect {} destination {}: {}", cls, qdest, look.error());
  const OwnershipClaim* p = nullptr;
  if (auto it = wp.prior.find(dest); it != wp.prior.end()) p = &it->second;
  if (p != nullptr && p->cls != cls)
    return Error::New("grok: ownership class changed for " + qdest);

  std::string h;
  if (exists) {
    s.seen = *look;
    if (s.seen.IsSymlink() || !s.seen.IsRegular())
      return Error::New("grok: refusing " + cls + " write over non-regular or linked path " +
                        qdest);
    auto read = fsutil::ReadFile(dest);
    if (!read.ok()) return Errorf("grok: read {} collision {}: {}", cls, qdest, read.error());
    s.snapshot = std::move(read).value();
    h = opencode::HashBytes(s.snapshot);
  }

  OwnedLook seen{p, exists, h, exists && wp.siblings.Lookup(dest, h) != nullptr,
                 exists && wp.siblings.Recovering(dest, h)};
  if (!StageOwned(wp, claim, seen, kind, in.relPath, false, {}, &s.pending)) return Out();
  return Out(std::move(s));
}

Error landOwned(const ctx::Context& ctx, WritePolicy& wp, const StagedWrite& s) {
  const opencode::Member& m = GrokMember();
  const std::string& dest = s.dest;
  const std::string& cls = s.cls;
  const std::string qdest = Quote(dest);
  if (Error e = opencode::BeforeMutation(ctx, m, dest); e)
    return Errorf("grok: prepare {} mutation {}: {}", cls, qdest, e);
  if (Error e = fsutil::MkdirAll(pathx::Dir(dest), opencode::kDirMode); e)
    return Errorf("grok: create {} directory: {}", cls, e);
  if (Error e = fsutil::ValidateNoLinkPath(s.anchor, dest, false); e)
    return Errorf("grok: {} destination changed before write {}: {}", cls, qdest, e);
  if (s.existed) {
    if (!opencode::UnchangedSince(dest, s.seen, s.snapshot))
      return Error::New("grok: " + cls + " destination changed before write " + qdest);
  } else {
    auto now = fsutil::Lstat(dest);
    if (now.ok() || !fsutil::IsNotExist(now.error()))
      return Error::New("grok: " + cls + " destination appeared before write " + qdest);
  }
  if (Error e = fsutil::WriteFileAtomicNoFollow(dest, s.data, s.mode); e)
    return Errorf("grok: write {} file {}: {}", cls, qdest, e);
  if (Error e = opencode::AfterMutation(ctx, m, dest, s.data, s.mode); e)
    return Errorf("grok: record {} mutation {}: {}", cls, qdest, e);
  wp.SettleInReceipt(s.claim);
  claimNext(wp, s.claim);
  ++wp.writeCount;
  return {};
}

// A group's failed save is reported as the save for its first file, the
// one that would have been saved first had each been saved alone.
Error saveFailed(const std::vector<StagedWrite>& group, const Error& e) {
  return Errorf("grok: persist pending ownership for {}: {}", Quote(group[0].dest), e);
}

}  // namespace

const opencode::WriteSteps& GrokWriteSteps() {
  static const opencode::WriteSteps steps{stageOwned, landOwned, saveFailed};
  return steps;
}

Error WriteOwned(const ctx::Context& ctx, WritePolicy& wp, const std::string& base,
                 const std::string& root, std::string_view rel, const std::string& kind,
                 const std::string& cls, std::string_view data, uint32_t mode) {
  opencode::GroupedWrites one(ctx, wp, GrokWriteSteps());
  if (Error e = one.Add(OwnedWrite{base, root, std::string(rel), kind, cls, std::string(data),
                                   mode}))
    return e;
  return one.Flush();
}

OwnedWrite SidecarWrite(const WritePolicy& wp, std::string rel, std::string kind,
                        std::string data, uint32_t mode) {
  return OwnedWrite{pathx::Dir(wp.lifecycle), wp.lifecycle,          std::move(rel),
                    std::move(kind),          opencode::kClassSidecar, std::move(data),
                    mode};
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
  std::set<std::string> claimed;
  for (const OwnershipClaim& c : wp.next.claims) claimed.insert(pathx::Clean(c.path));
  for (const auto& [key, claim] : wp.prior) {
    const std::string path = pathx::Clean(claim.path);
    if (wp.released.count(path) != 0 || claimed.count(path) != 0) continue;
    if (Error e = ValidateClaimPath(wp.lifecycle, base, native_root, claim); e)
      return Errorf("grok: stale ownership claim: {}", e);
    if (Error e = opencode::RemoveStaleClaimedFile(ctx, wp, path, claim); e) return e;
  }
  return {};
}

}  // namespace zv::grok
