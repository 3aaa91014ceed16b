// Finding triage in shadow: six typed questions about each review finding,
// asked of the semantic decision engine, and the deep-review queue the
// answers would give, reported beside the program's own queue decisions,
// which stay in force.
//
// The model sees aliases (finding-01 ...), never ids, and only scrubbed
// summaries: known secrets, token shapes, e-mail addresses and local paths
// are masked, and a finding a scanner flagged as a possible credential is
// described by a fixed text. A protected finding (flagged, important,
// release-blocking or marked so) never leaves the queue; only an answer set
// that is confident, consistent and calls the finding low-value and
// unduplicated would take one out. Results whose metadata carry a known
// secret are dropped.
//
// Benchmark replays recorded results bound to each request's digest
// against labelled corpora and measures the queue change, suppressed
// reviews, retained important findings and per-question accuracy; it never
// calls a provider. Nothing persists.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "install/semanticdecision/decider.h"

namespace zv::findingtriage {

using semanticdecision::Decider;
using semanticdecision::DecisionResult;

inline constexpr std::string_view kVersion = "finding-triage-v1";
inline constexpr std::string_view kConsumer = "review-triage";

struct Candidate {
  std::string ID;
  std::string Owner;
  std::string Severity;
  std::string Summary;
  std::string EvidenceRef;
  bool Deterministic = false;
  bool Protected = false;
  bool Secret = false;
  std::optional<bool> DeepReview;       // absent or null is refused
  std::optional<bool> ReleaseBlocking;  // absent or null is refused
};

struct Input {
  int64_t SchemaVersion = 0;
  bool Sanitized = false;
  std::vector<std::string> KnownSecrets;
  std::vector<Candidate> Candidates;
};

struct Judgment {
  std::string Status;  // "known" or "unknown"
  std::optional<semanticdecision::Answer> Answer;
};

struct Finding {
  std::string ID;
  std::string Owner;
  std::string Severity;
  bool Protected = false;
  bool EffectiveDeepReview = false;
  bool EffectiveReleaseBlocking = false;
  bool HypotheticalDeepReview = false;
  std::string Reason;
  std::string RequestDigest;
  std::map<std::string, Judgment> Judgments;
  DecisionResult Result;
  bool DuplicateCycle = false;
};

struct Report {
  std::string Version = std::string(kVersion);
  std::string Mode;
  std::vector<Finding> Findings;
};

struct Label {
  std::string ID;
  std::optional<bool> Real;
  std::string Severity;
  std::optional<bool> DeepReview;
  std::optional<bool> ReleaseBlocking;
  std::optional<bool> AutoFixCandidate;
  std::string DuplicateGroup;
};

struct Replay {
  std::string RequestDigest;
  DecisionResult Result;
};

struct Trial {
  std::string ID;
  Input TrialInput;
  std::vector<Label> Labels;
  std::vector<Replay> Replays;
};

struct Corpus {
  int64_t SchemaVersion = 0;
  std::string EvidenceKind;
  std::vector<Trial> Trials;
};

struct Accuracy {
  int64_t Evaluated = 0;
  int64_t Correct = 0;
  std::optional<double> Rate;      // correct / evaluated
  std::optional<double> Coverage;  // evaluated / candidates
};

struct Metrics {
  std::string EvidenceKind;
  int64_t Candidates = 0, Completed = 0, InvalidReplay = 0;
  int64_t LegacyQueue = 0, ShadowQueue = 0, GrossRemovals = 0, GrossAdditions = 0, NetQueueReduction = 0;
  int64_t RequiredReview = 0, FalseSuppression = 0;
  std::optional<double> FalseSuppressionRate;
  int64_t ImportantFindings = 0, ImportantRetained = 0;
  std::optional<double> ImportantRecall;
  std::map<std::string, Accuracy> Outcomes;
  int64_t RecordedProviderLatencyMS = 0;
  int64_t ReplayWallMS = 0;
  std::optional<semanticdecision::Usage> RecordedUsage;
  bool Safe = false;
};

// The six question ids in request order.
const std::vector<std::string>& QuestionIDs();
// The severity terms of an owner, in order; empty for an unknown owner.
const std::vector<std::string>& Vocabulary(std::string_view owner);
// "finding-01" for position 0.
std::string Alias(size_t index);

// Strict reads (unknown members, duplicate keys, trailing data refused).
// Failures are plain decode errors; the callers replace them with their
// own message.
Result<Input> DecodeInput(std::string_view bytes);
Result<Corpus> DecodeCorpus(std::string_view bytes);

struct Requests {
  std::vector<semanticdecision::Request> List;
  std::vector<std::string> Digests;
};
// One request and digest per candidate, in input order; any breach is
// "invalid finding triage input" and nothing is built.
Result<Requests> BuildRequests(const Input& input);

// The evaluator. On error the report still names version and mode and has
// no findings.
Error Run(const ctx::Context& ctx, const std::string& mode, const Decider& decider,
          std::chrono::nanoseconds timeout, const Input& input, Report* out);

// The offline benchmark; any breach is "invalid triage benchmark corpus".
Result<Metrics> Benchmark(const ctx::Context& ctx, const Corpus& corpus);

json::Value ToJSON(const Report& r);
json::Value ToJSON(const Metrics& m);

}  // namespace zv::findingtriage
