// DSH's staged write policy: every file a DSH emission writes, a native
// skill file or a sidecar copy, passes here. Writes are decided one by one
// and land in groups (1, 2, 4, ... then 64 at a time): before a group
// touches any file, the pending claims of all its writes are saved in the
// kit's ownership index, so an emission that stops half-way leaves a record
// from which the next one tells, file by file, whether the write landed.
//
// A file is overwritten only when the kit can prove it wrote the bytes on
// disk, or under authorized force (Force and DestructiveForceAuthorized);
// otherwise it is kept with a warning, or left to the sibling kit that owns
// it with a notice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/writefamily/batch.h"
#include "adapters/writefamily/ownership.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::dsh {

const writefamily::Member& DshMember();

using writefamily::OwnedWrite;

// The owned write of a sidecar below the lifecycle root.
using writefamily::SidecarWrite;

// Two destinations that differ only in letter case or composition share a
// key; a batch lands what it holds before deciding a write with a key it
// already has.
std::string BatchDestKey(const std::string& path);

Error WriteOwnedBatch(const ctx::Context& ctx, writefamily::WritePolicy& wp,
                      std::vector<OwnedWrite> writes);
Error WriteSidecar(const ctx::Context& ctx, writefamily::WritePolicy& wp, std::string rel,
                   std::string kind, uint32_t mode, std::string data);

// Claim path rules: a sidecar below the lifecycle root, a rules block at
// <native root>/AGENTS.md, anything else inside the native root; no link
// from the anchor down.
Error ValidateRulesBlockPath(const std::string& anchor, const std::string& native_root,
                             const std::string& path);
Error ValidateClaimPath(const std::string& lifecycle, const std::string& anchor,
                        const std::string& native_root, const writefamily::OwnershipClaim& claim);

// Removes the files the kit claimed before and did not claim again, when
// their bytes are still the kit's, and strips the kit's old rules block.
Error RemoveStale(const ctx::Context& ctx, writefamily::WritePolicy& wp, const std::string& anchor,
                  const std::string& native_root);

}  // namespace zv::dsh
