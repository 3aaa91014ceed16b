// What the analysis files of the package share: the group a report row is
// built in, and the benchmark summaries that rewrite a benchmark row.
#pragma once

#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "core/effectiveness/analysis.h"

namespace zv::effectiveness {

// The verdicts of the executions that have selected evaluations, folded
// once per analysis.
using VerdictMap = std::unordered_map<std::string, Verdict>;
VerdictMap FoldVerdicts(const SelectedEvaluations& grades);

struct Group {
  effectiveness::Row Row;
  ObservationMap Observations;
  ObservationMap Tasks;  // task id -> its outcome
  AttemptSet Attempts;
  const SelectedEvaluations* Grades = nullptr;
  const VerdictMap* Verdicts = nullptr;
};

// The analysis limits: rows a report may hold and observations all rows
// together may hold. Analyze uses the defaults; tests reach the limits
// with small ones.
struct AnalysisLimits {
  size_t Groups = 5000;
  int64_t Observations = 250000;
};
Report AnalyzeWithLimits(const effectivenessmodel::Snapshot& snapshot, const Query& q,
                         const AnalysisLimits& limits);

// The verdict of one execution's selected evaluations.
Verdict VerdictOf(const SelectedEvaluations& grades, const std::string& execution_id);
// The same from the folded verdicts; an execution without any has the
// empty verdict.
const Verdict& VerdictOf(const VerdictMap& verdicts, const std::string& execution_id);
// "<kind>:<priceVersion>" of a cost.
std::string CostKindOf(const effectivenessmodel::Cost& c);
// Recomputes a benchmark row's measures from per-task trial summaries.
void ApplyBenchmarkSummaries(Group& g);
// The identity's own JSON members (revision and the rest omitted when empty).
json::Value IdentityJSON(const effectivenessmodel::Identity& i);

}  // namespace zv::effectiveness
