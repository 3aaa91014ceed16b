// Analyze: the report rows of a snapshot for an insights query.
#include <algorithm>
#include <array>
#include <unordered_map>

#include "core/effectiveness/internal.h"
#include "platform/digest/sha256.h"
#include "platform/runtimeinfo/ids.h"

namespace zv::effectiveness {

namespace em = effectivenessmodel;

namespace {

// Bounds the recursion into descendants and the climb through parents. The climb in DepthIn keeps
// no record of visited executions, so for parent links that form a cycle this limit is what ends
// it.
constexpr int kMaxDepth = 64;
constexpr size_t kMaxEvidence = 200;

std::vector<Coverage> FixedCoverage() {
  return {
      {std::string(runtimeinfo::kClaudeCode), "partial",
       "Native Skill loading and model/tool observations; task acceptance requires evidence."},
      {std::string(runtimeinfo::kCodex), "partial",
       "Native function calls and model context; reading a skill is exposure, not completed "
       "execution."},
      {"other", "managed-or-import",
       "Managed runs and versioned observation imports; native coverage unavailable unless a "
       "collector supplies evidence."},
      {"hooks", "unsupported",
       "No hook outcome collector is implemented; installed hooks are inventory, not "
       "effectiveness evidence."},
      {"workflows", "unsupported",
       "No workflow outcome collector is implemented; configured workflows do not demonstrate "
       "effectiveness."},
  };
}

void AddOnce(std::vector<std::string>& warnings, const std::string& w) {
  if (std::find(warnings.begin(), warnings.end(), w) == warnings.end()) warnings.push_back(w);
}

// Returns false when the budget ran out.
bool AddBoundedResources(Group& g, const ChildIndex& children, int depth, int64_t& budget,
                         const em::Execution& e) {
  // An execution already in the group, or one too deep, is skipped without using budget and still
  // returns true, since neither means the budget ran out. Inserting below before visiting the
  // children is what stops a cycle here.
  if (g.Observations.count(e.ID) > 0 || depth > kMaxDepth) return true;
  if (budget <= 0) return false;
  --budget;
  g.Observations.emplace(e.ID, &e);
  g.Attempts.insert(e.AttemptID);
  if (auto it = children.find(e.ID); it != children.end())
    for (const em::Execution* c : it->second)
      if (!AddBoundedResources(g, children, depth + 1, budget, *c)) return false;
  return true;
}

// Counts the ancestors that are in the given observations, stopping at the first parent that is
// not. An execution whose parent lies outside the group therefore has depth 0, like one without a
// parent.
int DepthIn(const ObservationMap& observations, const em::Execution& e) {
  int depth = 0;
  const em::Execution* cur = &e;
  while (depth < kMaxDepth && !cur->ParentID.empty()) {
    auto it = observations.find(cur->ParentID);
    if (it == observations.end()) break;
    cur = it->second;
    ++depth;
  }
  return depth;
}

bool PreferTaskOutcome(const ObservationMap& observations, const em::Execution& candidate,
                       const em::Execution& current) {
  // Within one attempt the execution nearest the root speaks for the task, so a delegated child
  // cannot replace its parent by starting later. Between attempts, or at equal depth, the later
  // start wins, and the greater id settles a tie.
  if (candidate.AttemptID == current.AttemptID) {
    int a = DepthIn(observations, candidate), b = DepthIn(observations, current);
    if (a != b) return a < b;
  }
  if (candidate.StartedAt != current.StartedAt) return candidate.StartedAt > current.StartedAt;
  return candidate.ID > current.ID;
}

// The 21 strings that make a row, in key order.
std::array<const std::string*, 21> KeyParts(const std::string& entity, const em::Identity& id,
                                            const em::Execution& e) {
  return {&entity, &id.ID, &id.Revision, &id.ProjectionRevision, &id.KitVersion, &e.Runtime,
          &e.RuntimeVersion, &e.Model, &e.Provider, &e.Effort, &e.TaskType, &e.Cohort, &e.Variant,
          &e.Track, &e.HarnessRevision, &e.EnvironmentRevision, &e.Exposure, &e.Provenance,
          &e.Source, &e.ParserVersion, &e.ExperimentID};
}

// The parts joined by a zero byte, which no part holds: one text per row,
// cheaper to look up than the row's digest.
void RawKey(const std::array<const std::string*, 21>& parts, std::string* out) {
  // Clearing lets the caller reuse one string for many lookups. The zero byte after each part
  // keeps neighbours apart: "ab","c" and "a","bc" would otherwise give the same text and merge two
  // rows.
  out->clear();
  for (const std::string* p : parts) {
    out->append(*p);
    out->push_back('\0');
  }
}

// The row's published key. It hashes the same parts as RawKey, so rows that differ in one part get
// different input, and it is computed once per group rather than once per execution.
std::string GroupKey(const std::array<const std::string*, 21>& parts) {
  json::Array a;
  a.reserve(parts.size());
  for (const std::string* p : parts) a.emplace_back(*p);
  return DigestJSON(json::Value(std::move(a)));
}

// The time one task covers within a group: earliest start to latest end over its executions.
// Complete turns false once an execution has no end, and FirstRoot is the earliest execution
// without a parent in the group.
struct TaskSpan {
  int64_t Start = 0;
  int64_t End = 0;
  bool HasEnd = false;
  bool Complete = true;
  const em::Execution* FirstRoot = nullptr;
};

// Fills the row from the group's observations and task outcomes. The first loop adds up resources
// over every observation and builds a span per task; the second judges each task once, through its
// chosen outcome. Rates, percentiles and the balanced score follow from both.
void FinishGroup(Group& g) {
  Row& row = g.Row;
  row.Tasks = static_cast<int64_t>(g.Tasks.size());
  row.Attempts = static_cast<int64_t>(g.Attempts.size());
  row.Executions = static_cast<int64_t>(g.Observations.size());
  int64_t tokens = 0, cost = 0;
  std::set<std::string> cost_kinds;
  std::unordered_map<std::string_view, TaskSpan> spans;
  spans.reserve(g.Tasks.size());
  for (const auto& [id, o] : g.Observations) {
    auto [span_it, fresh] = spans.try_emplace(o->TaskID);
    TaskSpan& span = span_it->second;
    bool root = o->ParentID.empty() || g.Observations.count(o->ParentID) == 0;
    // Observations come from an unordered map, so equal starts are settled by the smaller id;
    // without that the first attempt could depend on iteration order.
    if (root && (span.FirstRoot == nullptr || o->StartedAt < span.FirstRoot->StartedAt ||
                 (o->StartedAt == span.FirstRoot->StartedAt && o->ID < span.FirstRoot->ID)))
      span.FirstRoot = o;
    if (o->Usage) {
      tokens += o->Usage->Input + o->Usage->Output + o->Usage->CacheRead + o->Usage->CacheWrite +
                o->Usage->Reasoning;
      ++row.UsageCoverage;
    }
    if (o->Cost) {
      cost += o->Cost->Micros;
      cost_kinds.insert(CostKindOf(*o->Cost));
      ++row.CostCoverage;
    }
    if (o->State == "failed" || o->State == "timeout" || o->State == "infrastructure-error")
      ++row.Failed;
    // A fresh span starts at 0, which would beat any positive start time, so the first execution
    // sets Start unconditionally. HasEnd does the same job for End.
    if (fresh || o->StartedAt < span.Start) span.Start = o->StartedAt;
    if (o->EndedAt) {
      ++row.DurationCoverage;
      if (!span.HasEnd || *o->EndedAt > span.End) span.End = *o->EndedAt;
      span.HasEnd = true;
    } else {
      span.Complete = false;
      if (o->State == "running") ++row.Incomplete;
    }
    row.EvidenceIDs.push_back(o->ID);
    // Compared with the row's model, which comes from the matching execution. Descendants are
    // added whatever their model, so their tokens and cost can belong to another one.
    if (!o->Model.empty() && !row.Model.empty() && o->Model != row.Model)
      AddOnce(row.Warnings,
              "Includes delegated work using other models; resources include descendants.");
  }

  std::vector<double> waits, durations;
  std::set<std::string> signatures;
  double quality_sum = 0;
  int64_t qualities = 0;
  for (const auto& [task_id, outcome] : g.Tasks) {
    if (outcome->WaitMS) {
      waits.push_back(static_cast<double>(*outcome->WaitMS));
      ++row.WaitCoverage;
    }
    auto span_it = spans.find(task_id);
    if (span_it != spans.end() && span_it->second.FirstRoot != nullptr) {
      // The first attempt is judged by its own verdict, not by that of the task's outcome. A task
      // rejected at first and accepted on a retry counts in FirstAttemptEvaluated and Accepted,
      // but not in FirstAttemptAccepted.
      const Verdict& first = VerdictOf(*g.Verdicts, span_it->second.FirstRoot->ID);
      if (first.Accepted) {
        ++row.FirstAttemptEvaluated;
        if (*first.Accepted) ++row.FirstAttemptAccepted;
      }
    }
    const Verdict& v = VerdictOf(*g.Verdicts, outcome->ID);
    if (!v.Signature.empty()) signatures.insert(v.Signature);
    if (v.Accepted) {
      ++row.Evaluated;
      if (*v.Accepted) ++row.Accepted;
    } else {
      ++row.Unlabeled;
    }
    if (v.Quality) {
      quality_sum += *v.Quality;
      ++qualities;
    }
    // One execution without an end leaves the whole task without a duration, because its latest
    // known end may not be the real one. Spans that end before they start are left out as well.
    if (span_it != spans.end() && span_it->second.Complete && span_it->second.HasEnd &&
        span_it->second.End >= span_it->second.Start)
      durations.push_back(static_cast<double>(span_it->second.End - span_it->second.Start));
  }

  // Sorted before the cut, so the 200 ids kept are the smallest ones and not whichever the map
  // yielded first.
  std::sort(row.EvidenceIDs.begin(), row.EvidenceIDs.end());
  if (row.EvidenceIDs.size() > kMaxEvidence) {
    row.EvidenceIDs.resize(kMaxEvidence);
    row.Warnings.push_back("Evidence list limited to 200 executions.");
  }
  if (row.Evaluated > 0) {
    // Unlabeled tasks stay out of the divisor: 3 accepted, 1 rejected and 2 unlabeled give 3/4 =
    // 0.75, not 3/6.
    row.AcceptanceRate = static_cast<double>(row.Accepted) / static_cast<double>(row.Evaluated);
    row.AcceptanceInterval = Wilson(row.Accepted, row.Evaluated);
  }
  if (qualities > 0) row.Quality = quality_sum / static_cast<double>(qualities);
  // Totals appear only when every execution reported its part, since a partial sum would look like
  // a cheap row. Costs must also share one kind and price version, as amounts priced differently
  // do not add up.
  if (row.UsageCoverage == row.Executions) row.Tokens = tokens;
  if (row.CostCoverage == row.Executions && cost_kinds.size() == 1) {
    row.CostMicros = cost;
    row.CostKind = *cost_kinds.begin();
    // The whole cost of the row is divided by its accepted tasks, so rejected and unlabeled work
    // raises the figure. A cost of 900 with 3 accepted out of 5 tasks gives 300.
    if (row.Accepted > 0)
      row.CostPerAccepted = static_cast<double>(cost) / static_cast<double>(row.Accepted);
  }
  size_t duration_count = durations.size();
  row.ReportedWaitP50 = Percentile(waits, 0.5);
  row.DurationP50 = Percentile(durations, 0.5);
  row.DurationP95 = Percentile(durations, 0.95);
  if (signatures.size() == 1) {
    row.Evaluator = *signatures.begin();
  } else if (signatures.size() > 1) {
    row.Evaluator = "mixed";
    row.Warnings.push_back(
        "Different graders are represented; select a consistent rubric before ranking.");
  }
  if (row.Unlabeled > 0)
    row.Warnings.push_back(
        "Acceptance is unknown for some tasks; response coverage can bias the rate.");
  if (row.Identity.Revision.empty())
    row.Warnings.push_back("Artifact revision at execution time is unknown.");
  if (row.Model.empty()) row.Warnings.push_back("Resolved model is unavailable.");
  if (row.CostCoverage < row.Executions || cost_kinds.size() > 1)
    row.Warnings.push_back(
        "Complete comparable cost is unavailable; no cost or balanced ranking is inferred.");

  // A score needs quality, a verdict and a duration for each task, a comparable cost, one
  // evaluator signature, and a known revision and model. The duration condition also guarantees
  // that every task has a span with End not before Start, which the loop below relies on.
  bool eligible = row.Quality && qualities == row.Tasks && row.Evaluated == row.Tasks &&
                  row.CostMicros && static_cast<int64_t>(duration_count) == row.Tasks &&
                  signatures.size() == 1 && !row.Identity.Revision.empty() && !row.Model.empty();
  if (!eligible || row.Tasks == 0) return;
  double budget = 0, time_score = 0;
  for (const auto& [task_id, outcome] : g.Tasks) {
    // One task without a positive cost and time budget leaves the row unscored; this also keeps
    // the division below away from zero.
    if (!outcome->CostBudgetMicros || *outcome->CostBudgetMicros < 1 || !outcome->TimeBudgetMS ||
        *outcome->TimeBudgetMS < 1)
      return;
    budget += static_cast<double>(*outcome->CostBudgetMicros);
    const TaskSpan& span = spans.find(task_id)->second;
    double duration = static_cast<double>(span.End - span.Start);
    // Falls from 1 towards 0 as time grows: instant work gives 1, exactly the budget 0.5, three
    // times the budget 0.25.
    time_score += 1 / (duration / static_cast<double>(*outcome->TimeBudgetMS) + 1);
  }
  if (budget < 1) return;
  // The mean of cost score, quality and average time score, times 100. Cost equal to the summed
  // budgets (0.5), quality 0.8 and time on budget (0.5) give 100 * 1.8 / 3 = 60.
  row.BalancedScore = 100 *
                      (1 / (static_cast<double>(*row.CostMicros) / budget + 1) + *row.Quality +
                       time_score / static_cast<double>(row.Tasks)) /
                      3;
}

}  // namespace

std::string DigestJSON(const json::Value& v) { return digest::Sha256Hex(json::Compact(v)); }

std::string CostKindOf(const em::Cost& c) { return c.Kind + ":" + c.PriceVersion; }

std::string NormalizeSkillID(std::string_view id) {
  if (id.substr(0, 3) == "zv:" || id.substr(0, 3) == "zv-") return "zv-" + std::string(id.substr(3));
  return std::string(id);
}

Error Query::Validate() const {
  if (!Entity.empty() && Entity != "skills" && Entity != "agents")
    return Error::New("entity must be skills or agents");
  for (const std::string* f :
       {&Revision, &Skill, &Agent, &Runtime, &Model, &TaskType, &Cohort, &ExperimentID, &Rubric})
    if (!em::IsOptionalToken(*f)) return Error::New("invalid insight filter");
  if (Since < 0 || Until < 0 || (Until != 0 && Until < Since))
    return Error::New("invalid insight time range");
  // The preceding period must not begin below zero. Since 100 and Until 150 pass, with 50 to 100
  // before them; Since 40 and Until 100 fail, as that period would start at -20.
  if (PreviousPeriod && !(Since < Until && Since >= Until - Since))
    return Error::New(
        "previous period requires a bounded range with an equally long preceding period");
  return {};
}

bool Matches(const em::Execution& e, const Query& q) {
  if (!q.Revision.empty()) {
    if (q.Entity == "agents") {
      if (e.Agent.Revision != q.Revision) return false;
    } else {
      // One skill with the revision is enough here, and the skill filter further down may be met
      // by a different skill. AnalyzeWithLimits therefore checks both again on each identity
      // before it makes a row.
      bool any = false;
      if (e.Skills)
        for (const em::Identity& s : *e.Skills) any = any || s.Revision == q.Revision;
      if (!any) return false;
    }
  }
  if (!q.Agent.empty() && e.Agent.ID != q.Agent) return false;
  const std::pair<const std::string*, const std::string*> exact[] = {
      {&q.Runtime, &e.Runtime}, {&q.Model, &e.Model}, {&q.TaskType, &e.TaskType},
      {&q.Cohort, &e.Cohort}, {&q.ExperimentID, &e.ExperimentID}};
  for (const auto& [want, have] : exact)
    if (!want->empty() && *want != *have) return false;
  if (q.Since > 0 && e.StartedAt < q.Since) return false;
  if (q.Until > 0 && e.StartedAt >= q.Until) return false;
  if (!q.Skill.empty()) {
    std::string want = NormalizeSkillID(q.Skill);
    bool any = false;
    if (e.Skills)
      for (const em::Identity& s : *e.Skills) any = any || NormalizeSkillID(s.ID) == want;
    if (!any) return false;
  }
  return true;
}

ChildIndex IndexChildren(const std::vector<em::Execution>& executions) {
  ChildIndex index;
  // The index points into the vector, which must neither move nor be resized while the index is in
  // use.
  for (const em::Execution& e : executions)
    if (!e.ParentID.empty()) index[e.ParentID].push_back(&e);
  return index;
}

void AddResources(ObservationMap& observations, AttemptSet& attempts,
                  const ChildIndex& children, int depth, const em::Execution& e) {
  if (observations.count(e.ID) > 0 || depth > kMaxDepth) return;
  observations.emplace(e.ID, &e);
  attempts.insert(e.AttemptID);
  if (auto it = children.find(e.ID); it != children.end())
    for (const em::Execution* c : it->second) AddResources(observations, attempts, children, depth + 1, *c);
}

Report Analyze(const em::Snapshot& snapshot, const Query& q) {
  return AnalyzeWithLimits(snapshot, q, AnalysisLimits{});
}

// Groups matching executions into rows, finishes each row, then orders and compares them. Reaching
// a limit stops the grouping but still reports the rows gathered so far, marked truncated. The
// query is not validated up front, only before a previous period is computed.
Report AnalyzeWithLimits(const em::Snapshot& snapshot, const Query& q,
                         const AnalysisLimits& limits) {
  Report r;
  r.Rubric = q.Rubric.empty() ? "acceptance" : q.Rubric;
  r.Consent = snapshot.Consent;
  r.Truncated = snapshot.Truncated;
  r.Coverage = FixedCoverage();
  r.Warnings.push_back(
      "Observational association is not causal uplift. Rows may share executions; do not sum row "
      "costs.");
  if (snapshot.Truncated)
    r.Warnings.push_back("Snapshot limit reached; comparisons and scores are unavailable.");
  if (q.Since > 0 || q.Until > 0)
    r.Warnings.push_back(
        "Time filtering may omit earlier attempts; costs cover the selected observations and "
        "their descendants.");

  SelectedEvaluations grades = SelectEvaluations(q.Rubric, snapshot.Evaluations);
  VerdictMap verdicts = FoldVerdicts(grades);
  // Built from all executions, not just the matching ones, so a descendant outside the filters or
  // time range still counts towards its ancestor's row.
  ChildIndex children = IndexChildren(snapshot.Executions);
  // Shared by all groups. An execution that lands in two rows uses two units, so many skills per
  // execution exhaust it sooner.
  int64_t budget = limits.Observations;
  std::unordered_map<std::string, Group> groups;
  std::string raw;
  bool limited = false;
  bool agents = q.Entity == "agents";
  std::string entity = agents ? "agents" : "skills";
  std::string want_skill = q.Skill.empty() ? "" : NormalizeSkillID(q.Skill);

  for (const em::Execution& e : snapshot.Executions) {
    if (limited) break;
    if (!Matches(e, q)) continue;
    static const std::vector<em::Identity> kNone;
    const std::vector<em::Identity>& skills = e.Skills ? *e.Skills : kNone;
    // An execution with three skills can feed three rows, each carrying its full cost, which is
    // why row costs must not be summed.
    size_t count = agents ? 1 : skills.size();
    for (size_t k = 0; k < count; ++k) {
      em::Identity id = agents ? e.Agent : skills[k];
      if (id.ID.empty() || (!q.Revision.empty() && q.Revision != id.Revision)) continue;
      if (!agents) {
        id.ID = NormalizeSkillID(id.ID);
        if (!want_skill.empty() && want_skill != id.ID) continue;
      }
      if (!q.Agent.empty() && q.Agent != e.Agent.ID) continue;
      auto parts = KeyParts(entity, id, e);
      RawKey(parts, &raw);
      auto it = groups.find(raw);
      if (it == groups.end()) {
        // Only a new row can hit this limit. It ends the whole analysis, not just this execution,
        // so later executions are not added even to existing rows.
        if (groups.size() >= limits.Groups) {
          limited = true;
          break;
        }
        Group g;
        Row& row = g.Row;
        row.ExperimentID = e.ExperimentID;
        row.Source = e.Source;
        row.Exposure = e.Exposure;
        row.Runtime = e.Runtime;
        row.Model = e.Model;
        row.TaskType = e.TaskType;
        row.Cohort = e.Cohort;
        row.Variant = e.Variant;
        row.Track = e.Track;
        row.HarnessRevision = e.HarnessRevision;
        row.EnvironmentRevision = e.EnvironmentRevision;
        row.Provenance = e.Provenance;
        row.Key = GroupKey(parts);
        row.Entity = entity;
        row.Identity = id;
        g.Grades = &grades;
        g.Verdicts = &verdicts;
        it = groups.emplace(raw, std::move(g)).first;
      }
      Group& g = it->second;
      // Must run before the outcome is chosen, because PreferTaskOutcome reads depths from the
      // group's observations. When the budget runs out midway, the observations already added stay
      // in the row, but this execution is not considered as a task outcome.
      if (!AddBoundedResources(g, children, 0, budget, e)) {
        limited = true;
        break;
      }
      auto outcome = g.Tasks.find(e.TaskID);
      if (outcome == g.Tasks.end()) g.Tasks.emplace(e.TaskID, &e);
      else if (PreferTaskOutcome(g.Observations, e, *outcome->second)) outcome->second = &e;
    }
  }
  if (limited) {
    if (!snapshot.Truncated)
      r.Warnings.push_back(
          "Analysis limit reached; narrow filters. Counts are partial and scores unavailable.");
    r.Truncated = true;
  }
  // The map yields groups in no fixed order; the sort below by artifact id, then key, makes the
  // report's order repeatable. Scores are dropped after the benchmark step, so none remains in a
  // truncated report.
  for (auto& [key, g] : groups) {
    FinishGroup(g);
    if (g.Row.Source == "benchmark") ApplyBenchmarkSummaries(g);
    if (r.Truncated) g.Row.BalancedScore.reset();
    r.Rows.push_back(std::move(g.Row));
  }
  std::sort(r.Rows.begin(), r.Rows.end(), [](const Row& a, const Row& b) {
    if (a.Identity.ID != b.Identity.ID) return a.Identity.ID < b.Identity.ID;
    return a.Key < b.Key;
  });
  if (!r.Truncated) MarkTradeoffs(r.Rows);
  r.Improvements = Improvements(r);
  // For Since 100 and Until 150 the earlier range is 2 * 100 - 150 = 50 to 100, so the periods
  // touch without overlapping. Clearing PreviousPeriod stops the recursion after one step, and the
  // second run gets a full budget of its own.
  if (q.PreviousPeriod && !q.Validate()) {
    Query prev = q;
    prev.PreviousPeriod = false;
    prev.Since = 2 * q.Since - q.Until;
    prev.Until = q.Since;
    Report before = AnalyzeWithLimits(snapshot, prev, limits);
    r.Trends = ComparePeriods(r, before, q);
  }
  return r;
}

}  // namespace zv::effectiveness
