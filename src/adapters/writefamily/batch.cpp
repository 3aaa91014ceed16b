/*
 * Takes owned writes from content to disk: the bytes are normalised and hashed, the destination is
 * inspected, the write is staged with its claims, and staged writes land in groups. GroupedWrites
 * drives this through the member's stage and land steps, for which StageOverSiblingPaths and
 * LandOwned are ready-made halves. The shared state is the WritePolicy, whose receipt must hold a
 * group's pending claims, saved, before the first file of that group changes. What
 * InspectDestination saw is kept in the StagedWrite, so that LandOwned can refuse a file that
 * changed in between.
 */
#include "adapters/writefamily/batch.h"

#include <algorithm>
#include <utility>

#include "adapters/framework/marker.h"
#include "adapters/writefamily/stale.h"
#include "base/parallel/parallel.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"

namespace zv::writefamily {
namespace {

using strutil::Quote;

constexpr size_t kMaxGroup = 64;
// Below this much data, threads cost more than they save.
constexpr size_t kParallelBytes = 4u << 20;
constexpr unsigned kMaxWorkers = 4;

}  // namespace

// The result vector gets its full size first, so each worker touches only its own string and its
// own slot. The pointers must therefore be distinct.
void NormalizeAndHash(const std::vector<std::string*>& data, std::vector<std::string>* hashes) {
  hashes->assign(data.size(), std::string());
  auto one = [&](size_t i) {
    *data[i] = TakeNormalizedContent(std::move(*data[i]));
    (*hashes)[i] = HashBytes(*data[i]);
  };
  size_t total = 0;
  for (const std::string* d : data) total += d->size();
  // The size before normalising decides: 4194303 bytes in total run on one worker, 4194304 on up
  // to four.
  parallel::ForEach(data.size(), total < kParallelBytes ? 1 : kMaxWorkers, one);
}

void PrepareContents(std::vector<OwnedWrite>& writes) {
  std::vector<std::string*> data;
  data.reserve(writes.size());
  // These pointers reach into writes, which must not be resized until the hashes are in.
  for (OwnedWrite& w : writes) data.push_back(&w.data);
  std::vector<std::string> hashes;
  NormalizeAndHash(data, &hashes);
  for (size_t i = 0; i < writes.size(); ++i) {
    writes[i].sha256 = std::move(hashes[i]);
    writes[i].prepared = true;
  }
}

// Moves the bytes out of w, so it can be called only once for each write.
std::string TakeContent(OwnedWrite& w, std::string* sha256) {
  if (w.prepared) {
    *sha256 = std::move(w.sha256);
    return std::move(w.data);
  }
  std::string data = TakeNormalizedContent(std::move(w.data));
  *sha256 = HashBytes(data);
  return data;
}

// Leaves pending, existed, seen and snapshot unset; the inspection and the ownership decision fill
// them in.
StagedWrite StageWrite(const std::string& dest, OwnedWrite& w, const std::string& kit) {
  StagedWrite s;
  s.anchor = pathx::Clean(w.anchor);
  s.dest = dest;
  s.kind = w.kind;
  s.cls = w.cls;
  s.mode = w.mode;
  std::string sha256;
  s.data = TakeContent(w, &sha256);
  OwnershipClaim& claim = s.claim;
  claim.path = dest;
  claim.sha256 = std::move(sha256);
  claim.kind = w.kind;
  claim.kit = kit;
  claim.cls = w.cls;
  return s;
}

Result<OwnedLook> InspectDestination(WritePolicy& wp, StagedWrite& s) {
  const std::string prefix = wp.member.Prefix();
  const std::string& dest = s.dest;
  const std::string& cls = s.cls;
  // Listed before any check, so a destination that is then refused is on the written list too.
  wp.written.push_back(dest);
  auto look = fsutil::Lstat(dest);
  s.existed = look.ok();
  // A missing file is a normal case; any other failure leaves the state of the path unknown and
  // stops the write.
  if (!s.existed && !fsutil::IsNotExist(look.error()))
    return Errorf("{}inspect {} destination {}: {}", prefix, cls, Quote(dest), look.error());
  OwnedLook seen;
  // Points into wp.prior, so that entry must stay in place while the look is in use.
  if (auto it = wp.prior.find(dest); it != wp.prior.end()) seen.prior = &it->second;
  if (seen.prior != nullptr && seen.prior->cls != cls)
    return Error::New(prefix + "ownership class changed for " + Quote(dest));
  seen.exists = s.existed;
  if (s.existed) {
    s.seen = *look;
    if (s.seen.IsSymlink() || !s.seen.IsRegular())
      return Error::New(prefix + "refusing " + cls + " write over non-regular or linked path " +
                        Quote(dest));
    auto read = fsutil::ReadFile(dest);
    if (!read.ok())
      return Errorf("{}read {} collision {}: {}", prefix, cls, Quote(dest), read.error());
    s.snapshot = std::move(read).value();
    seen.current = HashBytes(s.snapshot);
  }
  return seen;
}

Result<std::optional<StagedWrite>> StageOverSiblingPaths(WritePolicy& wp, const std::string& dest,
                                                         OwnedWrite& w,
                                                         const StageWording& wording) {
  using Out = std::optional<StagedWrite>;
  StagedWrite s = StageWrite(dest, w, wp.KitName());
  auto seen = InspectDestination(wp, s);
  if (!seen.ok()) return seen.error();
  // Siblings are asked about the exact bytes on disk, so there is nothing to ask when the file is
  // missing.
  if (seen->exists) {
    seen->siblingHeld = wp.siblings.Lookup(dest, seen->current) != nullptr;
    seen->siblingRecovering = wp.siblings.Recovering(dest, seen->current);
  }
  // False means that nothing is to land, which is an empty result and not an error.
  if (!StageOwned(wp, s.claim, *seen, s.kind, w.relPath, false, wording, &s.pending))
    return Out();
  return Out(std::move(s));
}

// The claim is settled only after the file is written and the observer has recorded it. A failure
// at any earlier step returns with the claim unsettled and absent from the next index.
Error LandOwned(const ctx::Context& ctx, WritePolicy& wp, const StagedWrite& s) {
  const Member& m = wp.member;
  const std::string prefix = m.Prefix();
  const std::string& dest = s.dest;
  const std::string& cls = s.cls;
  const std::string q = Quote(dest);
  if (Error e = BeforeMutation(ctx, m, dest); e)
    return Errorf("{}prepare {} mutation {}: {}", prefix, cls, q, e);
  if (Error e = fsutil::MkdirAll(pathx::Dir(dest), kDirMode); e)
    return Errorf("{}create {} directory: {}", prefix, cls, e);
  // Runs after MkdirAll, so the folders just created are checked as well.
  if (Error e = fsutil::ValidateNoLinkPath(s.anchor, dest, false); e)
    return Errorf("{}{} destination changed before write {}: {}", prefix, cls, q, e);
  if (s.existed) {
    if (!UnchangedSince(dest, s.seen, s.snapshot))
      return Error::New(prefix + cls + " destination changed before write " + q);
  } else {
    // A file that was missing at the decision must still be missing, or the write would replace
    // bytes nobody judged.
    auto now = fsutil::Lstat(dest);
    if (now.ok() || !fsutil::IsNotExist(now.error()))
      return Error::New(prefix + cls + " destination appeared before write " + q);
  }
  if (Error e = fsutil::WriteFileAtomicNoFollow(dest, s.data, s.mode); e)
    return Errorf("{}write {} file {}: {}", prefix, cls, q, e);
  if (Error e = AfterMutation(ctx, m, dest, s.data, s.mode); e)
    return Errorf("{}record {} mutation {}: {}", prefix, cls, q, e);
  wp.SettleInReceipt(s.claim);
  wp.next.Append(s.claim);
  if (s.claim.cls == kClassNative) wp.native.push_back(s.claim.path);
  ++wp.writeCount;
  return {};
}

OwnedWrite SidecarWrite(const WritePolicy& wp, std::string rel, std::string kind, std::string data,
                        uint32_t mode) {
  return OwnedWrite{
      pathx::Dir(wp.lifecycle), wp.lifecycle, std::move(rel), std::move(kind), kClassSidecar,
      std::move(data),          mode};
}

std::string GroupDestKey(const std::string& path) { return framework::CollisionKey(path); }

// Keeps references only, so the context, policy and steps must outlive this object. Staged writes
// land only through Flush, not on destruction.
GroupedWrites::GroupedWrites(const ctx::Context& ctx, WritePolicy& wp, const WriteSteps& steps)
    : ctx_(ctx), wp_(wp), steps_(steps) {}

Error GroupedWrites::Add(OwnedWrite w) {
  auto safe = SafeDestination(wp_.member, w.anchor, w.root, w.relPath);
  if (!safe.ok()) {
    if (Error e = Flush()) return e;
    return safe.error();
  }
  const std::string dest = pathx::Clean(*safe);
  std::string key = GroupDestKey(dest);
  // The earlier write to this key may still be only staged; landing it first lets the stage step
  // see its bytes on disk.
  if (keys_.count(key) != 0) {
    if (Error e = Flush()) return e;
  }
  auto staged = steps_.stage(wp_, dest, w);
  if (!staged.ok()) {
    if (Error e = Flush()) return e;
    return staged.error();
  }
  // Inserted after the possible flush above, which clears the set, and also when the write turns
  // out not to land.
  keys_.insert(std::move(key));
  if (!staged->has_value()) return {};
  staged_.push_back(std::move(**staged));
  if (staged_.size() < threshold_) return {};
  // Starting from 1, full groups hold 1, 2, 4 and so on up to 64 writes. A flush forced early does
  // not raise the threshold.
  threshold_ = std::min(threshold_ * 2, kMaxGroup);
  return Flush();
}

Error GroupedWrites::AddAll(std::vector<OwnedWrite> writes) {
  PrepareContents(writes);
  for (OwnedWrite& w : writes) {
    if (Error e = Add(std::move(w))) return e;
  }
  return {};
}

// Saves all pending claims of the group once, then lands its writes in the order they were staged.
Error GroupedWrites::Flush() {
  // Cleared even when nothing is staged, since writes that were decided not to land leave keys
  // too.
  keys_.clear();
  if (staged_.empty()) return {};
  // The group is taken out first, so after a failure a later Flush does not try these writes
  // again.
  std::vector<StagedWrite> group = std::move(staged_);
  staged_.clear();
  for (const StagedWrite& s : group) wp_.MergeIntoReceipt(s.pending);
  if (Error e = wp_.SaveReceipt(ctx_)) return steps_.saveFailed(group, e);
  // The first failure ends the group; the writes after it stay off the disk, with their pending
  // claims already saved.
  for (const StagedWrite& s : group) {
    if (Error e = steps_.land(ctx_, wp_, s)) return e;
  }
  return {};
}

}  // namespace zv::writefamily
