// Offline evaluation of a candidate: is it better than the skill it would
// replace?
//
// Evaluate routes the evidence tasks through the local lexical router three
// times (a catalog without the skill, with the base, with the candidate),
// measures how much of the failures' and corrections' wording each variant
// covers, runs functional checks of SKILL.md on both trees, re-runs the
// content gate as security checks, compares the front-matter permissions
// and routes the other skills' own tasks as negative controls. The verdict
// credits only gains on the held-out tasks the drafting brief never
// showed, and never a gain made by pasting a shown task's words. It calls
// no model, opens no connection, runs and writes nothing, and the same
// input always gives the same record and digest.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/skilloverlay/overlay.h"
#include "core/skilloverlay/tree.h"
#include "core/skillroute/catalog.h"
#include "core/skillevolve/base.h"
#include "core/skillevolve/evidence.h"

namespace zv::skillevolve {

inline constexpr std::string_view kEvaluationSchema = "zolvane.skill-evolution-evaluation/v1";
inline constexpr int64_t kHoldoutMin = 2;
inline constexpr size_t kMaxControls = 24;

struct EvaluationInput {
  std::string CandidateID;
  skillevolve::Base Base;
  skilloverlay::Tree Tree;  // the candidate tree
  skilloverlay::Overlay Overlay;
  Report Evidence;
  std::vector<skillroute::Entry> Catalog;
  std::string Home;
};

struct TaskCounts {
  int64_t Routing = 0, Coverage = 0, Tautological = 0, Effective = 0, HoldoutRouting = 0, HoldoutCoverage = 0;
  int64_t Min = kHoldoutMin;
};

struct Variant {
  std::string Name;
  std::string TreeDigest;
  int64_t RoutingHits = 0, RoutingClarify = 0, RoutingOther = 0, RoutingNone = 0;
  int64_t CoveragePermille = 0;
};

struct Check {
  std::string ID;
  std::string Baseline;  // "pass", "fail" or "" (security checks)
  std::string Candidate;  // "pass", "fail" or "review"
  std::string Detail;
};

struct PermissionChange {
  std::string Path, Key, Before, After;
};

struct NegativeControls {
  int64_t Controls = 0, BaselineCaptured = 0, CandidateCaptured = 0;
};

struct Evaluation {
  std::string Schema = std::string(kEvaluationSchema);
  std::string State = "evaluated";
  std::string Verdict;
  std::vector<std::string> Reasons;
  std::string Method = "offline-deterministic";
  std::string Router = "baseline-lexical-v1";
  std::string CandidateID, EvidenceDigest, BaseTreeDigest, CompositionDigest;
  TaskCounts Tasks;
  std::vector<Variant> Variants, Holdout;
  std::vector<std::string> Gain;
  std::vector<Check> Functional, Security;
  std::vector<PermissionChange> PermissionDelta;
  skillevolve::NegativeControls NegativeControls;
  skillevolve::SideEffects SideEffects;
  std::string Digest;

  json::Value ToJSON() const;
  // A security check asks for a person's review.
  bool RequiresReview() const;
};

Result<Evaluation> Evaluate(const ctx::Context& ctx, const EvaluationInput& in);
// The compact slot bytes.
Result<std::string> EvaluationSlot(const Evaluation& e);
// The record of a stored slot; false for anything but an evaluated record
// of this schema.
std::pair<Evaluation, bool> ParseEvaluation(std::string_view bytes);

// Exposed for the tests of the measures.
bool IsScriptPath(std::string_view path);
std::vector<Check> FunctionalChecks(const skilloverlay::Tree& base, const skilloverlay::Tree& candidate,
                                    const std::string& alias);
std::vector<PermissionChange> PermissionDeltaOf(const std::vector<FileDiff>& diffs, const skilloverlay::Tree& base,
                                                const skilloverlay::Tree& candidate);

}  // namespace zv::skillevolve
