/*
 * Binds the write family's shared staging, landing and stale-claim code to the "grok" member.
 * WriteOwned sends a file through as a group of one, using the step table from GrokWriteSteps, and
 * WriteSidecar takes the same path with the lifecycle folder as its root. RemoveStale works in the
 * other direction and has ValidateClaimPath judge a claim's path. The WritePolicy passed in is the
 * state these calls share.
 */
#include "adapters/grok/writepolicy.h"

#include <optional>
#include <vector>

#include "adapters/writefamily/batch.h"
#include "adapters/writefamily/lifecycle.h"
#include "adapters/writefamily/stale.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"

namespace zv::grok {

const writefamily::Member& GrokMember() {
  static const writefamily::Member m{"grok"};
  return m;
}

namespace {

using strutil::Quote;
using writefamily::OwnedWrite;
using writefamily::OwnershipClaim;
using writefamily::StagedWrite;
using writefamily::WritePolicy;

Result<std::optional<StagedWrite>> StageOwned(WritePolicy& wp, const std::string& dest,
                                              OwnedWrite& in) {
  return writefamily::StageOverSiblingPaths(wp, dest, in);
}

// A group's failed save is reported as the save for its first file, the
// one that would have been saved first had each been saved alone.
Error SaveFailed(const std::vector<StagedWrite>& group, const Error& e) {
  // The group must not be empty, since its first entry supplies the path.
  return Errorf("grok: persist pending ownership for {}: {}", Quote(group[0].dest), e);
}

}  // namespace

const writefamily::WriteSteps& GrokWriteSteps() {
  static const writefamily::WriteSteps steps{StageOwned, writefamily::LandOwned, SaveFailed};
  return steps;
}

Error WriteOwned(const ctx::Context& ctx, WritePolicy& wp, const std::string& base,
                 const std::string& root, std::string_view rel, const std::string& kind,
                 const std::string& cls, std::string_view data, uint32_t mode) {
  writefamily::GroupedWrites one(ctx, wp, GrokWriteSteps());
  if (Error e = one.Add(OwnedWrite{base, root, std::string(rel), kind, cls, std::string(data),
                                   mode}))
    return e;
  // Nothing joins the one write, so the group is flushed at once and its error becomes the result.
  return one.Flush();
}

Error WriteSidecar(const ctx::Context& ctx, WritePolicy& wp, std::string_view rel,
                   const std::string& kind, uint32_t mode, std::string_view data) {
  // The base is the lifecycle folder's parent: a lifecycle of /p/state/grok gives the base
  // /p/state.
  return WriteOwned(ctx, wp, pathx::Dir(wp.lifecycle), wp.lifecycle, rel, kind,
                    writefamily::kClassSidecar, data, mode);
}

Error ValidateClaimPath(const std::string& lifecycle, const std::string& base,
                        const std::string& native_root, const OwnershipClaim& claim) {
  // The claim's class picks the check: a sidecar is held to the lifecycle folder, any other class
  // to the native root and base.
  if (claim.cls == writefamily::kClassSidecar)
    return writefamily::ValidateLifecyclePath(GrokMember(), lifecycle, claim.path, true);
  return writefamily::ValidateIndexedNativePath(native_root, base, claim.path);
}

Error RemoveStale(const ctx::Context& ctx, WritePolicy& wp, const std::string& base,
                  const std::string& native_root) {
  return writefamily::RemoveStaleClaims(ctx, wp, [&](const OwnershipClaim& claim) {
    return ValidateClaimPath(wp.lifecycle, base, native_root, claim);
  });
}

}  // namespace zv::grok
