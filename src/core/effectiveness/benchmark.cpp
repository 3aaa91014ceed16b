// Benchmark rows (per-task trial summaries) and the controlled comparison
// of two variants of one experiment.
#include <algorithm>
#include <cmath>

#include "core/effectiveness/internal.h"

namespace zv::effectiveness {

namespace em = effectivenessmodel;

namespace {

// ApplyBenchmarkSummaries looks for this exact text before adding it, so the constant is also what
// keeps the warning from being repeated on a row.
constexpr const char* kBenchmarkWarning =
    "Benchmark task acceptance requires every recorded trial to pass; cost, duration and quality "
    "summaries average independent trials. Raw resource totals include all executions.";

// When Valid is false, the trials could not be pooled and the other fields stay empty. An unset
// optional means that at least one trial lacked the value or the trials disagreed, which is not
// the same as zero. Quality, CostMicros, DurationMS and WaitMS are means per trial.
struct TaskSummary {
  bool Valid = false;
  std::optional<bool> Accepted;
  std::optional<double> Quality, CostMicros, DurationMS, WaitMS;
  std::string Evaluator;
  std::optional<int64_t> CostBudgetMicros, TimeBudgetMS;
};

// Works in two passes: the first rejects the task if its trials do not belong together, the second
// sums each trial and divides by their number. The roots are taken by value because they are
// sorted here.
TaskSummary SummarizeTask(std::vector<const em::Execution*> roots, const ChildIndex& children,
                          const SelectedEvaluations& grades) {
  if (roots.empty()) return {};
  // After sorting, the lowest trial number supplies the revisions and budgets that the others are
  // held against.
  std::stable_sort(roots.begin(), roots.end(),
                   [](const em::Execution* a, const em::Execution* b) { return a->Trial < b->Trial; });
  const em::Execution& ref = *roots.front();
  std::set<int64_t> trials;
  for (const em::Execution* r : roots) {
    // The insert sits inside the condition so that a repeated trial number rejects the whole task:
    // trials 1, 2, 2 yield an invalid summary, not an average of two.
    bool ok = r->Source == "benchmark" && !r->ExperimentID.empty() && !r->Variant.empty() &&
              r->Trial >= 1 && trials.insert(r->Trial).second &&
              r->ExperimentID == ref.ExperimentID && r->Variant == ref.Variant &&
              r->TaskRevision == ref.TaskRevision &&
              r->EnvironmentRevision == ref.EnvironmentRevision;
    if (!ok) return {};
  }
  TaskSummary s;
  s.Valid = true;
  s.CostBudgetMicros = ref.CostBudgetMicros;
  s.TimeBudgetMS = ref.TimeBudgetMS;
  std::set<std::string> signatures, cost_kinds;
  bool all_accept = true, all_quality = true, all_cost = true, all_ended = true, all_wait = true;
  bool accepted = true;
  double quality = 0, cost = 0, duration = 0, wait = 0;
  for (const em::Execution* r : roots) {
    // A budget survives only if each trial states the same positive amount. Budgets of 500, 500
    // and 400 clear it at the third trial, and once cleared it stays cleared. The first round
    // compares the reference with itself, which is what drops a budget below 1.
    auto same_budget = [](std::optional<int64_t>& kept, const std::optional<int64_t>& b) {
      if (!kept || !b || *b < 1 || *b != *kept) kept.reset();
    };
    same_budget(s.CostBudgetMicros, r->CostBudgetMicros);
    same_budget(s.TimeBudgetMS, r->TimeBudgetMS);
    Verdict v = VerdictOf(grades, r->ID);
    signatures.insert(v.Signature);
    // One rejection makes the task rejected, while a trial without a verdict leaves the task with
    // no verdict at all.
    if (v.Accepted) accepted = accepted && *v.Accepted;
    else all_accept = false;
    if (v.Quality) quality += *v.Quality;
    else all_quality = false;
    ObservationMap obs;
    AttemptSet attempts;
    AddResources(obs, attempts, children, 0, *r);
    double trial_cost = 0;
    // Duration is the span from the earliest start to the latest end, not a sum. Observations
    // running 0 to 50 and 30 to 90 give 90, not 110. Starting both ends at the root's own start
    // keeps the span from going negative.
    int64_t earliest = r->StartedAt, latest = r->StartedAt;
    for (const auto& [id, o] : obs) {
      if (o->Cost) {
        trial_cost += static_cast<double>(o->Cost->Micros);
        cost_kinds.insert(CostKindOf(*o->Cost));
      } else {
        // A single observation without a cost withholds the task's cost, since counting it as zero
        // would understate the average.
        all_cost = false;
      }
      earliest = std::min(earliest, o->StartedAt);
      if (o->EndedAt) latest = std::max(latest, *o->EndedAt);
      else all_ended = false;
    }
    cost += trial_cost;
    duration += static_cast<double>(latest - earliest);
    if (r->WaitMS) wait += static_cast<double>(*r->WaitMS);
    else all_wait = false;
  }
  double n = static_cast<double>(roots.size());
  s.Evaluator = signatures.size() == 1 ? *signatures.begin() : "mixed";
  bool mixed = s.Evaluator == "mixed";
  // Verdicts and quality from different graders are not averaged together. Cost, duration and wait
  // do not depend on grading, so a mixed evaluator leaves them in place.
  if (all_accept && !mixed) s.Accepted = accepted;
  if (all_quality && !mixed) s.Quality = quality / n;
  // Requiring exactly one kind also covers trials with no observations, where all_cost is still
  // true but no cost was seen.
  if (all_cost && cost_kinds.size() == 1) s.CostMicros = cost / n;
  if (all_ended) s.DurationMS = duration / n;
  if (all_wait) s.WaitMS = wait / n;
  return s;
}

// The result's keys are views, not copies, so it must be used while the strings behind the group
// are alive.
std::map<std::string_view, TaskSummary> SummarizeTasks(const Group& g) {
  ChildIndex children;
  for (const auto& [id, o] : g.Observations)
    if (!o->ParentID.empty()) children[o->ParentID].push_back(o);
  std::unordered_map<std::string_view, std::vector<const em::Execution*>> roots;
  // An observation whose parent lies outside this group also counts as a root, so it is checked as
  // a trial of its own.
  for (const auto& [id, o] : g.Observations)
    if (o->ParentID.empty() || g.Observations.count(o->ParentID) == 0) roots[o->TaskID].push_back(o);
  std::map<std::string_view, TaskSummary> out;
  // A task without roots gets an empty list from the lookup, which SummarizeTask turns into an
  // invalid summary.
  for (const auto& [task, outcome] : g.Tasks) out[task] = SummarizeTask(roots[task], children, *g.Grades);
  return out;
}

}  // namespace

// Replaces the row's figures with ones counted per task instead of per execution. Tasks, CostKind,
// Identity and Model are only read here, so they must be filled in before the call.
void ApplyBenchmarkSummaries(Group& g) {
  Row& row = g.Row;
  row.Evaluated = row.Accepted = row.Unlabeled = 0;
  row.FirstAttemptEvaluated = row.FirstAttemptAccepted = 0;
  row.WaitCoverage = 0;
  row.Quality.reset();
  row.AcceptanceRate.reset();
  row.AcceptanceInterval.reset();
  row.BalancedScore.reset();
  row.CostPerAccepted.reset();
  bool scorable = true;
  double quality = 0, cost = 0, budget = 0, time_score = 0;
  int64_t qualities = 0, costs = 0;
  std::vector<double> durations, waits;
  std::set<std::string> evaluators;
  for (const auto& [task, s] : SummarizeTasks(g)) {
    // An invalid task is counted as unlabeled and rules out the balanced score, but the other
    // tasks still feed the remaining figures.
    if (!s.Valid) {
      ++row.Unlabeled;
      scorable = false;
      continue;
    }
    if (s.Accepted) {
      ++row.Evaluated;
      if (*s.Accepted) ++row.Accepted;
    } else {
      ++row.Unlabeled;
    }
    if (s.Quality) {
      quality += *s.Quality;
      ++qualities;
    }
    if (s.CostMicros) {
      cost += *s.CostMicros;
      ++costs;
    }
    if (s.DurationMS) durations.push_back(*s.DurationMS);
    if (s.WaitMS) {
      waits.push_back(*s.WaitMS);
      ++row.WaitCoverage;
    }
    evaluators.insert(s.Evaluator);
    if (s.CostBudgetMicros && s.TimeBudgetMS && s.DurationMS) {
      budget += static_cast<double>(*s.CostBudgetMicros);
      // The time score is 1 at zero duration, 0.5 when the duration equals the budget, and falls
      // towards 0 beyond it. SummarizeTask keeps only budgets of at least 1, so the division is
      // defined.
      time_score += 1 / (*s.DurationMS / static_cast<double>(*s.TimeBudgetMS) + 1);
    } else {
      scorable = false;
    }
  }
  if (row.Evaluated > 0) {
    row.AcceptanceRate = static_cast<double>(row.Accepted) / static_cast<double>(row.Evaluated);
    row.AcceptanceInterval = Wilson(row.Accepted, row.Evaluated);
  }
  if (qualities > 0) row.Quality = quality / static_cast<double>(qualities);
  row.Evaluator = evaluators.size() == 1 ? *evaluators.begin() : "mixed";
  // The cost of rejected tasks is included, so each task must have one. Four tasks costing 800 in
  // total with two accepted give 400 per accepted task.
  if (costs == row.Tasks && row.Accepted > 0 && !row.CostKind.empty())
    row.CostPerAccepted = cost / static_cast<double>(row.Accepted);
  int64_t duration_count = static_cast<int64_t>(durations.size());
  row.DurationP50 = Percentile(durations, 0.5);
  row.DurationP95 = Percentile(durations, 0.95);
  row.ReportedWaitP50 = Percentile(waits, 0.5);
  double tasks = static_cast<double>(row.Tasks);
  // The score is withheld unless each task has a verdict, quality, cost, duration and both budgets
  // under one evaluator. It is the mean of three parts scaled to 100: quality 0.8, cost equal to
  // budget (0.5) and time equal to budget (0.5) give 60. Cost is compared as totals, time task by
  // task.
  if (scorable && row.Tasks > 0 && row.Evaluated == row.Tasks && qualities == row.Tasks &&
      costs == row.Tasks && duration_count == row.Tasks && !row.CostKind.empty() && budget > 0 &&
      !row.Evaluator.empty() && row.Evaluator != "mixed" && !row.Identity.Revision.empty() &&
      !row.Model.empty())
    row.BalancedScore = 100 * (quality / tasks + 1 / (cost / budget + 1) + time_score / tasks) / 3;
  if (std::find(row.Warnings.begin(), row.Warnings.end(), kBenchmarkWarning) == row.Warnings.end())
    row.Warnings.emplace_back(kBenchmarkWarning);
}

// Empty optional members are left out instead of being written as empty strings.
// TreatmentSignature embeds this output, so a change here also changes which configurations count
// as equal.
json::Value IdentityJSON(const em::Identity& i) {
  json::Object o;
  o.Set("id", json::Value(i.ID));
  if (!i.Revision.empty()) o.Set("revision", json::Value(i.Revision));
  if (!i.ProjectionRevision.empty()) o.Set("projectionRevision", json::Value(i.ProjectionRevision));
  if (!i.KitVersion.empty()) o.Set("kitVersion", json::Value(i.KitVersion));
  return json::Value(std::move(o));
}

// Renders the configuration as compact JSON so that CompareVariants can compare runs as plain
// strings. The order of skills counts: the same skills listed differently give different
// signatures.
std::string TreatmentSignature(const em::Execution& e) {
  json::Object o;
  const std::pair<const char*, const std::string*> members[] = {
      {"Runtime", &e.Runtime},         {"RuntimeVersion", &e.RuntimeVersion},
      {"Model", &e.Model},             {"RequestedModel", &e.RequestedModel},
      {"Provider", &e.Provider},       {"Effort", &e.Effort},
      {"HarnessRevision", &e.HarnessRevision}, {"Source", &e.Source},
      {"ParserVersion", &e.ParserVersion},     {"Provenance", &e.Provenance},
      {"Exposure", &e.Exposure},       {"Track", &e.Track}};
  for (const auto& [name, value] : members) o.Append(name, json::Value(*value));
  o.Append("Agent", IdentityJSON(e.Agent));
  json::Array skills;
  if (e.Skills)
    for (const em::Identity& s : *e.Skills) skills.push_back(IdentityJSON(s));
  // Unset skills become null and a known empty list becomes [], so the two remain different
  // treatments.
  o.Append("Skills", e.Skills ? json::Value(std::move(skills)) : json::Value(nullptr));
  return json::Compact(json::Value(std::move(o)));
}

namespace {

// Holds one task's trials on one side of the comparison. N counts trials with a verdict, while
// CostN and DurationN count those that also had the figure, so an average is usable only when the
// counts are equal. Once Valid is false it stays false.
struct TrialSummary {
  std::set<int64_t> Trials;
  int64_t N = 0;
  double Accepted = 0, Cost = 0, Duration = 0;
  int64_t CostN = 0, DurationN = 0;
  std::string Signature;
  bool Valid = true;
};

}  // namespace

// Gathers root trials per task for each side, pairs the tasks and averages the per-task
// differences. A bad request or unsuitable evidence fails the whole call, whereas a task that
// cannot be paired is only counted.
Result<Comparison> CompareVariants(std::string_view baseline, std::string_view candidate,
                                   const em::Snapshot& s, const Query& q) {
  Comparison c;
  c.Baseline = std::string(baseline);
  c.Candidate = std::string(candidate);
  c.Conclusion = "insufficient-evidence";
  if (!em::IsToken(baseline) || !em::IsToken(candidate) || baseline == candidate ||
      q.ExperimentID.empty())
    return Error::New("comparison needs an experiment and two distinct variants");
  if (s.Truncated) return Error::New("comparison unavailable for truncated snapshot");
  ZV_TRY_STATUS(q.Validate());

  SelectedEvaluations grades = SelectEvaluations(q.Rubric, s.Evaluations);
  ChildIndex children = IndexChildren(s.Executions);
  std::map<std::string, TrialSummary> sides[2];
  std::set<std::string> treatments[2];
  std::string first_cost_kind;
  bool costs_comparable = true;
  for (const em::Execution& e : s.Executions) {
    if (!Matches(e, q) || !e.ParentID.empty()) continue;
    int side = e.Variant == baseline ? 0 : e.Variant == candidate ? 1 : -1;
    if (side < 0) continue;
    if (e.Source != "benchmark")
      return Error::New("controlled comparison requires benchmark evidence");
    if (e.TaskRevision.empty() || e.EnvironmentRevision.empty())
      return Error::New("comparison requires pinned task and environment revisions");
    Verdict v = VerdictOf(grades, e.ID);
    // The verdict's signature is part of the text, so tasks graded differently on the two sides do
    // not pair.
    std::string signature = e.TaskRevision + "|" + e.EnvironmentRevision + "|" + e.TaskType + "|" +
                            e.Cohort + "|" + v.Signature + "|" + e.Track;
    auto [it, fresh] = sides[side].try_emplace(e.TaskID);
    TrialSummary& t = it->second;
    if (fresh) t.Signature = signature;
    else if (t.Signature != signature) t.Valid = false;
    if (e.Trial < 1 || !t.Trials.insert(e.Trial).second) t.Valid = false;
    // A trial without a verdict invalidates its task, and the rest of the loop is skipped, so its
    // cost, duration and configuration are not collected.
    if (!v.Accepted) {
      t.Valid = false;
      continue;
    }
    ++t.N;
    if (*v.Accepted) t.Accepted += 1;
    ObservationMap obs;
    AttemptSet attempts;
    AddResources(obs, attempts, children, 0, e);
    bool all_cost = true;
    double total = 0;
    for (const auto& [id, o] : obs) {
      if (!o->Cost) {
        all_cost = false;
        continue;
      }
      total += static_cast<double>(o->Cost->Micros);
      std::string kind = CostKindOf(*o->Cost);
      // The first kind seen is the yardstick for both sides and all tasks. A different kind
      // suppresses the cost delta even if its task ends up unpaired.
      if (first_cost_kind.empty()) first_cost_kind = kind;
      else if (kind != first_cost_kind) costs_comparable = false;
    }
    if (all_cost) {
      t.Cost += total;
      ++t.CostN;
    }
    // This takes the root's own span, unlike SummarizeTask, which stretches it over the collected
    // observations.
    if (e.EndedAt) {
      t.Duration += static_cast<double>(*e.EndedAt - e.StartedAt);
      ++t.DurationN;
    }
    treatments[side].insert(TreatmentSignature(e));
  }

  std::set<std::string> tasks;
  for (const auto& side : sides)
    for (const auto& [task, t] : side) tasks.insert(task);
  double acceptance = 0, cost = 0, duration = 0;
  int64_t paired = 0, with_cost = 0, with_duration = 0;
  for (const std::string& task : tasks) {
    auto b = sides[0].find(task), k = sides[1].find(task);
    // Equal counts are not enough: trials 1, 2, 3 against 1, 2, 4 do not pair, because the trial
    // numbers must match too.
    bool pairs = b != sides[0].end() && k != sides[1].end() && b->second.Valid &&
                 k->second.Valid && b->second.N > 0 && b->second.N == k->second.N &&
                 b->second.Signature == k->second.Signature && b->second.Trials == k->second.Trials;
    if (!pairs) {
      ++c.UnpairedTasks;
      continue;
    }
    const TrialSummary &base = b->second, &cand = k->second;
    double n = static_cast<double>(base.N);
    ++paired;
    // Each task adds the difference of its two acceptance rates, so tasks weigh the same however
    // many trials they have. With three trials, two accepted against one adds about 0.33.
    acceptance += cand.Accepted / n - base.Accepted / n;
    if (base.CostN == base.N && cand.CostN == cand.N) {
      cost += cand.Cost / n - base.Cost / n;
      ++with_cost;
    }
    if (base.DurationN == base.N && cand.DurationN == cand.N) {
      duration += cand.Duration / n - base.Duration / n;
      ++with_duration;
    }
  }
  c.PairedTasks = paired;
  if (paired > 0) {
    double p = static_cast<double>(paired);
    double delta = acceptance / p;
    // This is Hoeffding's bound for a mean of values between -1 and 1, where 40 is 2 / 0.05 for a
    // two-sided 95% interval. Eight pairs give a half-width of about 0.96 and seven give more than
    // 1, so fewer than eight pairs cannot show a clear difference.
    double h = std::sqrt(2 * std::log(40.0) / p);
    c.AcceptanceDelta = delta;
    c.DeltaInterval = Interval{std::max(-1.0, delta - h), std::min(1.0, delta + h)};
    // Cost and duration deltas need figures from each paired task; otherwise they would describe a
    // different set of tasks than the acceptance delta.
    if (with_cost == paired && costs_comparable) c.CostDeltaMicros = cost / p;
    if (with_duration == paired) c.DurationDeltaMS = duration / p;
    if (c.DeltaInterval->Low > 0) c.Conclusion = "candidate-quality-improvement";
    else if (c.DeltaInterval->High < 0) c.Conclusion = "candidate-quality-regression";
    else c.Conclusion = "no-clear-quality-difference";
  }
  // Drift within a variant overrides whatever conclusion was reached above, but the computed
  // deltas stay in the result.
  if (treatments[0].size() > 1 || treatments[1].size() > 1) {
    c.Conclusion = "configuration-drift";
    c.Warnings.push_back(
        "A variant used multiple resolved configurations; pin them before attributing an "
        "improvement.");
  }
  auto joined = [](const std::set<std::string>& s) {
    std::string out;
    for (const std::string& x : s) out += (out.empty() ? "" : "|") + x;
    return out;
  };
  // The sets are sorted, so the joined texts do not depend on the order in which executions were
  // read.
  if (joined(treatments[0]) != joined(treatments[1]))
    c.Warnings.push_back(
        "Treatment configurations differ; this compares recorded skill/agent/runtime/model "
        "combinations, not an isolated component effect.");
  if (c.UnpairedTasks > 0)
    c.Warnings.push_back(
        "Unpaired, differently graded, or incomplete tasks are excluded and counted explicitly.");
  c.Warnings.push_back(
      "95% interval covers this preselected pair only; exploratory multiple comparisons require "
      "independent confirmation.");
  return c;
}

}  // namespace zv::effectiveness
