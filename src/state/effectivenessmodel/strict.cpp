// Strict decoding of handed-in records: the member names every record
// defines, checked before the lenient decoders read the values.
#include <fmt/format.h>

#include <span>
#include <string_view>

#include "state/effectivenessmodel/records.h"

namespace zv::effectivenessmodel {
namespace {

using Names = std::span<const std::string_view>;

// These tables must match the names used by the J overloads and decoders in records.cpp. A member
// added there but not here makes the strict forms refuse documents that carry it.
constexpr std::string_view kIdentity[] = {"id", "revision", "projectionRevision", "kitVersion"};
constexpr std::string_view kUsage[] = {"input", "output", "cacheRead", "cacheWrite", "reasoning"};
constexpr std::string_view kCost[] = {"micros", "currency", "kind", "priceVersion"};
constexpr std::string_view kMeasurement[] = {"scope", "coverage", "wallMicros", "cpuUserMicros",
                                "cpuSystemMicros", "cpuScope", "logicalReadBytes",
                                "logicalWriteBytes", "ioScope", "storageBytesDelta",
                                "storageScope"};
constexpr std::string_view kInstrumentation[] = {"start", "fingerprint", "finish"};
constexpr std::string_view kExecution[] = {
    "id", "taskId", "attemptId", "parentId", "sessionId", "taskType", "cohort", "taskRevision",
    "experimentId", "variant", "trial", "track", "agent", "skills", "exposure", "runtime",
    "runtimeVersion", "model", "requestedModel", "provider", "effort", "harnessRevision",
    "environmentRevision", "source", "parserVersion", "provenance", "state", "startedAt",
    "endedAt", "waitMs", "usage", "cost", "costBudgetMicros", "timeBudgetMs", "instrumentation"};
constexpr std::string_view kGrader[] = {"state", "startedAt", "endedAt", "durationMs",
                           "model", "provider", "usage", "cost"};
constexpr std::string_view kEvaluation[] = {"id", "executionId", "kind", "evaluator", "evaluatorRevision",
                               "rubric", "accepted", "quality", "evidenceKind", "evidenceId",
                               "createdAt", "grader"};

// Only objects are checked: a value of another type is the type decoder's
// to refuse.
Error Known(const json::Value* v, Names names) {
  if (v == nullptr || !v->is_object()) return {};
  for (const json::Member& m : v->as_object().members()) {
    bool found = false;
    // A linear scan that compares names exactly, so "taskID" is unknown where "taskId" is
    // expected. The first unknown member in document order is the one reported.
    for (std::string_view n : names) found = found || n == m.first;
    if (!found) return Error::New(fmt::format("json: unknown field \"{}\"", m.first));
  }
  return {};
}

Error KnownExecution(const json::Value& v) {
  ZV_TRY_STATUS(Known(&v, kExecution));
  // The lookups below need an object. Returning success leaves the refusal to DecodeExecution,
  // which reports that the record is not one.
  if (!v.is_object()) return {};
  ZV_TRY_STATUS(Known(v.Get("agent"), kIdentity));
  // Elements are checked one by one, and non-objects among them pass through Known to be refused
  // by the decoder under the name "skills".
  if (const json::Value* s = v.Get("skills"); s != nullptr && s->is_array()) {
    for (const json::Value& i : s->as_array()) ZV_TRY_STATUS(Known(&i, kIdentity));
  }
  ZV_TRY_STATUS(Known(v.Get("usage"), kUsage));
  ZV_TRY_STATUS(Known(v.Get("cost"), kCost));
  const json::Value* ins = v.Get("instrumentation");
  ZV_TRY_STATUS(Known(ins, kInstrumentation));
  if (ins != nullptr && ins->is_object()) {
    // The allowed names of the instrumentation object are also its slots, so a slot added to the
    // table gets its measurement checked without another line.
    for (std::string_view k : kInstrumentation) ZV_TRY_STATUS(Known(ins->Get(k), kMeasurement));
  }
  return {};
}

Error KnownEvaluation(const json::Value& v) {
  ZV_TRY_STATUS(Known(&v, kEvaluation));
  if (!v.is_object()) return {};
  const json::Value* g = v.Get("grader");
  ZV_TRY_STATUS(Known(g, kGrader));
  // Usage and cost sit one level deeper, so they are looked up only once the grader is known to be
  // an object.
  if (g != nullptr && g->is_object()) {
    ZV_TRY_STATUS(Known(g->Get("usage"), kUsage));
    ZV_TRY_STATUS(Known(g->Get("cost"), kCost));
  }
  return {};
}

// The list member as its elements; null or absent is none.
Result<const json::Array*> List(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Get(key);
  // The cast gives the Result a typed null pointer, which keeps "no list" a success and apart from
  // an error.
  if (m == nullptr || m->is_null()) return static_cast<const json::Array*>(nullptr);
  if (!m->is_array()) {
    return Error::New(fmt::format("effectiveness: member \"{}\" has the wrong type", key));
  }
  // Points into v without copying, so v must stay alive and unchanged while the elements are read.
  return &m->as_array();
}

}  // namespace

Result<Evaluation> DecodeEvaluationStrict(const json::Value& v) {
  ZV_TRY_STATUS(KnownEvaluation(v));
  // The lenient decoder takes text, so the parsed value is written out and parsed again; both
  // paths then share one set of type rules.
  return DecodeEvaluation(json::Compact(v));
}

Result<Batch> DecodeBatchStrict(const json::Value& v) {
  // Must come first, because Known lets non-objects through and List looks members up in v.
  if (!v.is_object()) return Error::New("effectiveness: a batch is not a JSON object");
  static constexpr std::string_view kBatch[] = {"executions", "evaluations"};
  // Catches a misspelt list name such as "execution", which would otherwise look like an absent
  // list and yield an empty batch.
  ZV_TRY_STATUS(Known(&v, kBatch));
  ZV_ASSIGN_OR_RETURN(const json::Array* executions, List(v, "executions"));
  ZV_ASSIGN_OR_RETURN(const json::Array* evaluations, List(v, "evaluations"));
  Batch b;
  if (executions != nullptr) {
    for (const json::Value& e : *executions) {
      // Names are checked before each record is decoded, since the lenient decoder ignores members
      // it does not know. The first bad record ends the call, and no partial batch is returned.
      ZV_TRY_STATUS(KnownExecution(e));
      ZV_ASSIGN_OR_RETURN(Execution x, DecodeExecution(json::Compact(e)));
      b.Executions.push_back(std::move(x));
    }
  }
  if (evaluations != nullptr) {
    for (const json::Value& e : *evaluations) {
      ZV_ASSIGN_OR_RETURN(Evaluation x, DecodeEvaluationStrict(e));
      b.Evaluations.push_back(std::move(x));
    }
  }
  // The size limit and field rules have not been applied at this point; they are left to
  // Batch::Validate.
  return b;
}

}  // namespace zv::effectivenessmodel
