// UI regression signals in shadow: one reviewed, compact capture of a
// user-interface journey (short texts of six evidence surfaces, the
// viewport, the deterministic browser and accessibility outcomes) turned
// into advisory signals.
//
// Twelve fixed yes/no assertions are asked of the semantic decision
// engine, at most eight per request, each only when every surface it needs
// was observed. A low probability, or a sharp drop against an earlier
// comparable report of the same journey, viewport and surfaces, raises an
// anomaly, which only proposes a further investigation. The deterministic
// outcomes are copied unchanged as the effective result: a browser failure
// stays a failure and an unknown answer changes nothing. Captured text is
// refused when it carries markup or data addresses, and is scrubbed of
// known secrets, token shapes, e-mail addresses and local paths before it
// is sent. Results with unsafe metadata, or from a second provider or
// model within one run, are dropped.
//
// Benchmark replays recorded batches, each bound to its request digest,
// against independent labels; it never calls a provider.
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

namespace zv::uiregression {

using semanticdecision::Decider;
using semanticdecision::DecisionResult;

inline constexpr std::string_view kVersion = "ui-regression-v1";
inline constexpr std::string_view kConsumer = "ui-regression";

struct Assertion {
  std::string ID;
  std::string Text;
  std::vector<std::string> Needs;  // surface names
};
// The twelve assertions in their order.
const std::vector<Assertion>& Catalogue();
// dom, accessibility, computed, console, network, journey.
const std::vector<std::string>& Surfaces();

struct Viewport {
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Device;
};

struct State {
  std::string JourneyID;
  ::zv::uiregression::Viewport Viewport;
  // By surface name; a surface missing here (or null) was not observed.
  std::map<std::string, std::vector<std::string>> Observed;
  std::string VisionDescription;
};

struct Deterministic {
  std::string Browser;
  std::string Accessibility;
  std::string Investigation;
};

struct Signal {
  std::string ID;
  std::string Status;
  std::optional<double> Probability;
  std::optional<double> Drop;
  bool Anomaly = false;
  std::string Reason;
};

struct Batch {
  std::string Digest;
  DecisionResult Result;
};

struct Report {
  std::string Version = std::string(kVersion);
  std::string ProjectionDigest;
  std::string ComparisonKey;
  std::string Mode;
  std::string Status;
  std::string CaptureKind = "provider_observation";
  Deterministic Effective;
  std::vector<Signal> Signals;
  std::vector<Batch> Batches;
  std::string Provider;
  std::string Model;
  int64_t LatencyMS = 0;
  std::string HypotheticalInvestigation;
  int64_t HypotheticalReasoningCalls = 0;
  int64_t HypotheticalVisionCalls = 0;
  int64_t ActualReasoningCalls = 0;
  int64_t ActualVisionCalls = 0;
  std::optional<double> Cost;  // read back from a previous report; always written null
};

struct Input {
  int64_t SchemaVersion = 0;
  bool Reviewed = false;
  std::vector<std::string> KnownSecrets;
  ::zv::uiregression::State State;
  ::zv::uiregression::Deterministic Deterministic;
  std::optional<Report> Previous;
};

// At most 65,536 bytes, decoded strictly; "invalid UI capture" otherwise.
Result<Input> ParseInput(std::string_view bytes);

struct Requests {
  std::vector<semanticdecision::Request> List;
  std::vector<std::string> AssertionIDs;  // one per question, in question order
  std::string ProjectionDigest;
  std::string ComparisonKey;
};
// Cleans the capture and builds the requests: "invalid reviewed UI state"
// or "UI projection too large".
Result<Requests> BuildRequests(const Input& input);
// The digest recorded batches are bound to.
std::string BatchDigest(const semanticdecision::Request& request);

// The evaluator; "invalid UI mode" for a mode other than off and shadow.
Result<Report> Run(const ctx::Context& ctx, const std::string& mode, const Decider& decider,
                   std::chrono::nanoseconds timeout, const Input& input);

json::Value ToJSON(const Report& r);
Error ReadReport(const json::Value& v, const std::string& path, Report* out);

struct Measurement {
  std::string Provenance;
  std::optional<int64_t> ReasoningCalls, VisionCalls, WallMS;
  std::optional<double> Cost;
};

struct Trial {
  std::string ID;
  Input TrialInput;
  std::map<std::string, bool> Labels;
  std::vector<Batch> Replay;
  std::optional<Measurement> Baseline, Semantic;
};

struct Corpus {
  int64_t SchemaVersion = 0;
  std::string EvidenceKind;
  std::vector<Trial> Trials;
};

struct TrialMetrics {
  std::string ID;
  int64_t Completed = 0, Unknown = 0, Signals = 0, Useful = 0, Missed = 0;
  int64_t RecordedLatencyMS = 0, HypotheticalReasoningCalls = 0, HypotheticalVisionCalls = 0;
  std::optional<Measurement> Baseline, Semantic;
};

struct Metrics {
  std::string EvidenceKind;
  std::vector<TrialMetrics> Trials;
  int64_t Assertions = 0, Completed = 0, Unknown = 0, Signals = 0, Useful = 0, Missed = 0;
  std::optional<double> Precision, Recall, Coverage;
  int64_t ReplayWallMS = 0;
};

// At most 4,194,304 bytes, decoded strictly; "invalid UI benchmark".
Result<Corpus> ParseCorpus(std::string_view bytes);
// Validation failures are "invalid UI replay identity or labels"; an error
// of Run during the replay pass is returned unchanged.
Result<Metrics> Benchmark(const ctx::Context& ctx, const Corpus& corpus);
json::Value ToJSON(const Metrics& m);

}  // namespace zv::uiregression
