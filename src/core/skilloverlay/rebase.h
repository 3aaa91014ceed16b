// The three-way rebase of an overlay onto a new release of its base, and
// the diff that turns one tree into another.
//
// Rebase merges the old base, the user's tree (the overlay applied to the
// old base) and the new base path by path, text files line by line, and
// reports every decision as a finding. When nothing blocks it builds a
// candidate overlay on the new base and proves it by applying it: the
// candidate always reproduces the merged tree. Conflicts are findings, never
// errors. PlanToken binds a reviewed preview to its inputs and findings.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/skilloverlay/findings.h"
#include "core/skilloverlay/overlay.h"
#include "core/skilloverlay/patch.h"
#include "core/skilloverlay/tree.h"

namespace zv::skilloverlay {

inline constexpr std::string_view kStatusClean = "clean";
inline constexpr std::string_view kStatusNeedsReview = "needs-review";
inline constexpr std::string_view kPlanSchema = "zolvane.skill-overlay-plan/v1";

struct RebaseResult {
  std::string Status;            // "clean" or "needs-review"
  std::string RequiredApproval;  // "none" or "review"
  std::string BaseFrom;
  std::string BaseTo;
  std::string OverlayDigest;
  std::optional<Overlay> Candidate;
  std::string CandidateDigest;
  std::string CompositionDigest;
  std::vector<Finding> Findings;

  // The merged tree and true when a candidate was built.
  std::pair<Tree, bool> Merged() const { return {merged_, Candidate.has_value()}; }

 private:
  Tree merged_;
  friend class Rebaser;
};
json::Value ToJSON(const RebaseResult& r);

Result<RebaseResult> Rebase(const Overlay& overlay, const Tree& oldBase, const Tree& newBase,
                            const PackageMeta& oldMeta, const PackageMeta& newMeta);

// The envelope that turns from into to (patches preferred for text), and
// its validation result.
std::pair<Overlay, Status> Diff(const Tree& from, const Tree& to);

// The overlay re-anchored on newBase so that it gives merged, reusing its
// own ops where they still fit; and the envelope's validation result. An
// error applying the overlay to oldBase comes back as the status with an
// empty envelope.
std::pair<Overlay, Status> Reanchor(const Overlay& overlay, const Tree& oldBase,
                                    const Tree& newBase, const Tree& merged);

// "sha256:<hex>" over the inputs digest, the candidate digest and the
// findings, sorted: independent of the order the findings were given in.
Result<std::string> PlanToken(std::string_view inputsDigest, std::string_view candidateDigest,
                              const std::vector<Finding>& findings);

// The three-way line merge: the merged lines, or the conflicting regions.
struct Merge3 {
  Lines lines;
  std::vector<Hunk> conflicts;
};
Result<Merge3> merge3(const Lines& base, const Lines& mine, const Lines& theirs);

}  // namespace zv::skilloverlay
