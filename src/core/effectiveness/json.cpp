// The JSON forms of the analysis results, members in their documented
// order; absent optional values are null unless said otherwise.
#include "core/effectiveness/internal.h"

namespace zv::effectiveness {

namespace em = effectivenessmodel;

namespace {

// Absent stays null and does not become 0 or false, so a reader can tell an unmeasured value from
// a measured zero. The overloads keep each number's own type: an int64_t does not pass through a
// double on its way into json::Value.
json::Value Opt(const std::optional<double>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
json::Value Opt(const std::optional<int64_t>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
json::Value Opt(const std::optional<bool>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// A missing interval becomes null, while an interval of exactly 0 to 0 still gives an object with
// both bounds.
json::Value J(const std::optional<Interval>& i) {
  if (!i) return nullptr;
  return json::Value(json::Object{{"low", json::Value(i->Low)}, {"high", json::Value(i->High)}});
}

// An empty list gives an empty array, not null, so readers can iterate over the member without a
// check.
json::Value Strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const std::string& s : v) a.emplace_back(s);
  return json::Value(std::move(a));
}

// This goes through the model's own encoder and back, so the shape is defined in one place and a
// new model field appears here without an edit. The callers return a plain value and cannot report
// an error, so text that does not decode turns into null.
json::Value ConsentJSON(const em::Consent& c) {
  auto v = json::Decode(em::Encode(c));
  return v.ok() ? *v : json::Value(nullptr);
}

// Same round trip as ConsentJSON. In the children list of an Evidence a failed record leaves a
// null element, so the array keeps its length and positions.
json::Value ExecutionJSON(const em::Execution& e) {
  auto v = json::Decode(em::Encode(e));
  return v.ok() ? *v : json::Value(nullptr);
}

json::Value EvaluationJSON(const em::Evaluation& e) {
  auto v = json::Decode(em::Encode(e));
  return v.ok() ? *v : json::Value(nullptr);
}

// One row of the trends list. The members are always present: an interval or delta that could not
// be computed is written as null, so rows keep one shape whether or not both periods have data.
json::Value J(const PeriodChange& c) {
  json::Object o;
  o.Append("key", json::Value(c.Key));
  o.Append("identity", IdentityJSON(c.Identity));
  o.Append("runtime", json::Value(c.Runtime));
  o.Append("model", json::Value(c.Model));
  o.Append("taskType", json::Value(c.TaskType));
  o.Append("cohort", json::Value(c.Cohort));
  o.Append("currentTasks", json::Value(c.CurrentTasks));
  o.Append("previousTasks", json::Value(c.PreviousTasks));
  o.Append("currentEvaluated", json::Value(c.CurrentEvaluated));
  o.Append("previousEvaluated", json::Value(c.PreviousEvaluated));
  o.Append("currentInterval", J(c.CurrentInterval));
  o.Append("previousInterval", J(c.PreviousInterval));
  o.Append("acceptanceDelta", Opt(c.AcceptanceDelta));
  o.Append("qualityDelta", Opt(c.QualityDelta));
  o.Append("costPerAcceptedDelta", Opt(c.CostPerAcceptedDelta));
  o.Append("durationP50Delta", Opt(c.DurationP50Delta));
  o.Append("status", json::Value(c.Status));
  return json::Value(std::move(o));
}

}  // namespace

// Writes only what narrows the query, apart from the entity, which is written even when empty. A
// query with no filter, no times and no previous period therefore gives an object with the single
// member entity.
json::Value ToJSON(const Query& q) {
  json::Object o;
  if (q.PreviousPeriod) o.Append("previousPeriod", json::Value(true));
  o.Append("entity", json::Value(q.Entity));
  // The table holds pointers into q, so no string is copied until it is written. The table order
  // is the order in which the members are appended.
  const std::pair<const char*, const std::string*> filters[] = {
      {"revision", &q.Revision}, {"skill", &q.Skill},       {"agent", &q.Agent},
      {"runtime", &q.Runtime},   {"model", &q.Model},       {"taskType", &q.TaskType},
      {"cohort", &q.Cohort},     {"experimentId", &q.ExperimentID}, {"rubric", &q.Rubric}};
  for (const auto& [name, value] : filters)
    if (!value->empty()) o.Append(name, json::Value(*value));
  // Zero stands for an open bound on either side and is left out, so a time of exactly 0 cannot be
  // told from no bound in the output.
  if (q.Since != 0) o.Append("since", json::Value(q.Since));
  if (q.Until != 0) o.Append("until", json::Value(q.Until));
  return json::Value(std::move(o));
}

// Apart from experimentId, which is left out when empty, the members are written for every row,
// with null, an empty string or 0 where there is nothing to tell. The optional measures use null,
// so a row with no known cost does not look like one that cost 0.
json::Value ToJSON(const Row& r) {
  json::Object o;
  if (!r.ExperimentID.empty()) o.Append("experimentId", json::Value(r.ExperimentID));
  o.Append("firstAttemptEvaluated", json::Value(r.FirstAttemptEvaluated));
  o.Append("firstAttemptAccepted", json::Value(r.FirstAttemptAccepted));
  o.Append("reportedWaitP50", Opt(r.ReportedWaitP50));
  o.Append("waitCoverage", json::Value(r.WaitCoverage));
  o.Append("nondominated", Opt(r.Nondominated));
  o.Append("source", json::Value(r.Source));
  o.Append("exposure", json::Value(r.Exposure));
  o.Append("key", json::Value(r.Key));
  o.Append("entity", json::Value(r.Entity));
  o.Append("identity", IdentityJSON(r.Identity));
  // Unlike the filters of a Query, these are written even when empty. The pointers refer to r and
  // are used only within this call.
  const std::pair<const char*, const std::string*> config[] = {
      {"runtime", &r.Runtime},
      {"model", &r.Model},
      {"taskType", &r.TaskType},
      {"cohort", &r.Cohort},
      {"variant", &r.Variant},
      {"track", &r.Track},
      {"harnessRevision", &r.HarnessRevision},
      {"environmentRevision", &r.EnvironmentRevision},
      {"evaluator", &r.Evaluator},
      {"provenance", &r.Provenance}};
  for (const auto& [name, value] : config) o.Append(name, json::Value(*value));
  // The coverage counts travel with the measures, so a reader can see how many records a figure
  // such as costMicros or durationP50 rests on.
  const std::pair<const char*, int64_t> counts[] = {
      {"tasks", r.Tasks},
      {"attempts", r.Attempts},
      {"executions", r.Executions},
      {"evaluated", r.Evaluated},
      {"accepted", r.Accepted},
      {"unlabeled", r.Unlabeled},
      {"failed", r.Failed},
      {"incomplete", r.Incomplete},
      {"costCoverage", r.CostCoverage},
      {"usageCoverage", r.UsageCoverage},
      {"durationCoverage", r.DurationCoverage}};
  for (const auto& [name, value] : counts) o.Append(name, json::Value(value));
  o.Append("acceptanceRate", Opt(r.AcceptanceRate));
  o.Append("acceptanceInterval", J(r.AcceptanceInterval));
  o.Append("quality", Opt(r.Quality));
  o.Append("tokens", Opt(r.Tokens));
  o.Append("costMicros", Opt(r.CostMicros));
  o.Append("costKind", json::Value(r.CostKind));
  o.Append("costPerAccepted", Opt(r.CostPerAccepted));
  o.Append("durationP50", Opt(r.DurationP50));
  o.Append("durationP95", Opt(r.DurationP95));
  o.Append("balancedScore", Opt(r.BalancedScore));
  o.Append("evidenceIds", Strings(r.EvidenceIDs));
  o.Append("warnings", Strings(r.Warnings));
  return json::Value(std::move(o));
}

// The four time bounds are written as plain numbers, so a zero bound shows up as 0 here, whereas a
// Query leaves it out.
json::Value ToJSON(const PeriodComparison& p) {
  json::Array rows;
  for (const PeriodChange& c : p.Rows) rows.push_back(J(c));
  return json::Value(json::Object{{"since", json::Value(p.Since)},
                                  {"until", json::Value(p.Until)},
                                  {"previousSince", json::Value(p.PreviousSince)},
                                  {"previousUntil", json::Value(p.PreviousUntil)},
                                  {"rows", json::Value(std::move(rows))},
                                  {"warnings", Strings(p.Warnings)}});
}

// Only revision, experimentId and variant are dropped when empty; the other members stay, even as
// empty strings. Note that identity is a plain string here, while a Row writes its identity as an
// object.
json::Value ToJSON(const Improvement& i) {
  json::Object o;
  o.Append("rubric", json::Value(i.Rubric));
  o.Append("id", json::Value(i.ID));
  o.Append("evidenceRevision", json::Value(i.EvidenceRevision));
  o.Append("reasonCode", json::Value(i.ReasonCode));
  o.Append("key", json::Value(i.Key));
  o.Append("entity", json::Value(i.Entity));
  if (!i.Revision.empty()) o.Append("revision", json::Value(i.Revision));
  o.Append("taskType", json::Value(i.TaskType));
  o.Append("cohort", json::Value(i.Cohort));
  if (!i.ExperimentID.empty()) o.Append("experimentId", json::Value(i.ExperimentID));
  if (!i.Variant.empty()) o.Append("variant", json::Value(i.Variant));
  o.Append("identity", json::Value(i.Identity));
  o.Append("runtime", json::Value(i.Runtime));
  o.Append("model", json::Value(i.Model));
  o.Append("reason", json::Value(i.Reason));
  o.Append("nextStep", json::Value(i.NextStep));
  o.Append("evidenceIds", Strings(i.EvidenceIDs));
  return json::Value(std::move(o));
}

// The optional analyses (rubric, improvements, trends) are left out when they were not produced,
// while rows, coverage and warnings are written even when empty. A report without data thus still
// has a rows array to read.
json::Value ToJSON(const Report& r) {
  json::Object o;
  if (!r.Rubric.empty()) o.Append("rubric", json::Value(r.Rubric));
  // An empty list and a list that was not computed look the same to the reader: in both cases the
  // member is missing.
  if (!r.Improvements.empty()) {
    json::Array a;
    for (const Improvement& i : r.Improvements) a.push_back(ToJSON(i));
    o.Append("improvements", json::Value(std::move(a)));
  }
  if (r.Trends) o.Append("trends", ToJSON(*r.Trends));
  o.Append("schemaVersion", json::Value(r.SchemaVersion));
  json::Array rows;
  for (const Row& row : r.Rows) rows.push_back(ToJSON(row));
  o.Append("rows", json::Value(std::move(rows)));
  o.Append("consent", ConsentJSON(r.Consent));
  o.Append("truncated", json::Value(r.Truncated));
  json::Array coverage;
  for (const Coverage& c : r.Coverage)
    coverage.emplace_back(json::Object{{"runtime", json::Value(c.Runtime)},
                                       {"mode", json::Value(c.Mode)},
                                       {"detail", json::Value(c.Detail)}});
  o.Append("coverage", json::Value(std::move(coverage)));
  o.Append("warnings", Strings(r.Warnings));
  return json::Value(std::move(o));
}

// The execution, its evaluations and its children all take the model's own encoding. The children
// are written as plain executions, so their own evaluations or children do not appear.
json::Value ToJSON(const Evidence& e) {
  json::Array evaluations, children;
  for (const em::Evaluation& v : e.Evaluations) evaluations.push_back(EvaluationJSON(v));
  for (const em::Execution& c : e.Children) children.push_back(ExecutionJSON(c));
  return json::Value(json::Object{{"execution", ExecutionJSON(e.Execution)},
                                  {"evaluations", json::Value(std::move(evaluations))},
                                  {"children", json::Value(std::move(children))}});
}

// The deltas and the interval are null when the comparison has no value for them, so a reader
// should take the conclusion and the warnings into account and not treat null as no difference.
json::Value ToJSON(const Comparison& c) {
  return json::Value(json::Object{{"baseline", json::Value(c.Baseline)},
                                  {"candidate", json::Value(c.Candidate)},
                                  {"pairedTasks", json::Value(c.PairedTasks)},
                                  {"unpairedTasks", json::Value(c.UnpairedTasks)},
                                  {"acceptanceDelta", Opt(c.AcceptanceDelta)},
                                  {"deltaInterval", J(c.DeltaInterval)},
                                  {"costDeltaMicros", Opt(c.CostDeltaMicros)},
                                  {"durationDeltaMs", Opt(c.DurationDeltaMS)},
                                  {"conclusion", json::Value(c.Conclusion)},
                                  {"warnings", Strings(c.Warnings)}});
}

}  // namespace zv::effectiveness
