// What recorded semantic advice would have changed, measured offline.
//
// The benchmark comparison runs twice on one corpus: with the
// deterministic selector, and with a selector that applies each fixture's
// recorded observation (from a validated replay) to the deterministic
// plan and uses the hypothetical result. No provider is called. The
// summary counts decisive predictions, recall of the independently known
// regressions, attempts and wall times, and says whether the run may count
// as evidence of live model quality: only a holdout replay made entirely
// of provider observations with at least one decisive prediction, whose
// two benchmarks both succeeded. The effective behaviour stays
// deterministic whatever the advice says.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/evaluation/evaluation.h"
#include "core/testimpact/benchmark.h"
#include "core/testimpact/corpus.h"
#include "core/testimpact/e2eadvice.h"
#include "core/testimpact/replay.h"
#include "core/testimpact/semantic.h"

namespace zv::testimpact {

inline constexpr std::string_view kSemanticIntegrationFailed = "semantic comparison failed integration correctness";

struct SemanticMetrics {
  int64_t AttemptedGroups = 0;
  int64_t CompletedGroups = 0;
  int64_t AbstainedGroups = 0;
  double PredictionCoverage = 0;
  int64_t ValidKnownRegressions = 0;
  int64_t PredictedKnownRegressions = 0;
  std::optional<double> PredictionRecall;
  int64_t FallbackInvocations = 0;
  int64_t ForcedBroadening = 0;
  int64_t SelectedGroups = 0;
  int64_t SkippedGroups = 0;
  int64_t BaselineAttempts = 0;
  int64_t DeterministicAttempts = 0;
  int64_t AdvisoryAttempts = 0;
  int64_t Retries = 0;
  int64_t BaselineWallMS = 0;
  int64_t DeterministicWallMS = 0;
  int64_t AdvisoryWallMS = 0;
  int64_t ProviderLatencyMS = 0;
  std::optional<int64_t> CostMicros;
  std::string CostSource = "unknown";
  std::optional<double> BillableMinutes;
};

struct SemanticComparison {
  std::optional<E2EMetrics> E2E;
  bool IntegrationSuccess = false;
  bool ModelQualityEligible = false;
  std::string Dataset;
  std::string Split;
  std::string CaptureKind = "offline_replay";
  Comparison Deterministic;
  Comparison Hypothetical;
  std::string ShadowEffective = "deterministic";
  SemanticMetrics Metrics;
  std::optional<std::map<std::string, SemanticObservation>> Observations;
  std::vector<std::string> Limitations;
};

json::Value SemanticMetricsJSON(const SemanticMetrics& m);
json::Value SemanticComparisonJSON(const SemanticComparison& c);

struct SemanticCompared {
  SemanticComparison Comparison;
  Error Err;
};
// Both benchmarks with the contained runner. labels holds the one label
// document for the replay's E2E advice, or none when it has no advice.
SemanticCompared CompareSemantic(const ctx::Context& ctx, const Corpus& corpus, const SemanticReplay& replay,
                                 const std::vector<E2ELabels>& labels);
SemanticCompared CompareSemanticWithRunner(const ctx::Context& ctx, const Corpus& corpus, const SemanticReplay& replay,
                                           const std::vector<E2ELabels>& labels, const evaluation::ProcessRunner& run);

// Fills Metrics and ModelQualityEligible from the comparison so far.
void SummarizeSemantic(SemanticComparison& c, const Corpus& corpus);

}  // namespace zv::testimpact
