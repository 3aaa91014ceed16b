// The effectiveness records: measured task attempts (executions), verdicts
// on them (evaluations), the user's consent and the frozen monthly
// contributions, with the rules every record passes before it is stored.
//
// Their JSON form is the stored and exchanged one: members in the order
// below, compact, the same bytes for the same record every time (the store
// recognises a record sent again by comparing bodies byte for byte).
// Members marked "omitted when empty" are left out when empty, zero or
// absent; other absent optionals are written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::effectivenessmodel {

struct Identity {
  std::string ID;                  // "id"
  std::string Revision;            // "revision", omitted when empty
  std::string ProjectionRevision;  // "projectionRevision", omitted when empty
  std::string KitVersion;          // "kitVersion", omitted when empty
  bool operator==(const Identity&) const = default;
};

struct Usage {
  int64_t Input = 0, Output = 0, CacheRead = 0, CacheWrite = 0, Reasoning = 0;
  bool operator==(const Usage&) const = default;
};

struct Cost {
  int64_t Micros = 0;
  std::string Currency, Kind, PriceVersion;  // priceVersion omitted when empty
  bool operator==(const Cost&) const = default;
};

struct ResourceMeasurement {
  std::string Scope, Coverage;
  std::optional<int64_t> WallMicros, CPUUserMicros, CPUSystemMicros;
  std::string CPUScope;
  std::optional<int64_t> LogicalReadBytes, LogicalWriteBytes;
  std::string IOScope;
  std::optional<int64_t> StorageBytesDelta;
  std::string StorageScope;
  bool operator==(const ResourceMeasurement&) const = default;
};

struct Instrumentation {
  std::optional<ResourceMeasurement> Start, Fingerprint, Finish;
  bool operator==(const Instrumentation&) const = default;
};

struct Execution {
  std::string ID, TaskID, AttemptID, ParentID, SessionID, TaskType, Cohort, TaskRevision,
      ExperimentID, Variant;
  int64_t Trial = 0;
  std::string Track;
  Identity Agent;
  std::optional<std::vector<Identity>> Skills;  // null when never set
  std::string Exposure, Runtime, RuntimeVersion, Model, RequestedModel, Provider, Effort,
      HarnessRevision, EnvironmentRevision, Source, ParserVersion, Provenance, State;
  int64_t StartedAt = 0;
  std::optional<int64_t> EndedAt, WaitMS;
  std::optional<effectivenessmodel::Usage> Usage;
  std::optional<effectivenessmodel::Cost> Cost;
  std::optional<int64_t> CostBudgetMicros, TimeBudgetMS;
  std::optional<effectivenessmodel::Instrumentation> Instrumentation;  // omitted when absent

  bool operator==(const Execution&) const = default;
  Error Validate() const;
};

struct GraderMeasurement {
  std::string State;
  int64_t StartedAt = 0, EndedAt = 0, DurationMS = 0;
  std::string Model, Provider;  // omitted when empty
  std::optional<effectivenessmodel::Usage> Usage;
  std::optional<effectivenessmodel::Cost> Cost;
  bool operator==(const GraderMeasurement&) const = default;
};

struct Evaluation {
  std::string ID, ExecutionID, Kind, Evaluator, EvaluatorRevision, Rubric;
  std::optional<bool> Accepted;
  std::optional<double> Quality;
  std::string EvidenceKind, EvidenceID;
  int64_t CreatedAt = 0;
  std::optional<GraderMeasurement> Grader;  // omitted when absent

  bool operator==(const Evaluation&) const = default;
  Error Validate() const;
};

struct Batch {
  std::vector<Execution> Executions;
  std::vector<Evaluation> Evaluations;
  // At most 10,000 records in all, then each execution and each evaluation
  // in order; the first failure is returned unchanged.
  Error Validate() const;
};

struct Consent {
  bool Collection = false, Sharing = false;
  std::string PolicyVersion;
  int64_t UpdatedAt = 0;
  bool operator==(const Consent&) const = default;
};
// Collection and sharing off, policy version "1", updated at 0.
Consent DefaultConsent();

struct ContributionRecord {
  std::string Month, Digest, Payload, Status;
  int64_t SubmittedAt = 0;
  bool operator==(const ContributionRecord&) const = default;
};

struct Snapshot {
  std::vector<Execution> Executions;
  std::vector<Evaluation> Evaluations;
  effectivenessmodel::Consent Consent;
  bool Truncated = false;
};

// A skill id beginning with "zv:" is keyed as "zv-" and the rest.
std::string FoldSkillID(std::string_view id);

// The lexical predicates: an optional token (empty, or 1 to 128 of
// [A-Za-z0-9._:@+-] starting with a letter or digit) and a revision digest
// (empty, or 64 lower-case hex digits).
bool IsToken(std::string_view s);
bool IsOptionalToken(std::string_view s);
bool IsRevision(std::string_view s);

// The JSON bodies.
std::string Encode(const Execution& e);
std::string Encode(const Evaluation& e);
std::string Encode(const Consent& c);
std::string Encode(const ContributionRecord& c);
json::Value ToJSON(const Snapshot& s);
Result<Execution> DecodeExecution(std::string_view text);
Result<Evaluation> DecodeEvaluation(std::string_view text);
// Decodes over `into`: members missing from the text keep its values.
Error DecodeConsent(std::string_view text, Consent* into);
Result<ContributionRecord> DecodeContribution(std::string_view text);

// The strict forms for documents people and agents hand in: a member the
// record does not define, at any depth, fails with `json: unknown field
// "<name>"` before anything else is read. A batch is {"executions": [...],
// "evaluations": [...]}, either list null or absent for none.
Result<Batch> DecodeBatchStrict(const json::Value& v);
Result<Evaluation> DecodeEvaluationStrict(const json::Value& v);

}  // namespace zv::effectivenessmodel
