// Grok Build's write policy: every file a Grok Build emission places, in the
// .grok folders and as sidecars below the lifecycle root, passes here.
//
// A file is overwritten only when the kit can prove it wrote the bytes on
// disk, or under authorized force (Force and DestructiveForceAuthorized);
// a file another kit claims with its current bytes is never overwritten
// unless both kits claim it and the other kit's write over it landed.
// Otherwise the file is kept with a warning, or left to the sibling kit with
// a notice. A pending claim is saved before each write, so an interrupted
// emission is recognised and finished by the next one. Writes handed over
// together land in groups, each group's pending claims saved at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/writefamily/batch.h"
#include "adapters/writefamily/ownership.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::grok {

const writefamily::Member& GrokMember();

// Places data at rel below root, reached from base through real folders only.
Error WriteOwned(const ctx::Context& ctx, writefamily::WritePolicy& wp, const std::string& base,
                 const std::string& root, std::string_view rel, const std::string& kind,
                 const std::string& cls, std::string_view data, uint32_t mode);

// Grok Build's halves of a write, for a GroupedWrites of many writes;
// WriteOwned is a group of one.
const writefamily::WriteSteps& GrokWriteSteps();

// The owned write of a sidecar below the lifecycle root.
using writefamily::SidecarWrite;

// A sidecar below the lifecycle root (class "sidecar").
Error WriteSidecar(const ctx::Context& ctx, writefamily::WritePolicy& wp, std::string_view rel,
                   const std::string& kind, uint32_t mode, std::string_view data);

// Where a recorded claim may lie: a sidecar below the lifecycle root, any
// other claim inside the native root with no link from base down.
Error ValidateClaimPath(const std::string& lifecycle, const std::string& base,
                        const std::string& native_root, const writefamily::OwnershipClaim& claim);

// Removes the files the kit claimed before and did not claim again, when
// their bytes are still the kit's; keeps and disowns changed ones.
Error RemoveStale(const ctx::Context& ctx, writefamily::WritePolicy& wp, const std::string& base,
                  const std::string& native_root);

}  // namespace zv::grok
