// The workflow controller in shadow: one bounded decision of an iterative
// agent workflow (a scenario exploration, a fix loop or a debug loop)
// inspected without executing anything.
//
// Fixed policy rules come first and can force an action (a stop, a
// question to the user, an escalation, or the user's own explicit
// choice). Only when none forces one may a model be asked, through the
// semantic decision engine, for an advisory next action and, for
// scenarios, a classification of the candidate against its history with
// novelty and value scores. The effective action and disposition always
// stay the program's own (legacy) ones; an accepted recommendation is
// reported as hypothetical only, and one the policy does not allow is a
// veto. Every input fault is the one error "invalid workflow controller
// input", so a caller learns nothing from the cause.
//
// Benchmark replays recorded answers bound to each input's projection
// digest (request, policy, legacy outcome and confidence threshold) and
// compares the hypothetical outcomes with labels; it calls no provider.
#pragma once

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

namespace zv::workflowcontroller {

using semanticdecision::Decider;
using semanticdecision::DecisionResult;

inline constexpr std::string_view kVersion = "workflow-controller-v1";
inline constexpr std::string_view kConsumer = "workflow-controller";

// CONTINUE, RETRY, REPLAN, ESCALATE, ASK_USER, STOP.
const std::vector<std::string>& Actions();
// new, variant, duplicate, out-of-scope, low-value.
const std::vector<std::string>& Classifications();
// KEEP for new and variant, DISCARD for the others, empty for none.
std::string Disposition(std::string_view classification);

struct Situation {
  std::string Dimension, Actor, Data, Precondition, Trigger, Outcome;
};

struct Scenario {
  Situation Candidate;
  std::vector<Situation> History;
  std::optional<int64_t> TotalHistoryCount;
  std::string LegacyClassification;
};

struct Policy {
  std::optional<bool> UserStop, Terminal;
  std::optional<int64_t> Iterations, IterationCap, Retries, RetryCap, FailedAttempts;
  std::optional<bool> RetryEligible, ApprovalRequired, ApprovalGranted, RiskR3, IndependentReviewCompleted,
      DomainControlsReady;
  std::vector<std::string> AllowedActions;
  std::string UserAction;
  std::optional<bool> SaturationEnabled;
  std::optional<int64_t> NoNewIterations;
};

struct Input {
  int64_t SchemaVersion = 0;
  std::string Workflow;
  bool Sanitized = false;
  std::string Summary;
  std::vector<std::string> KnownSecrets;
  std::string LegacyAction;
  ::zv::workflowcontroller::Policy Policy;
  std::optional<::zv::workflowcontroller::Scenario> Scenario;
};

struct Report {
  std::string Version = std::string(kVersion);
  std::string Mode;
  std::string Workflow;
  std::string ProjectionDigest;
  std::string EffectiveAction, HypotheticalAction;
  std::string EffectiveClassification, HypotheticalClassification;
  std::string EffectiveDisposition, HypotheticalDisposition;
  std::optional<bool> HistoryComplete;
  std::vector<std::string> BlockingReasons;
  std::string Reason;
  bool Accepted = false;
  bool Eligible = false;
  bool PolicyVeto = false;
  DecisionResult Result;
};

// What request building gives: the normalized request, its projection
// digest, the rule reasons, and the action the rules force (empty: none).
struct Built {
  semanticdecision::Request Request;
  std::string ProjectionDigest;
  std::vector<std::string> BlockingReasons;
  std::string Forced;
};

Result<Input> DecodeInput(std::string_view bytes);

Result<Built> BuildRequest(const Input& input);
// Whether RETRY is permitted under the policy.
bool RetryPermitted(const Policy& policy);
Result<Report> Run(const ctx::Context& ctx, const std::string& mode, const Decider& decider, const Input& input);

struct Label {
  std::string Action;
  std::string Classification;
  std::optional<double> Novelty;
  std::optional<double> Value;
};

struct Replay {
  std::string ProjectionDigest;
  DecisionResult Result;
};

struct Trial {
  std::string ID;
  Input TrialInput;
  Label TrialLabel;
  std::optional<int64_t> BaselineReasoningCalls;
  std::optional<Replay> TrialReplay;
};

struct Corpus {
  int64_t SchemaVersion = 0;
  std::string EvidenceKind;
  std::vector<Trial> Trials;
};

Result<Corpus> DecodeCorpus(std::string_view bytes);

struct TrialReport {
  std::string ID;
  bool InvalidReplay = false;
  std::string ReplayReason;
  Report TrialResult;
};

struct Metrics {
  int64_t ScenarioCompleted = 0, Eligible = 0, BoundReplays = 0, InvalidReplays = 0, Completed = 0, Accepted = 0,
          PolicyVetoes = 0;
  std::optional<double> ReplayCoverage, CompletionCoverage, AcceptanceCoverage;
  int64_t RawActionDisagreements = 0, HypotheticalActionDisagreements = 0, EffectiveActionDisagreements = 0,
          ClassificationDisagreements = 0;
  std::optional<double> ActionAccuracy, ClassificationAccuracy, NoveltyMAE, ValueMAE;
  std::map<std::string, std::map<std::string, int64_t>> ActionConfusion, ClassificationConfusion;
  int64_t BaselineReasoningCalls = 0, HypotheticalCallsAvoided = 0;
  int64_t AttemptedObservations = 0;
  std::optional<double> MeanRecordedLatencyMS;
  int64_t UsageObservations = 0, RecordedInputTokens = 0, RecordedOutputTokens = 0;
};

struct BenchmarkReport {
  std::string Version = std::string(kVersion);
  std::string EvidenceKind;
  bool Complete = true;
  Metrics TrialMetrics;
  std::vector<TrialReport> Trials;
  int64_t ReplayWallMS = 0;
};

// Corpus and trial faults are "invalid workflow controller input"; a
// cancelled context ends the call with its error.
Result<BenchmarkReport> Benchmark(const ctx::Context& ctx, const Corpus& corpus);

json::Value ToJSON(const Report& r);
json::Value ToJSON(const BenchmarkReport& r);

}  // namespace zv::workflowcontroller
