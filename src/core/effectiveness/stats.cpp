// The statistical core: which evaluations count, one verdict of them, the
// Wilson interval, percentiles and the trade-off marks.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/effectiveness/internal.h"

namespace zv::effectiveness {

namespace em = effectivenessmodel;

// Works on pointers into the caller's vector and copies an evaluation when it is kept, so the
// result outlives the input. An empty rubric means "acceptance", and an execution without a
// matching evaluation gets no entry.
SelectedEvaluations SelectEvaluations(std::string_view rubric,
                                      const std::vector<em::Evaluation>& evaluations) {
  std::string want = rubric.empty() ? "acceptance" : std::string(rubric);
  std::vector<const em::Evaluation*> kept;
  kept.reserve(evaluations.size());
  for (const em::Evaluation& e : evaluations)
    if (e.Rubric == want) kept.push_back(&e);
  // By execution, kind and evaluator, the latest first: a re-evaluation by
  // the same kind and evaluator replaces the earlier one.
  std::sort(kept.begin(), kept.end(), [](const em::Evaluation* a, const em::Evaluation* b) {
    if (a->ExecutionID != b->ExecutionID) return a->ExecutionID < b->ExecutionID;
    if (a->Kind != b->Kind) return a->Kind < b->Kind;
    if (a->Evaluator != b->Evaluator) return a->Evaluator < b->Evaluator;
    // Newest first, so the first entry of a run of equal execution, kind and evaluator is the one
    // to keep. The ID settles equal times, which makes the choice independent of input order.
    if (a->CreatedAt != b->CreatedAt) return a->CreatedAt > b->CreatedAt;
    return a->ID > b->ID;
  });
  SelectedEvaluations out;
  const em::Evaluation* prev = nullptr;
  std::vector<em::Evaluation>* list = nullptr;
  for (const em::Evaluation* e : kept) {
    bool same_execution = prev != nullptr && prev->ExecutionID == e->ExecutionID;
    // prev is the last evaluation kept, not the last one seen, so a third or fourth older
    // duplicate is skipped as well.
    if (same_execution && prev->Kind == e->Kind && prev->Evaluator == e->Evaluator) continue;
    // The ids arrive in ascending order, so the end is the right hint. list keeps pointing at the
    // entry until the execution changes.
    if (!same_execution) list = &out.emplace_hint(out.end(), e->ExecutionID, std::vector<em::Evaluation>{})->second;
    list->push_back(*e);
    prev = e;
  }
  // Back to ID order, so that FoldVerdict adds the floating-point qualities in the same order
  // whatever order the input had.
  for (auto& [id, evs] : out)
    if (evs.size() > 1)
      std::sort(evs.begin(), evs.end(),
                [](const em::Evaluation& a, const em::Evaluation& b) { return a.ID < b.ID; });
  return out;
}

// Acceptance is the logical AND of the evaluations that state one: true, none and false fold to
// false, while none alone stays empty. Quality is the mean of the stated qualities, so 1.0, none
// and 0.5 give 0.75. Sorting the signature parts makes two executions graded by the same set of
// evaluators compare equal.
Verdict FoldVerdict(const std::vector<em::Evaluation>& evaluations) {
  Verdict v;
  std::vector<std::string> signatures;
  double quality = 0;
  int qualities = 0;
  for (const em::Evaluation& e : evaluations) {
    std::string sig = e.Kind + ":" + e.Evaluator + ":" + e.EvaluatorRevision + ":" + e.Rubric;
    // Model and provider go in as a JSON array, so the quoting keeps the boundary between the two
    // values unambiguous.
    if (e.Grader && (!e.Grader->Model.empty() || !e.Grader->Provider.empty()))
      sig += ":grader=" +
             json::Compact(json::Value(json::Array{json::Value(e.Grader->Model),
                                                   json::Value(e.Grader->Provider)}));
    signatures.push_back(std::move(sig));
    // An evaluation without an acceptance does not veto.
    if (e.Accepted) v.Accepted = v.Accepted.value_or(true) && *e.Accepted;
    if (e.Quality) {
      quality += *e.Quality;
      ++qualities;
    }
  }
  if (qualities > 0) v.Quality = quality / qualities;
  std::sort(signatures.begin(), signatures.end());
  for (size_t i = 0; i < signatures.size(); ++i) {
    if (i > 0) v.Signature += "|";
    v.Signature += signatures[i];
  }
  return v;
}

Verdict VerdictOf(const SelectedEvaluations& grades, const std::string& execution_id) {
  auto it = grades.find(execution_id);
  if (it == grades.end()) return {};
  return FoldVerdict(it->second);
}

VerdictMap FoldVerdicts(const SelectedEvaluations& grades) {
  VerdictMap out;
  out.reserve(grades.size());
  for (const auto& [id, list] : grades) out.emplace(id, FoldVerdict(list));
  return out;
}

// Returns a reference into the map, or to one shared empty verdict when the id is absent. The
// reference must not outlive the map, so a temporary must not be passed.
const Verdict& VerdictOf(const VerdictMap& verdicts, const std::string& execution_id) {
  static const Verdict kNone;
  auto it = verdicts.find(execution_id);
  return it == verdicts.end() ? kNone : it->second;
}

// Wilson score interval for k successes in n trials, with 0 <= k <= n expected. For k = 8 and n =
// 10 the centre is about 0.717 and the half width 0.227, giving roughly 0.490 to 0.943. No trials
// gives no interval.
std::optional<Interval> Wilson(int64_t k, int64_t n) {
  if (n <= 0) return std::nullopt;
  constexpr double z = 1.959963984540054;
  // The square of z; the two constants must change together.
  constexpr double z2 = 3.8414588206941254;
  double nn = static_cast<double>(n);
  double p = static_cast<double>(k) / nn;
  double d = 1 + z2 / nn;
  double centre = (p + z2 / (2 * nn)) / d;
  double half = z * std::sqrt(p * (1 - p) / nn + z2 / (4 * nn * nn)) / d;
  return Interval{std::max(0.0, centre - half), std::min(1.0, centre + half)};
}

// Sorts the caller's vector in place and interpolates linearly between the two nearest ranks; p
// must lie in 0 to 1. For 10, 20, 40, 80 and p = 0.5, x is 1.5, so the result is 20 + 0.5 * (40 -
// 20) = 30.
std::optional<double> Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  double x = static_cast<double>(v.size() - 1) * p;
  size_t i = static_cast<size_t>(std::floor(x));
  size_t j = static_cast<size_t>(std::ceil(x));
  if (j >= v.size()) j = v.size() - 1;
  return v[i] + (x - static_cast<double>(i)) * (v[j] - v[i]);
}

void MarkTradeoffs(std::vector<Row>& rows) {
  constexpr size_t kMaxGroup = 500;
  std::map<std::vector<std::string>, std::vector<Row*>> groups;
  for (Row& r : rows) {
    // A row must have the three compared values and complete data behind them. Other rows keep
    // Nondominated as it was, which differs from being marked dominated.
    bool takes_part = r.Quality && r.CostPerAccepted && r.DurationP50 &&
                      !r.Identity.Revision.empty() && !r.Model.empty() && r.Evaluated != 0 &&
                      r.Accepted == r.Tasks && !r.Evaluator.empty() && r.Evaluator != "mixed" &&
                      r.Incomplete == 0 && r.DurationCoverage == r.Executions;
    if (!takes_part) continue;
    // Rows compete when they agree on this whole key. Revision and model are required above but
    // left out here, since they are what may differ within a group. The stored pointers hold
    // because rows is not resized.
    groups[{r.Entity, r.Identity.ID, r.TaskType, r.Cohort, r.Source, r.Exposure, r.Evaluator,
            r.Track, r.EnvironmentRevision, r.CostKind}]
        .push_back(&r);
  }
  for (auto& [key, members] : groups) {
    // A single row has nothing to be compared with, and the pairwise loop grows with the square of
    // the group: 500 members already mean up to 249,500 comparisons.
    if (members.size() < 2 || members.size() > kMaxGroup) continue;
    for (Row* r : members) {
      bool dominated = false;
      for (Row* s : members) {
        if (s == r) continue;
        // A row is dominated when another is at least as good on quality, cost and duration and
        // strictly better on one. At equal quality and duration, cost 100 dominates cost 120;
        // identical rows do not dominate each other.
        bool no_worse = *s->Quality >= *r->Quality && *s->CostPerAccepted <= *r->CostPerAccepted &&
                        *s->DurationP50 <= *r->DurationP50;
        bool better = *s->Quality > *r->Quality || *s->CostPerAccepted < *r->CostPerAccepted ||
                      *s->DurationP50 < *r->DurationP50;
        if (no_worse && better) {
          dominated = true;
          break;
        }
      }
      r->Nondominated = !dominated;
    }
  }
}

}  // namespace zv::effectiveness
