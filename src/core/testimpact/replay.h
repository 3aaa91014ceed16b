// Recorded semantic observations replayed over a benchmark corpus, without
// asking any provider again.
//
// A replay could be edited to flatter the model, so nothing in it is taken
// on trust: every record is bound to its fixture by the fixture's source
// and policy digests, the structural facts are rebuilt from the fixture
// and must match the recorded facts digest, every batch must cover the
// groups the rebuilt facts hold at its place, and every completed batch's
// answers are validated again against the request those facts produce.
// The provider, budgets, latencies and completion must add up exactly. A
// holdout replay must name the fixtures and sources frozen out of it for
// tuning. A replay that passes gives, per fixture, an observation that
// selection applies in advisory mode.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "core/testimpact/corpus.h"
#include "core/testimpact/e2eadvice.h"
#include "core/testimpact/semantic.h"
#include "core/testimpact/semanticinput.h"

namespace zv::testimpact {

inline constexpr size_t kSemanticReplayMax = 8388608;

struct SemanticReplayRecord {
  std::string Fixture;
  std::string SourceDigest;
  std::string PolicyDigest;
  std::string OriginalFingerprint;
  SemanticContext Context;
  SemanticObservation Observation;
  // The recorded unscored list was null or missing (which never matches,
  // not even an empty remainder).
  bool UnscoredAbsent = false;
};

struct SemanticReplay {
  std::optional<testimpact::E2EAdvice> E2EAdvice;  // recorded advice to score against labels
  int64_t SchemaVersion = 0;
  std::string Dataset;
  std::string Split;
  std::vector<std::string> ExcludedFixtureIDs;
  std::vector<std::string> ExcludedSourceDigests;
  std::vector<SemanticReplayRecord> Records;
};

// Over 8 MiB or not strict JSON: "invalid semantic replay document".
Result<SemanticReplay> ParseSemanticReplay(std::string_view data);

// The reads of the recorded records (undeclared members refused).
Error ReadSemanticObservation(const json::Value& v, const std::string& path, SemanticObservation* o,
                              bool* unscored_absent);

// Each fixture's observation, checked against the corpus, in advisory
// mode and bound to the fixture's own request.
Result<std::map<std::string, SemanticObservation>> ValidateSemanticReplay(const Corpus& corpus,
                                                                         const SemanticReplay& replay);

// The observation against the rebuilt facts and the manifest digest.
Error ValidateSemanticObservation(const semanticdecision::TestImpactFacts& facts, const SemanticObservation& o,
                                  std::string_view manifest_digest, bool unscored_absent = false);

}  // namespace zv::testimpact
