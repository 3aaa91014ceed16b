// Owned writes that land in groups.
//
// Each write is decided on its own, as it comes, but the decided writes
// land in groups of 1, 2, 4, ... and then 64 at a time: before a group
// touches any file, the pending claims of all its writes are merged into the
// receipt and the receipt is saved once. Saving the whole index before every
// single file made an emission cost the square of its file count.
//
// A crash at any point leaves every file written covered by a claim: a
// pending one from the group's save, or a settled one. A pending claim whose
// write never landed is one the next emission already recognises: the file
// is missing and the claim has no previous hash, or the file still holds the
// previous bytes the claim names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapters/writefamily/lifecycle.h"
#include "adapters/writefamily/ownership.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "platform/fsutil/file.h"

namespace zv::writefamily {

// One write handed to a group.
struct OwnedWrite {
  std::string anchor;   // no link from here down to the destination
  std::string root;     // relPath lies below this folder
  std::string relPath;  // "/" separators
  std::string kind;
  std::string cls;
  std::string data;
  uint32_t mode = kFileMode;
  // Set by PrepareContents: data is normalised already and sha256 is its
  // hash.
  bool prepared = false;
  std::string sha256;
};

// Normalises each string as kit content, in place, and hashes it into
// (*hashes)[i]. A large set is spread over a few threads: the digest is
// most of the CPU an emission spends on its own.
void NormalizeAndHash(const std::vector<std::string*>& data, std::vector<std::string>* hashes);

// NormalizeAndHash over the data of writes, marking each prepared.
void PrepareContents(std::vector<OwnedWrite>& writes);

// The normalised bytes and hash of a write, prepared or not.
std::string TakeContent(OwnedWrite& w, std::string* sha256);

// A write decided to land, with what the decision saw on disk.
struct StagedWrite {
  std::string anchor;
  std::string dest;  // cleaned
  std::string kind;
  std::string cls;
  std::string data;  // normalised
  uint32_t mode = kFileMode;
  OwnershipClaim claim;    // settled once the file is written
  OwnershipClaim pending;  // saved before the file is written
  fsutil::FileInfo seen;
  bool existed = false;
  std::string snapshot;  // the bytes seen when existed
};

// The staged form of w landing at dest (cleaned): its fields, its
// normalised bytes (taken from w) and the claim kit makes on them. What the
// disk holds is filled in by the member's decision.
StagedWrite StageWrite(const std::string& dest, OwnedWrite& w, const std::string& kit);

// What s's destination holds now, before its write is decided: s.dest goes
// on the policy's written list, and s.existed, s.seen and s.snapshot are
// filled in. The result holds the kit's earlier claim on the path and the
// hash of the bytes there; whether a sibling holds them is the member's to
// judge. Refusals, after the member's prefix:
//   "inspect <cls> destination %q: %w"
//   "ownership class changed for %q"
//   "refusing <cls> write over non-regular or linked path %q"
//   "read <cls> collision %q: %w"
Result<OwnedLook> InspectDestination(WritePolicy& wp, StagedWrite& s);

// The decision of one write for the members whose siblings claim bytes by
// path (Grok Build, DSH): what dest holds, whether a sibling kit claims
// those bytes there and is itself recovering an interrupted write over
// them, then StageOwned in the member's wording. A staged write when it is
// to land; InspectDestination's refusals.
Result<std::optional<StagedWrite>> StageOverSiblingPaths(WritePolicy& wp, const std::string& dest,
                                                         OwnedWrite& w,
                                                         const StageWording& wording = {});

// Writes one staged file for the members that write straight over the
// file (Grok Build, DSH): the observers are told before and after, and the
// path is checked again for links and for a change since the decision saw
// it. The claim is then settled and goes on the next index (and a native
// claim on the native list). Refusals, after the member's prefix:
//   "prepare <cls> mutation %q: %w", "create <cls> directory: %w",
//   "<cls> destination changed before write %q[: %w]",
//   "<cls> destination appeared before write %q",
//   "write <cls> file %q: %w", "record <cls> mutation %q: %w"
Error LandOwned(const ctx::Context& ctx, WritePolicy& wp, const StagedWrite& s);

// The owned write of a sidecar below the lifecycle root (class "sidecar").
OwnedWrite SidecarWrite(const WritePolicy& wp, std::string rel, std::string kind, std::string data,
                        uint32_t mode);

// A member's halves of one write.
struct WriteSteps {
  // Decides the write of w to dest; a staged write when it is to land.
  std::function<Result<std::optional<StagedWrite>>(WritePolicy&, const std::string& dest,
                                                   OwnedWrite& w)>
      stage;
  // Writes one staged file and settles its claim.
  std::function<Error(const ctx::Context&, WritePolicy&, const StagedWrite&)> land;
  // The error of a failed save of the pending claims of a group.
  std::function<Error(const std::vector<StagedWrite>&, const Error&)> saveFailed;
};

// Two destinations that differ only in letter case or composition share a
// key: a group lands what it holds before a write with a key it already
// has is decided, so that write sees the earlier file.
std::string GroupDestKey(const std::string& path);

class GroupedWrites {
 public:
  GroupedWrites(const ctx::Context& ctx, WritePolicy& wp, const WriteSteps& steps);
  GroupedWrites(const GroupedWrites&) = delete;
  GroupedWrites& operator=(const GroupedWrites&) = delete;

  // Decides w, and lands the group when it is full. A write that cannot be
  // decided first lands the writes staged before it, then fails: the files
  // before it end up on disk just as if each had been written alone.
  Error Add(OwnedWrite w);
  // Lands everything staged; an emission step calls it before it returns.
  Error Flush();
  // Prepares the contents of all writes at once, then adds them in order.
  Error AddAll(std::vector<OwnedWrite> writes);

 private:
  const ctx::Context& ctx_;
  WritePolicy& wp_;
  const WriteSteps& steps_;
  std::vector<StagedWrite> staged_;
  std::set<std::string> keys_;
  size_t threshold_ = 1;
};

}  // namespace zv::writefamily
