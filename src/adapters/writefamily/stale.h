// The stale-file removal shared by the family members that refuse a linked
// stale path outright (Grok Build, DSH).
#pragma once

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

}  // namespace zv::writefamily
