// Hand-built effectiveness records for the analysis and service tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "state/effectivenessmodel/records.h"

namespace zv::effectiveness::testing {

namespace em = effectivenessmodel;

// Gives a 64-character value, so that different letters stand for different revisions of equal
// length.
inline std::string Rev(char c) { return std::string(64, c); }

// A finished native execution of one skill: its own task and attempt.
inline em::Execution Exec(const std::string& id, const std::string& skill = "acme-a",
                          int64_t started = 1000, std::optional<int64_t> ended = 2000) {
  em::Execution e;
  e.ID = id;
  // Task and attempt ids follow the execution id, so records with different ids stay unrelated
  // until a test overwrites these fields.
  e.TaskID = "task-" + id;
  e.AttemptID = "attempt-" + id;
  e.TaskType = "coding";
  e.Cohort = "c1";
  e.Skills = std::vector<em::Identity>{{skill, "", "", ""}};
  e.Exposure = "invoked";
  e.Runtime = "codex";
  e.Model = "m1";
  e.Source = "native";
  e.ParserVersion = "1";
  e.Provenance = "direct";
  // Passing std::nullopt as the end gives a running execution, which keeps state and end time
  // consistent.
  e.State = ended ? "completed" : "running";
  e.StartedAt = started;
  e.EndedAt = ended;
  return e;
}

// The default creation time of 5000 falls after Exec's default end of 2000. An accepted value of
// std::nullopt leaves the evaluation without a verdict.
inline em::Evaluation Eval(const std::string& id, const std::string& execution,
                           std::optional<bool> accepted, std::optional<double> quality = std::nullopt,
                           int64_t created = 5000, const std::string& evaluator = "tests") {
  em::Evaluation v;
  v.ID = id;
  v.ExecutionID = execution;
  v.Kind = "code";
  v.Evaluator = evaluator;
  v.EvaluatorRevision = "r1";
  v.Rubric = "acceptance";
  v.Accepted = accepted;
  v.Quality = quality;
  v.EvidenceKind = "tests";
  v.EvidenceID = "ev-" + id;
  v.CreatedAt = created;
  return v;
}

inline em::Cost Billed(int64_t micros) { return em::Cost{micros, "USD", "billed", ""}; }

// Builds a measurement that passes the record rules when its scope fits the slot it is put in, so
// a test can spoil one field and know which rule refused it.
inline em::ResourceMeasurement Measurement(const std::string& scope) {
  em::ResourceMeasurement m;
  m.Scope = scope;
  m.Coverage = "primary-operation";
  m.WallMicros = 10;
  m.CPUScope = "process-wide-window-includes-concurrent-work";
  m.LogicalReadBytes = 0;
  m.LogicalWriteBytes = 0;
  m.IOScope = "source-read-and-submitted-record-json-not-disk";
  m.StorageScope = "shared-db-wal-shm-file-length-window";
  return m;
}

// Takes the vectors by value, so a test can pass the same records again after changing them.
inline em::Snapshot Snap(std::vector<em::Execution> ex, std::vector<em::Evaluation> ev = {}) {
  em::Snapshot s;
  s.Executions = std::move(ex);
  s.Evaluations = std::move(ev);
  s.Consent = em::DefaultConsent();
  return s;
}

}  // namespace zv::effectiveness::testing
