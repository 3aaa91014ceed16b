// The effectiveness analysis: pure functions from a snapshot of the
// effectiveness records and an insights query to what people read.
//
// Analyze groups the matching executions by artifact (a skill or an agent)
// and recorded configuration into report rows with acceptance, quality,
// cost, time and coverage measures, and warnings that say what the numbers
// do not establish (the analysis is descriptive, never causal). The report
// also carries improvement suggestions and, when asked, the comparison with
// the equally long period before. CompareVariants pairs the benchmark tasks
// of two variants of one experiment and bounds the change of acceptance.
//
// Nothing here reads or writes anything; limits (5,000 rows, 250,000
// observations, 64 levels of descendants, 200 evidence ids a row) stop the
// work early and mark the result truncated instead of failing. The digests
// of row keys, suggestions and treatments are SHA-256 of compact JSON with
// '<', '>' and '&' escaped, so they are the same on every machine.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "state/effectivenessmodel/records.h"

namespace zv::effectiveness {

// What an insights report covers. The nine filters (Revision to Rubric) are
// empty or tokens; Since is inclusive and Until exclusive, Unix ms, 0 for
// no bound.
struct Query {
  bool PreviousPeriod = false;
  std::string Entity;  // "skills", "agents" or empty (skills)
  std::string Revision, Skill, Agent, Runtime, Model, TaskType, Cohort, ExperimentID, Rubric;
  int64_t Since = 0, Until = 0;
  Error Validate() const;
};
json::Value ToJSON(const Query& q);

struct Interval {
  double Low = 0, High = 0;
  bool operator==(const Interval&) const = default;
};

struct Coverage {
  std::string Runtime, Mode, Detail;
};

struct Row {
  std::string ExperimentID;
  int64_t FirstAttemptEvaluated = 0, FirstAttemptAccepted = 0;
  std::optional<double> ReportedWaitP50;
  int64_t WaitCoverage = 0;
  std::optional<bool> Nondominated;
  std::string Source, Exposure, Key, Entity;
  effectivenessmodel::Identity Identity;
  std::string Runtime, Model, TaskType, Cohort, Variant, Track, HarnessRevision,
      EnvironmentRevision, Evaluator, Provenance;
  int64_t Tasks = 0, Attempts = 0, Executions = 0, Evaluated = 0, Accepted = 0, Unlabeled = 0,
          Failed = 0, Incomplete = 0, CostCoverage = 0, UsageCoverage = 0, DurationCoverage = 0;
  std::optional<double> AcceptanceRate;
  std::optional<Interval> AcceptanceInterval;
  std::optional<double> Quality;
  std::optional<int64_t> Tokens, CostMicros;
  std::string CostKind;
  std::optional<double> CostPerAccepted, DurationP50, DurationP95, BalancedScore;
  std::vector<std::string> EvidenceIDs, Warnings;
};

struct PeriodChange {
  std::string Key;
  effectivenessmodel::Identity Identity;
  std::string Runtime, Model, TaskType, Cohort;
  int64_t CurrentTasks = 0, PreviousTasks = 0, CurrentEvaluated = 0, PreviousEvaluated = 0;
  std::optional<Interval> CurrentInterval, PreviousInterval;
  std::optional<double> AcceptanceDelta, QualityDelta, CostPerAcceptedDelta, DurationP50Delta;
  // "new-in-period", "no-current-observations", "evaluation-not-comparable"
  // or "comparable".
  std::string Status;
};

struct PeriodComparison {
  int64_t Since = 0, Until = 0, PreviousSince = 0, PreviousUntil = 0;
  std::vector<PeriodChange> Rows;
  std::vector<std::string> Warnings;
};

struct Improvement {
  std::string Rubric, ID, EvidenceRevision, ReasonCode, Key, Entity, Revision, TaskType, Cohort,
      ExperimentID, Variant, Identity, Runtime, Model, Reason, NextStep;
  std::vector<std::string> EvidenceIDs;
};

struct Report {
  std::string Rubric;
  std::vector<Improvement> Improvements;
  std::optional<PeriodComparison> Trends;
  int64_t SchemaVersion = 1;
  std::vector<Row> Rows;
  effectivenessmodel::Consent Consent;
  bool Truncated = false;
  std::vector<effectiveness::Coverage> Coverage;
  std::vector<std::string> Warnings;
};

struct Evidence {
  effectivenessmodel::Execution Execution;
  std::vector<effectivenessmodel::Evaluation> Evaluations;
  std::vector<effectivenessmodel::Execution> Children;
};

struct Comparison {
  std::string Baseline, Candidate;
  int64_t PairedTasks = 0, UnpairedTasks = 0;
  std::optional<double> AcceptanceDelta;
  std::optional<Interval> DeltaInterval;
  std::optional<double> CostDeltaMicros, DurationDeltaMS;
  // "insufficient-evidence", "candidate-quality-improvement",
  // "candidate-quality-regression", "no-clear-quality-difference" or
  // "configuration-drift".
  std::string Conclusion;
  std::vector<std::string> Warnings;
};

json::Value ToJSON(const Report& r);
json::Value ToJSON(const Row& r);
json::Value ToJSON(const PeriodComparison& p);
json::Value ToJSON(const Improvement& i);
json::Value ToJSON(const Evidence& e);
json::Value ToJSON(const Comparison& c);

// ---- analysis ----

Report Analyze(const effectivenessmodel::Snapshot& snapshot, const Query& q);
// Whether an execution passes the report filter.
bool Matches(const effectivenessmodel::Execution& e, const Query& q);
// "zv:x" and "zv-x" are both "zv-x"; every other id is unchanged.
std::string NormalizeSkillID(std::string_view id);

// The executions with a parent, in snapshot order, under their parent's id.
using ChildIndex = std::map<std::string, std::vector<const effectivenessmodel::Execution*>, std::less<>>;
ChildIndex IndexChildren(const std::vector<effectivenessmodel::Execution>& executions);
// Executions by id and attempt ids, as views of the snapshot's own
// strings: valid while the snapshot is.
using ObservationMap = std::unordered_map<std::string_view, const effectivenessmodel::Execution*>;
using AttemptSet = std::unordered_set<std::string_view>;
// The execution and its descendants (to 64 levels below it), by id, with
// their attempt ids.
void AddResources(ObservationMap& observations, AttemptSet& attempts, const ChildIndex& children,
                  int depth, const effectivenessmodel::Execution& e);

// ---- statistics ----

using SelectedEvaluations = std::map<std::string, std::vector<effectivenessmodel::Evaluation>, std::less<>>;
// The evaluations of the rubric ("acceptance" when empty) that count: the
// latest per execution, kind and evaluator, each execution's by id.
SelectedEvaluations SelectEvaluations(std::string_view rubric,
                                      const std::vector<effectivenessmodel::Evaluation>& evaluations);

struct Verdict {
  std::optional<bool> Accepted;
  std::optional<double> Quality;
  std::string Signature;
};
Verdict FoldVerdict(const std::vector<effectivenessmodel::Evaluation>& evaluations);
// The Wilson 95% interval of k successes in n trials; none for n = 0.
std::optional<Interval> Wilson(int64_t k, int64_t n);
// Linear interpolation between closest ranks; sorts v in place.
std::optional<double> Percentile(std::vector<double>& v, double p);
// Marks the rows no comparable row beats on quality, cost and time at once.
void MarkTradeoffs(std::vector<Row>& rows);

// ---- periods and suggestions ----

PeriodComparison ComparePeriods(const Report& current, const Report& previous, const Query& q);
std::vector<Improvement> Improvements(const Report& r);
// The execution, its evaluations (earliest first) and direct children.
Result<effectiveness::Evidence> FindEvidence(const effectivenessmodel::Snapshot& s, std::string_view id);

// ---- benchmarks and comparison ----

Result<Comparison> CompareVariants(std::string_view baseline, std::string_view candidate,
                                   const effectivenessmodel::Snapshot& s, const Query& q);
// The compact JSON naming an execution's resolved configuration.
std::string TreatmentSignature(const effectivenessmodel::Execution& e);

// Compact JSON with '<', '>' and '&' escaped, hashed: the digest form of
// the analysis.
std::string DigestJSON(const json::Value& v);

}  // namespace zv::effectiveness
