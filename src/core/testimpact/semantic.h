// Model advice on the check groups of one change, kept beside the
// deterministic plan and never allowed to shrink it.
//
// SelectSemantic computes the baseline plan, then (in shadow or advisory
// mode, when a decider is at hand) asks the decider about the groups in at
// most 8 sequential calls of one or two groups each under one overall
// deadline, and records every call in an observation. The answers become
// one more evidence record for group selection: a confidently relevant
// group is added, and any doubt (an abstention, a risk that asks for
// broadening, a missing or invalid answer, an incomplete observation)
// makes selection fall back to the full suite. Shadow mode keeps the
// baseline as the effective plan and shows the result as a hypothetical
// one; advisory mode makes it effective. Provider failures never fail the
// selection; they are recorded, and an observation can be replayed later
// through ApplySemantic.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/testimpact/evidence.h"
#include "core/testimpact/execute.h"
#include "core/testimpact/manifest.h"
#include "core/testimpact/request.h"
#include "core/testimpact/select.h"
#include "core/testimpact/semanticinput.h"
#include "install/semanticdecision/decider.h"
#include "state/policy/evaluate.h"

namespace zv::testimpact {

inline constexpr std::string_view kSemanticOff = "off";
inline constexpr std::string_view kSemanticShadow = "shadow";
inline constexpr std::string_view kSemanticAdvisory = "advisory";
inline constexpr std::string_view kSemanticProfileVersion = "test-impact-v1";
inline constexpr std::string_view kSemanticThresholdVersion = "advisory-0.2-0.8-v1";
inline constexpr int kSemanticBatchLimit = 8;

struct SemanticBatch {
  std::vector<std::string> GroupIDs;
  semanticdecision::DecisionResult Result;
};

struct SemanticObservation {
  int SchemaVersion = 1;
  std::string Mode;
  std::string CaptureKind;
  std::string Fingerprint;
  std::string FactsDigest;
  std::string ManifestDigest;
  std::string ProfileVersion;
  std::string ThresholdVersion;
  // "disabled", "unavailable", "completed" or "incomplete".
  std::string Status;
  std::string FallbackReason;
  bool Complete = false;
  int64_t TimeoutMS = 0;
  int BatchLimit = kSemanticBatchLimit;
  std::vector<SemanticBatch> Batches;
  std::vector<std::string> Unscored;
  int64_t ProviderLatencyMS = 0;
  std::optional<int64_t> CostMicros;
  std::string CostSource;
  std::optional<double> BillableMinutes;
};

struct SemanticSelection {
  Plan Baseline;
  Plan Effective;
  Plan Hypothetical;
  SemanticObservation Observation;
  std::optional<Receipt> Execution;
};

json::Value SemanticBatchJSON(const SemanticBatch& b);
json::Value SemanticObservationJSON(const SemanticObservation& o);
json::Value SemanticSelectionJSON(const SemanticSelection& s);

// A selection and the error it ended with: on an ended context and on a
// failed final selection the selection made so far comes back beside it.
struct SemanticSelected {
  SemanticSelection Selection;
  Error Err;
};

// decider may be empty; unavailable is the reason no decider is at hand
// (empty when one is given); timeout zero or less means 5 seconds.
SemanticSelected SelectSemantic(const ctx::Context& ctx, const std::vector<Evidence>& evidence,
                                const Request& request, const Manifest& manifest, const policy::Decision& active,
                                std::string_view mode, const semanticdecision::Decider& decider,
                                std::chrono::nanoseconds timeout, std::string_view unavailable,
                                const SemanticContext& context);

// Asks the decider about the facts' groups; only Status, FallbackReason,
// Complete, Batches, Unscored and ProviderLatencyMS are filled.
SemanticObservation ObserveSemantic(const ctx::Context& ctx, const semanticdecision::TestImpactFacts& facts,
                                    const semanticdecision::Decider& decider, std::chrono::nanoseconds timeout);

// The observation of selection turned into its hypothetical (and, in
// advisory mode, effective) plan; a disabled observation changes nothing.
SemanticSelected ApplySemantic(const std::vector<Evidence>& evidence, const SemanticSelection& selection,
                               const Request& request, const Manifest& manifest, const policy::Decision& active);

// The observation's answers as an evidence record.
Evidence SemanticEvidence(const SemanticObservation& observation, const Request& request);

}  // namespace zv::testimpact
