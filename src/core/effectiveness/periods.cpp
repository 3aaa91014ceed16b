// Period comparison, improvement suggestions and the evidence of one
// execution.
#include <algorithm>

#include "core/effectiveness/internal.h"
#include "platform/digest/sha256.h"

namespace zv::effectiveness {

namespace em = effectivenessmodel;

namespace {

// The result is current minus previous, so 0.6 against an earlier 0.8 gives -0.2. When either side
// is absent the result is absent too, so a missing measurement is never treated as zero.
std::optional<double> Delta(const std::optional<double>& cur, const std::optional<double>& prev) {
  if (!cur || !prev) return std::nullopt;
  return *cur - *prev;
}

struct Reason {
  const char* Code;
  const char* Text;
  const char* NextStep;
};

// Improvements loops over this table first and the rows second, so its output is grouped by reason
// in this order. The codes also feed the suggestion ids, so changing one changes those ids.
constexpr Reason kReasons[] = {
    {"acceptance", "Observed work did not meet acceptance",
     "Inspect failed evidence and compare a candidate against baseline on regression and holdout "
     "tasks."},
    {"rework", "Repeated attempts increased work",
     "Inspect retries and verify a candidate on the same task cohort."},
    {"missing-outcome", "Outcome evidence is missing",
     "Record acceptance or run the matching benchmark before judging effectiveness."},
};

// Tests one reason against one row by its code. A code other than the first two falls through to
// the Unlabeled test, so a new table entry with another condition needs its own branch here.
bool Fires(const Reason& reason, const Row& r) {
  std::string_view code = reason.Code;
  // Three accepted of four evaluated fires; zero of zero fires only if something failed.
  if (code == "acceptance") return r.Accepted < r.Evaluated || r.Failed > 0;
  // Rework needs more attempts than tasks, such as 5 attempts on 4 tasks; benchmark rows are left
  // out whatever their counts.
  if (code == "rework") return r.Source != "benchmark" && r.Attempts > r.Tasks;
  return r.Unlabeled > 0;
}

}  // namespace

// Joins the two reports by row key and gives one change per key found in either. The caller
// supplies both reports; q is used only to label the two periods.
PeriodComparison ComparePeriods(const Report& current, const Report& previous, const Query& q) {
  PeriodComparison p;
  p.Since = q.Since;
  p.Until = q.Until;
  // The previous period has the same length and ends where the current one starts: Since 100 and
  // Until 130 give 2 * 100 - 130 = 70, so it runs from 70 to 100.
  p.PreviousSince = 2 * q.Since - q.Until;
  p.PreviousUntil = q.Since;
  p.Warnings = {
      "Period changes are descriptive. Task mix and feedback coverage can change; use a paired "
      "benchmark to establish improvement.",
      "Costs and durations cover each period's selected observations and descendants, not "
      "necessarily complete task lifetimes."};
  // A truncated report on either side ends the comparison with no rows at all, just the period
  // bounds and the warnings.
  if (current.Truncated || previous.Truncated) {
    p.Warnings.push_back(
        "A period is truncated; change estimates are unavailable. Narrow the filters.");
    return p;
  }
  // The maps hold pointers into the reports' rows, so they must not outlive the reports. If a key
  // occurs twice in a report, its last row wins.
  std::map<std::string, const Row*> cur, prev;
  for (const Row& r : current.Rows) cur[r.Key] = &r;
  for (const Row& r : previous.Rows) prev[r.Key] = &r;
  // The ordered set merges both key lists without duplicates, which makes the output sorted by key
  // whatever the row order in the reports.
  std::set<std::string> keys;
  for (const auto& [k, r] : cur) keys.insert(k);
  for (const auto& [k, r] : prev) keys.insert(k);
  for (const std::string& key : keys) {
    const Row* c = cur.count(key) ? cur[key] : nullptr;
    const Row* b = prev.count(key) ? prev[key] : nullptr;
    // Each key came from at least one map, so this pointer is never null; the current row is
    // preferred when both exist.
    const Row* shown = c != nullptr ? c : b;
    PeriodChange ch;
    ch.Key = key;
    ch.Identity = shown->Identity;
    ch.Runtime = shown->Runtime;
    ch.Model = shown->Model;
    ch.TaskType = shown->TaskType;
    ch.Cohort = shown->Cohort;
    if (c != nullptr) {
      ch.CurrentTasks = c->Tasks;
      ch.CurrentEvaluated = c->Evaluated;
      ch.CurrentInterval = c->AcceptanceInterval;
    }
    if (b != nullptr) {
      ch.PreviousTasks = b->Tasks;
      ch.PreviousEvaluated = b->Evaluated;
      ch.PreviousInterval = b->AcceptanceInterval;
    }
    // The two null cases must come first, because the evaluator test reads both rows.
    if (b == nullptr) {
      ch.Status = "new-in-period";
    } else if (c == nullptr) {
      ch.Status = "no-current-observations";
    } else if (c->Evaluator.empty() || c->Evaluator == "mixed" || c->Evaluator != b->Evaluator) {
      // Rates judged by different, mixed or unnamed evaluators are not subtracted; the deltas are
      // left unset while the counts and intervals above remain.
      ch.Status = "evaluation-not-comparable";
    } else {
      ch.Status = "comparable";
      ch.AcceptanceDelta = Delta(c->AcceptanceRate, b->AcceptanceRate);
      ch.QualityDelta = Delta(c->Quality, b->Quality);
      ch.DurationP50Delta = Delta(c->DurationP50, b->DurationP50);
      // Costs are subtracted only when both periods name the same kind of cost.
      if (!c->CostKind.empty() && c->CostKind == b->CostKind)
        ch.CostPerAcceptedDelta = Delta(c->CostPerAccepted, b->CostPerAccepted);
    }
    p.Rows.push_back(std::move(ch));
  }
  return p;
}

// A row can yield several suggestions, one for each reason that fires, and none when no reason
// does.
std::vector<Improvement> Improvements(const Report& r) {
  std::string rubric = r.Rubric.empty() ? "acceptance" : r.Rubric;
  std::vector<Improvement> out;
  for (const Reason& reason : kReasons) {
    for (const Row& row : r.Rows) {
      if (!Fires(reason, row)) continue;
      Improvement i;
      i.Rubric = rubric;
      // The id depends on the row key, the reason and the rubric but not on the counts, so the
      // same suggestion keeps its id as evidence grows, while EvidenceRevision follows the
      // evidence.
      i.ID = digest::Sha256Hex(row.Key + ":" + reason.Code + ":" + rubric);
      i.EvidenceIDs = row.EvidenceIDs;
      // Sorting before the digest keeps the revision independent of the order in which the row
      // lists its evidence.
      std::sort(i.EvidenceIDs.begin(), i.EvidenceIDs.end());
      json::Array ids;
      for (const std::string& id : i.EvidenceIDs) ids.emplace_back(id);
      i.EvidenceRevision = DigestJSON(json::Value(json::Object{
          {"IDs", json::Value(std::move(ids))},
          {"Tasks", json::Value(row.Tasks)},
          {"Attempts", json::Value(row.Attempts)},
          {"Evaluated", json::Value(row.Evaluated)},
          {"Accepted", json::Value(row.Accepted)},
          {"Failed", json::Value(row.Failed)},
      }));
      i.ReasonCode = reason.Code;
      i.Key = row.Key;
      i.Entity = row.Entity;
      i.Revision = row.Identity.Revision;
      i.TaskType = row.TaskType;
      i.Cohort = row.Cohort;
      i.ExperimentID = row.ExperimentID;
      i.Variant = row.Variant;
      i.Identity = row.Identity.ID;
      i.Runtime = row.Runtime;
      i.Model = row.Model;
      i.Reason = reason.Text;
      i.NextStep = reason.NextStep;
      out.push_back(std::move(i));
    }
  }
  return out;
}

// Collects the execution, its direct children and its evaluations; deeper descendants are not
// followed.
Result<effectiveness::Evidence> FindEvidence(const em::Snapshot& s, std::string_view id) {
  if (!em::IsToken(id)) return Error::New("invalid execution id");
  effectiveness::Evidence ev;
  bool found = false;
  // The scan continues after a match because children may stand before or after their parent in
  // the snapshot.
  for (const em::Execution& e : s.Executions) {
    if (e.ID == id) {
      ev.Execution = e;
      found = true;
    }
    if (e.ParentID == id) ev.Children.push_back(e);
  }
  if (!found) return Error::New("execution not found");
  for (const em::Evaluation& e : s.Evaluations)
    if (e.ExecutionID == id) ev.Evaluations.push_back(e);
  // Evaluations come out oldest first, and those with equal times keep their snapshot order.
  std::stable_sort(ev.Evaluations.begin(), ev.Evaluations.end(),
                   [](const em::Evaluation& a, const em::Evaluation& b) {
                     return a.CreatedAt < b.CreatedAt;
                   });
  return ev;
}

}  // namespace zv::effectiveness
