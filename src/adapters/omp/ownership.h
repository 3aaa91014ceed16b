// The OMP ownership index, omp-ownership.json in a kit's lifecycle root: one
// claim per file the kit owns, with the digest of the bytes written. A claim
// staged before a write is pending and carries the file's previous digest,
// so that an emission interrupted between the record and the write is
// settled by the next one. Kits installed for the same anchor keep their
// lifecycle roots side by side; their indexes are the sibling claims. The
// document and its checks are the write family's (writefamily/ownership.h),
// under OMP's rules.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "adapters/writefamily/ownership.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::omp {

struct OwnershipClaim {
  std::string Path;  // absolute, clean
  std::string SHA256;
  std::string Kind;   // "skill", "rule", "agent", "agents_md" or a sidecar surface
  std::string Kit;
  std::string Class;  // "native" or "sidecar"
  bool Pending = false;
  std::string PreviousSHA256;
  bool PreviousOwned = false;
  std::string SectionSHA256;  // agents_md only
  bool operator==(const OwnershipClaim&) const = default;
};

struct OwnershipIndex {
  int Version = 1;
  std::string Kit;
  std::vector<OwnershipClaim> Claims;
};

// Claims by cleaned path; of two on one path the later wins.
using ClaimMap = std::map<std::string, OwnershipClaim>;
ClaimMap ClaimMapOf(const OwnershipIndex& index);

// Loads <lifecycle>/omp-ownership.json for kit; a missing file is an empty
// index. Every claim is checked (see the messages in ownership.cpp and
// writefamily::CheckClaim).
Result<OwnershipIndex> LoadOwnership(const std::string& lifecycle, const std::string& kit);
// Sorts the claims by path and writes the index (mode 0600).
Error SaveOwnership(const ctx::Context& ctx, const std::string& lifecycle, OwnershipIndex& index);
// The index as written: two-space indent, HTML-safe escapes, one newline,
// no claims written as null.
std::string EncodeOwnership(const OwnershipIndex& index);

// The finished claims of the kits beside this lifecycle root, by kit
// (byKit; Has: whether a sibling finished exactly these bytes at path). A
// sibling whose index cannot be read claims nothing.
using SiblingClaims = writefamily::SiblingClaims;
Result<SiblingClaims> LoadSiblingClaims(const std::string& lifecycle);

}  // namespace zv::omp
