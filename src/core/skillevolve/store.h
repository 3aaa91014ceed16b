// The candidate store: every recorded improvement candidate of a skill,
// one directory per candidate below <home>/state/skill-evolve/candidates.
//
// A record is named by its candidate ID, the digest of what the candidate
// is (its evidence, its base and its overlay), so recording the same
// candidate twice finds the first record and writes nothing. A record is
// staged in a ".staging-" directory and installed by one rename that never
// replaces, so readers see a whole record or none; an installed record is
// never deleted. Apart from the evaluation and apply slots of
// candidate.json a record never changes, and every load checks it against
// its own digests, so a record edited, cut short or mixed with another's
// files reads as "store.corrupt" instead of being used. Writers hold the
// kit lifecycle lock; a slot update is a compare-and-swap of the whole
// candidate.json under that lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/skilloverlay/overlay.h"
#include "core/skillevolve/evidence.h"

namespace zv::skillevolve {

inline constexpr std::string_view kCandidateSchema = "zolvane.skill-evolution-candidate/v1";
inline constexpr std::string_view kStoreRel = "state/skill-evolve/candidates";
inline constexpr int64_t kRecordReadCap = 33554432;
inline constexpr std::string_view kSlotEvaluation = "evaluation";
inline constexpr std::string_view kSlotApply = "apply";

struct ForkTarget {
  std::string Identity;
  std::string Alias;
  bool operator==(const ForkTarget&) const = default;
};

struct CandidateSkill {
  std::string Ref;
  std::string Identity;
  std::string Alias;
  std::string Kit;
  std::string Version;
  bool Shared = false;
  std::optional<ForkTarget> Fork;
};

struct CandidateBase {
  std::string FoundationTreeDigest;
  std::string TreeDigest;
  std::string PriorOverlayDigest;  // left out when empty
  std::string PriorPersonalKit;    // left out when empty
};

struct CandidateDelta {
  std::string Schema;
  std::string OverlayDigest;
  std::string CompositionDigest;
  int64_t Ops = 0;
};

// One overlay operation's change to one file.
struct FileDiff {
  std::string Path;
  std::string Op;
  std::string Mode;  // left out when empty
  std::string Diff;  // unified hunks; left out when empty
  bool Binary = false;
  int64_t LinesAdded = 0;
  int64_t LinesRemoved = 0;
  bool operator==(const FileDiff&) const = default;
};

struct Finding {
  std::string Rule;
  std::string Path;    // left out when empty
  std::string Detail;  // left out when empty
  bool operator==(const Finding&) const = default;
};

struct BlastRadius {
  int64_t FilesChanged = 0;
  int64_t LinesAdded = 0;
  int64_t LinesRemoved = 0;
  bool ForkNeeded = false;
  std::optional<std::vector<std::string>> AliasesAffected;  // null when never filled
};

// The candidate document. A list that was never filled stays nullopt and
// is written as null: null and [] digest differently, so a record keeps
// what it digested.
struct Candidate {
  std::string Schema = std::string(kCandidateSchema);
  std::string CandidateID;
  std::string RecordDigest;
  CandidateSkill Skill;
  CandidateBase Base;
  std::string EvidenceDigest;
  CandidateDelta Overlay;
  std::optional<std::vector<FileDiff>> Diff;
  std::optional<std::vector<Finding>> Findings;
  skillevolve::BlastRadius BlastRadius;
  std::string Classification;
  std::string Confidence;
  json::Value Evaluation;  // the evaluation slot
  json::Value Apply;       // the apply slot

  json::Value ToJSON() const;
};

json::Value ToJSON(const FileDiff& d);
json::Value ToJSON(const Finding& f);

// The slot a new record starts with: {"state": state}.
json::Value InitialSlot(std::string_view state);

// "sha256:" over the five members that say what a candidate is.
Result<std::string> CandidateID(std::string_view evidenceDigest, std::string_view identity,
                                std::string_view baseTreeDigest, std::string_view priorOverlayDigest,
                                std::string_view overlayDigest);
// The digest of the document with recordDigest "" and both slots null.
Result<std::string> RecordDigestOf(const Candidate& c);
// Two-space indented JSON and one newline.
Result<std::string> EncodeCandidate(const Candidate& c);
// Strict decoding of candidate.json, checked against the expected ID, its
// own ID digest, its record digest and both slots; "store.corrupt".
Result<Candidate> DecodeCandidate(std::string_view bytes, std::string_view id);

// The 64-digit directory name of a valid ID, or "evolve.invalid_request".
Result<std::string> CandidateDirName(std::string_view id);
// "state/skill-evolve/candidates/<64 hex>/<file>".
Result<std::string> CandidateRel(std::string_view id, std::string_view file);

Result<Candidate> LoadCandidate(const std::string& home, std::string_view id);
Result<skilloverlay::Overlay> LoadOverlay(const std::string& home, const Candidate& c);
Result<Report> LoadEvidence(const std::string& home, const Candidate& c);

struct Listing {
  std::vector<Candidate> Candidates;  // by candidate ID
  std::vector<std::string> Unverified;  // IDs in directory-name order
};
Result<Listing> ListCandidates(const std::string& home);

// A full ID for what a user typed: a full ID in either letter case, with
// or without "sha256:", or a prefix of 8 or more hex digits that names
// exactly one record directory.
Result<std::string> ResolveCandidateID(const std::string& home, std::string_view typed);

// Maps the current slot bytes (compact JSON) to the new ones.
using SlotMutation = std::function<Result<std::string>(std::string current)>;
// Rewrites one slot as a compare-and-swap: the mutation runs unlocked on
// the record as first read; the write happens under the store lock only
// when candidate.json is still byte for byte what was read.
Status UpdateSlot(const ctx::Context& ctx, const std::string& home, std::string_view id,
                  std::string_view slot, const SlotMutation& mutate);
// The slot's "state": a plain error "slot is not an object" or "slot has
// no state" otherwise.
Result<std::string> SlotState(std::string_view bytes);

// Installs a record (candidate.json, overlay.json, evidence.json) and
// returns 3, or 0 when an identical record is already installed.
Result<int> RecordCandidate(const ctx::Context& ctx, const std::string& home, std::string_view overlayBytes,
                            const Candidate& c, std::string_view evidenceBytes);

// Takes the store lock (the kit lifecycle lock, waited on for 10 s); the
// release does nothing when the context already held it or the file
// system cannot lock.
using ReleaseFn = std::function<void()>;
Result<ReleaseFn> LockStore(const ctx::Context& ctx, const std::string& home);

// Replaces the file name in the record directory of id through that
// directory opened as an anchored root: temporary file, flush, rename in
// the directory. A link planted at the destination is replaced, never
// followed.
Status ReplaceRecordFile(const std::string& home, std::string_view id, std::string_view name,
                         std::string_view data);

// An overlay error for a detail: its code and " (detail)", or "unreadable
// draft" when it carries no code.
std::string OverlayErrorReason(const zv::Error& err);

}  // namespace zv::skillevolve
