/*
 * Turns the writes of a DSH emission into files while keeping the ownership index ahead of the
 * disk. WriteOwnedBatch checks and stages each write, and LandStaged saves the pending claims of a
 * group before it lands the files. RemoveStale then deals with claims that were not renewed,
 * validating each path by its class and stripping an old rules block in place. All of them work on
 * the caller's WritePolicy, which gathers the receipt, the next claims and the warnings.
 */
#include "adapters/dsh/writepolicy.h"

#include <algorithm>
#include <optional>
#include <set>

#include "adapters/dsh/rulesblock.h"
#include "adapters/framework/marker.h"
#include "adapters/writefamily/batch.h"
#include "adapters/writefamily/lifecycle.h"
#include "adapters/writefamily/stale.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::dsh {
namespace {

using strutil::Quote;
using writefamily::OwnershipClaim;
using writefamily::StagedWrite;
using writefamily::WritePolicy;

// Groups grow up to this size, which limits how often LandStaged saves the index: 100 staged
// writes with distinct keys land as 1, 2, 4, 8, 16, 32 and 37, so seven saves instead of 100.
constexpr size_t kMaxGroup = 64;

// Decides one write; a staged write is returned when it is to land.
Result<std::optional<StagedWrite>> StageOwned(WritePolicy& wp, const std::string& dest,
                                              OwnedWrite& in) {
  writefamily::StageWording wording;
  wording.interruptedUnowned =
      "{kind} {rel}; an interrupted --force write never replaced it, and snapshot-authorized "
      "--force is required to resume";
  return writefamily::StageOverSiblingPaths(wp, dest, in, wording);
}

// Lands one group. The first failing write ends the loop, and the writes after it stay recorded as
// pending in the saved index, where the next emission can find them.
Error LandStaged(const ctx::Context& ctx, WritePolicy& wp, const std::vector<StagedWrite>& staged) {
  if (staged.empty()) return {};
  for (const StagedWrite& s : staged) wp.MergeIntoReceipt(s.pending);
  // Must come before the loop that lands files; otherwise an interruption could leave a file on
  // disk that no claim accounts for.
  if (Error e = writefamily::SaveOwnership(ctx, DshMember(), wp.lifecycle, wp.receipt); e) {
    if (staged.size() == 1)
      return Errorf("dsh: persist pending ownership for {}: {}", Quote(staged[0].dest), e);
    return Errorf("dsh: persist pending ownership for {} files from {}: {}", staged.size(),
                  Quote(staged[0].dest), e);
  }
  for (const StagedWrite& s : staged) {
    if (Error e = writefamily::LandOwned(ctx, wp, s); e) return e;
  }
  return {};
}

// Takes the kit's block out of AGENTS.md when it still matches the claim. When it does not, or the
// file is a link, the claim moves to wp.next with a warning, so the record of the block is not
// lost; a failed check or write is an error.
Error StripStaleRulesBlock(const ctx::Context& ctx, WritePolicy& wp, const std::string& anchor,
                           const std::string& native_root, const OwnershipClaim& claim) {
  const writefamily::Member& m = DshMember();
  const std::string path = pathx::Clean(claim.path);
  const std::string expected = pathx::Clean(pathx::Join({native_root, "AGENTS.md"}));
  const std::string q = Quote(path);
  if (path != expected)
    return Error::New("dsh: stale rules path " + q + " does not match expected " + Quote(expected));
  // Ends at the parent folder, because a link at the file itself is answered by the warning below.
  if (Error e = fsutil::ValidateNoLinkPath(pathx::Clean(anchor), pathx::Dir(path), false); e)
    return Errorf("dsh: unsafe stale rules path {}: {}", q, e);
  auto look = fsutil::Lstat(path);
  if (look.ok() && look->IsSymlink()) {
    wp.next.Append(claim);
    wp.warnings.push_back(framework::LinkedStaleAgentsMDWarning("dsh", path, true));
    return {};
  }
  std::string text;
  // A missing file is planned as empty text. That holds no well-formed block, so Strip stays false
  // and the later uses of *look are reached only after a successful Lstat.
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
  // Repeats the check from the top, since the folders may have changed while the file was read and
  // planned.
  if (Error e = fsutil::ValidateNoLinkPath(pathx::Clean(anchor), pathx::Dir(path), false); e)
    return Errorf("dsh: stale rules path became unsafe before strip: {}", e);
  // Compares with the first look and the text the plan was made from; writing plan.Text over a
  // newer file would undo the user's edit.
  if (!writefamily::UnchangedSince(path, *look, text))
    return Error::New("dsh: stale rules file changed before strip");
  if (Error e = writefamily::BeforeMutation(ctx, m, path); e)
    return Errorf("dsh: prepare stale rules strip: {}", e);
  // Keeps the file's permissions and adds write access for the owner: 0444 becomes 0644.
  const uint32_t mode = look->Perm() | 0200;
  if (Error e = fsutil::WriteFileAtomicNoFollow(path, plan.Text, mode); e)
    return Errorf("dsh: write stale rules strip: {}", e);
  // Gets the same text and mode that were written, so what is recorded agrees with the file.
  if (Error e = writefamily::AfterMutation(ctx, m, path, plan.Text, mode); e)
    return Errorf("dsh: record stale rules strip: {}", e);
  wp.warnings.push_back("dsh: stripped stale rules block from " + q);
  return {};
}

}  // namespace

const writefamily::Member& DshMember() {
  // Built once on first use; callers share the reference.
  static const writefamily::Member m = [] {
    writefamily::Member d{"dsh"};
    d.RulesBlocks = true;
    return d;
  }();
  return m;
}

std::string BatchDestKey(const std::string& path) { return framework::CollisionKey(path); }

// Handles the writes in order and returns at the first error. Groups landed by then stay on disk,
// while writes staged but not yet landed are left unwritten.
Error WriteOwnedBatch(const ctx::Context& ctx, WritePolicy& wp, std::vector<OwnedWrite> writes) {
  writefamily::PrepareContents(writes);
  std::vector<StagedWrite> pending;
  std::set<std::string> keys;
  size_t threshold = 1;
  for (OwnedWrite& w : writes) {
    auto safe = writefamily::SafeDestination(DshMember(), w.anchor, w.root, w.relPath);
    if (!safe.ok()) return safe.error();
    const std::string dest = pathx::Clean(*safe);
    const std::string key = BatchDestKey(dest);
    // Deciding a write may depend on what an earlier one with the same key left on disk. This
    // early landing empties the group but does not raise the threshold.
    if (keys.count(key) != 0) {
      // The earlier write must be on disk before this one is decided.
      if (Error e = LandStaged(ctx, wp, pending); e) return e;
      pending.clear();
      keys.clear();
    }
    keys.insert(key);
    auto staged = StageOwned(wp, dest, w);
    if (!staged.ok()) return staged.error();
    // Nothing to land for this write, though its key stays in the set until the next landing.
    if (!staged->has_value()) continue;
    pending.push_back(std::move(**staged));
    if (pending.size() >= threshold) {
      if (Error e = LandStaged(ctx, wp, pending); e) return e;
      pending.clear();
      keys.clear();
      // Doubles after a full group only: 1, 2, 4 and so on, then 64 for the rest.
      threshold = std::min(threshold * 2, kMaxGroup);
    }
  }
  // Lands the last, partly filled group; with nothing pending it does nothing.
  return LandStaged(ctx, wp, pending);
}

// A batch of one meets the first threshold of 1, so the sidecar lands at once.
Error WriteSidecar(const ctx::Context& ctx, WritePolicy& wp, std::string rel, std::string kind,
                   uint32_t mode, std::string data) {
  return WriteOwnedBatch(
      ctx, wp, {SidecarWrite(wp, std::move(rel), std::move(kind), std::move(data), mode)});
}

// Both sides are cleaned before they are compared, so with native root /x/d the paths
// /x/d/AGENTS.md and /x/d/./AGENTS.md both pass. The link check leaves out the file itself, which
// StripStaleRulesBlock inspects.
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
  if (claim.cls == writefamily::kClassSidecar)
    return writefamily::ValidateLifecyclePath(DshMember(), lifecycle, claim.path, true);
  if (claim.cls == writefamily::kClassRulesBlock)
    return ValidateRulesBlockPath(anchor, native_root, claim.path);
  return writefamily::ValidateIndexedNativePath(native_root, anchor, claim.path);
}

Error RemoveStale(const ctx::Context& ctx, WritePolicy& wp, const std::string& anchor,
                  const std::string& native_root) {
  // The first callback judges a claim's path, the second removes what it names. A rules block
  // needs its own way because the rest of AGENTS.md belongs to the user and the file must stay.
  return writefamily::RemoveStaleClaims(
      ctx, wp,
      [&](const OwnershipClaim& claim) {
        return ValidateClaimPath(wp.lifecycle, anchor, native_root, claim);
      },
      [&](const ctx::Context& c, WritePolicy& policy, const std::string& path,
          const OwnershipClaim& claim) {
        if (claim.cls == writefamily::kClassRulesBlock)
          return StripStaleRulesBlock(c, policy, anchor, native_root, claim);
        return writefamily::RemoveStaleClaimedFile(c, policy, path, claim);
      });
}

}  // namespace zv::dsh
