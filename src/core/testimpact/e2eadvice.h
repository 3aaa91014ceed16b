// Advice on the execution class of changed end-to-end scenarios, and its
// measurement against independently reviewed labels.
//
// The advice is advisory only: it never changes the class manifest or the
// scheduling of tests. A recommendation counts only when the provider is
// confident in both its answer and its chosen class, and a scenario whose
// effects the scan cannot rule out never gets "parallel-hermetic", since
// isolation cannot be established for it. Provider failures, refusals,
// invalid answers and the deadline become abstentions with their reasons.
// At most 8 provider calls of at most 8 scenarios are made per run.
//
// The evaluation trusts nothing in a recorded advice: the labels must be
// bound to the same sources and reviewed facts, the facts digest must
// match, and every completed recommendation's typed answer is validated
// again.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/testimpact/e2e.h"
#include "install/semanticdecision/decider.h"

namespace zv::testimpact {

struct E2ERecommendation {
  std::string ID;
  std::string Status;  // "completed" or "abstained"
  std::string Reason;
  std::string Recommendation;
  std::optional<semanticdecision::Answer> Answer;
  bool Disagreement = false;
};

struct E2EAdvice {
  E2EInput Input;
  // "completed", "incomplete", "unavailable", or "stale" when the sources
  // moved during the advice.
  std::string Status;
  std::chrono::system_clock::time_point CapturedAt;
  int64_t Completed = 0;
  int64_t Unscored = 0;
  std::optional<std::vector<E2ERecommendation>> Recommendations;
  std::optional<std::vector<semanticdecision::DecisionResult>> Batches;
};

struct E2ELabel {
  std::string ID;
  std::string ExpectedClass;
  bool ExpectAbstention = false;
};

struct E2ELabels {
  int64_t SchemaVersion = 0;
  std::string Dataset;
  std::string SourceDigest;
  std::string FactsDigest;
  std::string ReviewedFactsDigest;
  std::vector<E2ELabel> Labels;
};

struct E2EMetrics {
  int64_t Samples = 0;
  int64_t Completed = 0;
  int64_t Abstained = 0;
  int64_t Correct = 0;
  int64_t ExpectedAbstentions = 0;
  int64_t CorrectAbstentions = 0;
  double Coverage = 0;
  std::optional<double> Accuracy;
  std::map<std::string, std::map<std::string, int64_t>> Confusion;
};

json::Value E2ERecommendationJSON(const E2ERecommendation& r);
json::Value E2EAdviceJSON(const E2EAdvice& a);
json::Value E2EMetricsJSON(const E2EMetrics& m);

// The typed read of a recorded advice (undeclared members refused).
Error ReadE2EAdvice(const json::Value& v, const std::string& path, E2EAdvice* a);

// decider may be empty; unavailable is the factory's refusal (empty when a
// decider is given); a timeout of zero or less means 15 seconds.
E2EAdvice AdviseE2E(const ctx::Context& ctx, const semanticdecision::Decider& decider,
                    std::chrono::nanoseconds timeout, std::string_view unavailable, const E2EInput& input);

// Over 1 MiB or not strict JSON: "invalid independent E2E labels".
Result<E2ELabels> ParseE2ELabels(std::string_view data);

Result<E2EMetrics> EvaluateE2EAdvice(const E2EAdvice& advice, const E2ELabels& labels);

// The digest of the scenarios' facts list, in scenario order, as the
// labels pin it.
std::string E2EFactsDigest(const E2EInput& input);

}  // namespace zv::testimpact
