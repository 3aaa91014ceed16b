// The stale-file removal shared by the family members that refuse a linked
// stale path outright (Grok Build, DSH).
#pragma once

#include <functional>
#include <string>

#include "adapters/writefamily/ownership.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "platform/fsutil/file.h"

namespace zv::writefamily {

// Whether path is still the regular file seen (the same file, not a link)
// and still holds bytes: the last look before it is replaced or removed.
bool UnchangedSince(const std::string& path, const fsutil::FileInfo& seen,
                    const std::string& bytes);

// The stale removal Grok Build and DSH share, for one claimed file whose
// path was validated: a missing file is noted, a link or other non-regular
// path refused, a file a sibling kit holds left alone, one whose bytes are
// no longer the claim's preserved, any other removed with the mutation
// observers told. Messages carry the member's prefix.
Error RemoveStaleClaimedFile(const ctx::Context& ctx, WritePolicy& wp, const std::string& path,
                             const OwnershipClaim& claim);

// How one stale claim, its path checked and cleaned, is taken away.
using StaleRemoval = std::function<Error(const ctx::Context&, WritePolicy&, const std::string& path,
                                         const OwnershipClaim&)>;

// The stale sweep Grok Build and DSH share: every prior claim the emission
// neither released nor claimed again is checked where it may lie (refused
// as "<id>: stale ownership claim: %w"), then removed by remove.
Error RemoveStaleClaims(const ctx::Context& ctx, WritePolicy& wp, const ClaimPathCheck& check,
                        const StaleRemoval& remove = RemoveStaleClaimedFile);

}  // namespace zv::writefamily
