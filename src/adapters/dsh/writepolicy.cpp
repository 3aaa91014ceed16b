#include "adapters/dsh/writepolicy.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

#include "adapters/adapter/marker.h"
#include "adapters/dsh/rulesblock.h"
#include "adapters/opencode/stale.h"
#include "adapters/opencode/batch.h"
#include "adapters/opencode/lifecycle.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "runtime/fsutil/anchored.h"
#include "runtime/fsutil/atomic.h"
#include "runtime/fsutil/errors.h"
#include "runtime/fsutil/file.h"

namespace zv::dsh {
namespace {

using opencode::OwnershipClaim;
using opencode::WritePolicy;
using strutil::Quote;

constexpr size_t kMaxGroup = 64;

struct StagedWrite {
  OwnedWrite write;  // data normalised
  std::string dest;
  OwnershipClaim claim;
  OwnershipClaim pending;
  fsutil::FileInfo info;
  bool existed = false;
  std::string snapshot;
};

void claimNext(WritePolicy& wp, const OwnershipClaim& claim) {
  wp.next.Append(claim);
  if (claim.cls == opencode::kClassNative) wp.native.push_back(claim.path);
}

// Decides one write; a staged write is returned when it is to land.
Result<std::optional<StagedWrite>> stageOwned(WritePolicy& wp, const std::string& dest,
                                              OwnedWrite&& in) {
  using Out = std::optional<StagedWrite>;
  StagedWrite s;
  s.write = std::move(in);
  std::string want;
  if (s.write.prepared) {
    want = std::move(s.write.sha256);
  } else {
    s.write.data = opencode::TakeNormalizedContent(std::move(s.write.data));
    want = opencode::HashBytes(s.write.data);
  }
  s.dest = dest;
  const std::string& cls = s.write.cls;
  const std::string& kind = s.write.kind;
  const std::string qdest = Quote(dest);
  s.claim.path = dest;
  s.claim.sha256 = want;
  s.claim.kind = kind;
  s.claim.kit = wp.KitName();
  s.claim.cls = cls;
  wp.written.push_back(dest);

  auto look = fsutil::Lstat(dest);
  s.existed = look.ok();
  if (!s.existed && !fsutil::IsNotExist(look.error()))
    return Errorf("dsh: inspect {} destination {}: {}", cls, qdest, look.error());
  const OwnershipClaim* p = nullptr;
  if (auto it = wp.prior.find(dest); it != wp.prior.end()) p = &it->second;
  if (p != nullptr && p->cls != cls) return Error::New("dsh: ownership class changed for " + qdest);
  std::string cur;
  if (s.existed) {
    s.info = *look;
    if (s.info.IsSymlink() || !s.info.IsRegular())
      return Error::New("dsh: refusing " + cls + " write over non-regular or linked path " + qdest);
    auto read = fsutil::ReadFile(dest);
    if (!read.ok()) return Errorf("dsh: read {} collision {}: {}", cls, qdest, read.error());
    s.snapshot = std::move(read).value();
    cur = opencode::HashBytes(s.snapshot);
  }

  opencode::OwnedLook seen{p, s.existed, cur,
                           s.existed && wp.siblings.Lookup(dest, cur) != nullptr,
                           s.existed && wp.siblings.Recovering(dest, cur)};
  opencode::StageWording wording;
  wording.interruptedUnowned =
      "{kind} {rel}; an interrupted --force write never replaced it, and snapshot-authorized "
      "--force is required to resume";
  if (!opencode::StageOwned(wp, s.claim, seen, kind, s.write.relPath, false, wording,
                            &s.pending)) {
    return Out();
  }
  return Out(std::move(s));
}

Error landWrite(const ctx::Context& ctx, WritePolicy& wp, const StagedWrite& s) {
  const opencode::Member& m = DshMember();
  const std::string& cls = s.write.cls;
  const std::string q = Quote(s.dest);
  if (Error e = opencode::BeforeMutation(ctx, m, s.dest); e)
    return Errorf("dsh: prepare {} mutation {}: {}", cls, q, e);
  if (Error e = fsutil::MkdirAll(pathx::Dir(s.dest), opencode::kDirMode); e)
    return Errorf("dsh: create {} directory: {}", cls, e);
  if (Error e = fsutil::ValidateNoLinkPath(pathx::Clean(s.write.anchor), s.dest, false); e)
    return Errorf("dsh: {} destination changed before write {}: {}", cls, q, e);
  if (s.existed) {
    if (!opencode::UnchangedSince(s.dest, s.info, s.snapshot))
      return Error::New("dsh: " + cls + " destination changed before write " + q);
  } else {
    auto now = fsutil::Lstat(s.dest);
    if (now.ok() || !fsutil::IsNotExist(now.error()))
      return Error::New("dsh: " + cls + " destination appeared before write " + q);
  }
  if (Error e = fsutil::WriteFileAtomicNoFollow(s.dest, s.write.data, s.write.mode); e)
    return Errorf("dsh: write {} file {}: {}", cls, q, e);
  if (Error e = opencode::AfterMutation(ctx, m, s.dest, s.write.data, s.write.mode); e)
    return Errorf("dsh: record {} mutation {}: {}", cls, q, e);
  wp.SettleInReceipt(s.claim);
  claimNext(wp, s.claim);
  ++wp.writeCount;
  return {};
}

Error landStaged(const ctx::Context& ctx, WritePolicy& wp, const std::vector<StagedWrite>& staged) {
  if (staged.empty()) return {};
  for (const StagedWrite& s : staged) wp.MergeIntoReceipt(s.pending);
  if (Error e = opencode::SaveOwnership(ctx, DshMember(), wp.lifecycle, wp.receipt); e) {
    if (staged.size() == 1)
      return Errorf("dsh: persist pending ownership for {}: {}", Quote(staged[0].dest), e);
    return Errorf("dsh: persist pending ownership for {} files from {}: {}", staged.size(),
                  Quote(staged[0].dest), e);
  }
  for (const StagedWrite& s : staged) {
    if (Error e = landWrite(ctx, wp, s); e) return e;
  }
  return {};
}

Error stripStaleRulesBlock(const ctx::Context& ctx, WritePolicy& wp, const std::string& anchor,
                           const std::string& native_root, const OwnershipClaim& claim) {
  const opencode::Member& m = DshMember();
  const std::string path = pathx::Clean(claim.path);
  const std::string expected = pathx::Clean(pathx::Join({native_root, "AGENTS.md"}));
  const std::string q = Quote(path);
  if (path != expected)
    return Error::New("dsh: stale rules path " + q + " does not match expected " + Quote(expected));
  if (Error e = fsutil::ValidateNoLinkPath(pathx::Clean(anchor), pathx::Dir(path), false); e)
    return Errorf("dsh: unsafe stale rules path {}: {}", q, e);
  auto look = fsutil::Lstat(path);
  if (look.ok() && look->IsSymlink()) {
    wp.next.Append(claim);
    wp.warnings.push_back(adapter::LinkedStaleAgentsMDWarning("dsh", path, true));
    return {};
  }
  std::string text;
  if (!look.ok()) {
    if (!fsutil::IsNotExist(look.error()))
      return Errorf("dsh: inspect stale rules file {}: {}", q, look.error());
  } else {
    if (!look->IsRegular())
      return Error::New("dsh: refusing stale rules strip over non-regular or linked " + q);
    auto read = fsutil::ReadFile(path);
    if (!read.ok()) return Errorf("dsh: read stale rules file {}: {}", q, read.error());
    text = std::move(read).value();
  }
  const std::string kit = claim.kit;
  PlannedRulesStrip plan = PlanOwnedRulesStrip(text, RulesStartMarker(kit), RulesEndMarker(kit),
                                               claim.sha256, claim.separator);
  if (!plan.Strip) {
    wp.next.Append(claim);
    wp.warnings.push_back("dsh: stale rules block in " + q +
                          " preserved (modified, malformed, or duplicate)");
    return {};
  }
  if (Error e = fsutil::ValidateNoLinkPath(pathx::Clean(anchor), pathx::Dir(path), false); e)
    return Errorf("dsh: stale rules path became unsafe before strip: {}", e);
  if (!opencode::UnchangedSince(path, *look, text))
    return Error::New("dsh: stale rules file changed before strip");
  if (Error e = opencode::BeforeMutation(ctx, m, path); e)
    return Errorf("dsh: prepare stale rules strip: {}", e);
  const uint32_t mode = look->Perm() | 0200;
  if (Error e = fsutil::WriteFileAtomicNoFollow(path, plan.Text, mode); e)
    return Errorf("dsh: write stale rules strip: {}", e);
  if (Error e = opencode::AfterMutation(ctx, m, path, plan.Text, mode); e)
    return Errorf("dsh: record stale rules strip: {}", e);
  wp.warnings.push_back("dsh: stripped stale rules block from " + q);
  return {};
}

}  // namespace

const opencode::Member& DshMember() {
  static const opencode::Member m{"dsh"};
  return m;
}

OwnedWrite SidecarWrite(const WritePolicy& wp, std::string rel, std::string kind,
                        std::string data, uint32_t mode) {
  return OwnedWrite{pathx::Dir(wp.lifecycle), wp.lifecycle,          std::move(rel),
                    std::move(kind),          opencode::kClassSidecar, std::move(data),
                    mode};
}

std::string BatchDestKey(const std::string& path) { return adapter::CollisionKey(path); }

Error WriteOwnedBatch(const ctx::Context& ctx, WritePolicy& wp, std::vector<OwnedWrite> writes) {
  {
    std::vector<std::string*> data;
    data.reserve(writes.size());
    for (OwnedWrite& w : writes) data.push_back(&w.data);
    std::vector<std::string> hashes;
    opencode::NormalizeAndHash(data, &hashes);
    for (size_t i = 0; i < writes.size(); ++i) {
      writes[i].sha256 = std::move(hashes[i]);
      writes[i].prepared = true;
    }
  }
  std::vector<StagedWrite> pending;
  std::set<std::string> keys;
  size_t threshold = 1;
  for (OwnedWrite& w : writes) {
    auto safe = opencode::SafeDestination(DshMember(), w.anchor, w.root, w.relPath);
    if (!safe.ok()) return safe.error();
    const std::string dest = pathx::Clean(*safe);
    const std::string key = BatchDestKey(dest);
    if (keys.count(key) != 0) {
      // The earlier write must be on disk before this one is decided.
      if (Error e = landStaged(ctx, wp, pending); e) return e;
      pending.clear();
      keys.clear();
    }
    keys.insert(key);
    auto staged = stageOwned(wp, dest, std::move(w));
    if (!staged.ok()) return staged.error();
    if (!staged->has_value()) continue;
    pending.push_back(std::move(**staged));
    if (pending.size() >= threshold) {
      if (Error e = landStaged(ctx, wp, pending); e) return e;
      pending.clear();
      keys.clear();
      threshold = std::min(threshold * 2, kMaxGroup);
    }
  }
  return landStaged(ctx, wp, pending);
}

Error WriteSidecar(const ctx::Context& ctx, WritePolicy& wp, std::string rel, std::string kind,
                   uint32_t mode, std::string data) {
  return WriteOwnedBatch(
      ctx, wp, {SidecarWrite(wp, std::move(rel), std::move(kind), std::move(data), mode)});
}

Error ValidateRulesBlockPath(const std::string& anchor, const std::string& native_root,
                             const std::string& path) {
  if (!pathx::IsAbs(path)) return Error::New("rules block path " + Quote(path) + " is not absolute");
  const std::string clean = pathx::Clean(path);
  const std::string expected = pathx::Clean(pathx::Join({native_root, "AGENTS.md"}));
  if (clean != expected)
    return Error::New("rules block path " + Quote(path) + " does not match expected rules target " +
                      Quote(expected));
  if (Error e = fsutil::ValidateNoLinkPath(pathx::Clean(anchor), pathx::Dir(clean), false); e)
    return Errorf("rules block path {} is unsafe: {}", Quote(path), e);
  return {};
}

Error ValidateClaimPath(const std::string& lifecycle, const std::string& anchor,
                        const std::string& native_root, const OwnershipClaim& claim) {
  if (claim.cls == opencode::kClassSidecar)
    return opencode::ValidateLifecyclePath(DshMember(), lifecycle, claim.path, true);
  if (claim.cls == opencode::kClassRulesBlock)
    return ValidateRulesBlockPath(anchor, native_root, claim.path);
  return opencode::ValidateIndexedNativePath(native_root, anchor, claim.path);
}

Error RemoveStale(const ctx::Context& ctx, WritePolicy& wp, const std::string& anchor,
                  const std::string& native_root) {
  std::set<std::string> claimed;
  for (const OwnershipClaim& c : wp.next.claims) claimed.insert(pathx::Clean(c.path));
  for (const auto& [key, claim] : wp.prior) {
    const std::string path = pathx::Clean(claim.path);
    if (wp.released.count(path) != 0 || claimed.count(path) != 0) continue;
    if (Error e = ValidateClaimPath(wp.lifecycle, anchor, native_root, claim); e)
      return Errorf("dsh: stale ownership claim: {}", e);
    if (claim.cls == opencode::kClassRulesBlock) {
      if (Error e = stripStaleRulesBlock(ctx, wp, anchor, native_root, claim); e) return e;
      continue;
    }
    if (Error e = opencode::RemoveStaleClaimedFile(ctx, wp, path, claim); e) return e;
  }
  return {};
}

}  // namespace zv::dsh
