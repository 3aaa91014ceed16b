/*
 * Replays recorded advice over a benchmark corpus and measures what it would have changed.
 * CompareSemanticWithRunner checks labels and replay first, then runs the corpus with the plain
 * selector and again with one that feeds each fixture's observation through ApplySemantic.
 * SummarizeSemantic then derives the metrics from both comparisons and the observations, so it has
 * to run after these are in place. The JSON functions render the result.
 */
#include "core/testimpact/semanticbench.h"

#include <set>
#include <utility>

namespace zv::testimpact {

namespace {

namespace sd = semanticdecision;

// These must match the thresholds in semantic.cpp; otherwise the predictions counted here would
// differ from those that shaped the plan.
constexpr double kLow = 0.2;
constexpr double kHigh = 0.8;

std::optional<double> Probability(const sd::Answers& a, const std::string& id) {
  auto it = a.find(id);
  return it == a.end() ? std::nullopt : it->second.ProbabilityTrue;
}

// Empty both when the answer is absent and when it carries no confidence.
std::optional<double> Confidence(const sd::Answers& a, const std::string& id) {
  auto it = a.find(id);
  return it == a.end() ? std::nullopt : it->second.Confidence;
}

bool Undecided(double x) { return x > kLow && x < kHigh; }

int64_t Attempts(const Receipt& r) {
  int64_t n = 0;
  for (const GroupReceipt& g : r.Groups) n += g.AttemptCount;
  return n;
}

// Counts what a plan chose rather than what ran, which is what the broadening check compares.
int64_t SelectedCount(const Plan& p) {
  int64_t n = 0;
  for (const Decision& d : p.Decisions) n += d.Selected ? 1 : 0;
  return n;
}

// An absent value becomes null, so an unknown recall can be told apart from a recall of 0.
json::Value OptionalNumber(const std::optional<double>& v) { return v ? json::Value(*v) : json::Value(); }

}  // namespace

json::Value SemanticMetricsJSON(const SemanticMetrics& m) {
  auto n = [](int64_t v) { return json::Value(static_cast<long long>(v)); };
  return json::Object{{"attempted_groups", n(m.AttemptedGroups)},
                      {"completed_groups", n(m.CompletedGroups)},
                      {"abstained_groups", n(m.AbstainedGroups)},
                      {"prediction_coverage", m.PredictionCoverage},
                      {"valid_known_regressions", n(m.ValidKnownRegressions)},
                      {"predicted_known_regressions", n(m.PredictedKnownRegressions)},
                      {"prediction_recall", OptionalNumber(m.PredictionRecall)},
                      {"fallback_invocations", n(m.FallbackInvocations)},
                      {"forced_broadening", n(m.ForcedBroadening)},
                      {"selected_groups", n(m.SelectedGroups)},
                      {"skipped_groups", n(m.SkippedGroups)},
                      {"baseline_attempts", n(m.BaselineAttempts)},
                      {"deterministic_attempts", n(m.DeterministicAttempts)},
                      {"advisory_attempts", n(m.AdvisoryAttempts)},
                      {"retries", n(m.Retries)},
                      {"baseline_wall_ms", n(m.BaselineWallMS)},
                      {"deterministic_wall_ms", n(m.DeterministicWallMS)},
                      {"advisory_wall_ms", n(m.AdvisoryWallMS)},
                      {"provider_latency_ms", n(m.ProviderLatencyMS)},
                      {"cost_micros", m.CostMicros ? n(*m.CostMicros) : json::Value()},
                      {"cost_source", m.CostSource},
                      {"billable_minutes", OptionalNumber(m.BillableMinutes)}};
}

json::Value SemanticComparisonJSON(const SemanticComparison& c) {
  // Remains a plain default value if the comparison ended before the replay was validated; a
  // validated replay without entries gives an empty object instead.
  json::Value observations;
  if (c.Observations) {
    json::Object o;
    for (const auto& [id, obs] : *c.Observations) o.Append(id, SemanticObservationJSON(obs));
    observations = std::move(o);
  }
  json::Array limitations;
  for (const std::string& l : c.Limitations) limitations.emplace_back(l);
  json::Object v;
  // Added ahead of the other members, which are appended behind it, and left out entirely when the
  // replay had no E2E advice.
  if (c.E2E) v.Append("e2e", E2EMetricsJSON(*c.E2E));
  json::Object rest{{"integration_success", c.IntegrationSuccess},
                      {"model_quality_eligible", c.ModelQualityEligible},
                      {"dataset", c.Dataset},
                      {"split", c.Split},
                      {"capture_kind", c.CaptureKind},
                      {"deterministic", ComparisonJSON(c.Deterministic)},
                      {"hypothetical", ComparisonJSON(c.Hypothetical)},
                      {"shadow_effective", c.ShadowEffective},
                      {"metrics", SemanticMetricsJSON(c.Metrics)},
                      {"observations", std::move(observations)},
                      {"limitations", std::move(limitations)}};
  for (const auto& [key, value] : rest.members()) v.Append(key, value);
  return v;
}

// Adds to the counters without clearing them, so it must run once on fresh metrics. It reads
// Split, IntegrationSuccess, Observations and the trials of both comparisons, all of which must be
// set before the call.
void SummarizeSemantic(SemanticComparison& c, const Corpus& corpus) {
  SemanticMetrics& m = c.Metrics;
  bool all_provider = true;
  int64_t live = 0;
  int64_t total = 0;
  for (const BenchmarkFixture& f : corpus.Fixtures) {
    // A fixture without an observation keeps this default. Its empty capture kind rules out model
    // quality eligibility, and its false Complete counts as a fallback.
    SemanticObservation o;
    if (c.Observations) {
      auto it = c.Observations->find(f.ID);
      if (it != c.Observations->end()) o = it->second;
    }
    if (o.CaptureKind != "provider_observation") all_provider = false;
    m.ProviderLatencyMS += o.ProviderLatencyMS;
    if (!o.Complete) m.FallbackInvocations++;
    std::set<std::string> relevant;
    for (const SemanticBatch& b : o.Batches) {
      // Counted before the status check, so groups in failed batches are attempted but not
      // completed.
      m.AttemptedGroups += static_cast<int64_t>(b.GroupIDs.size());
      if (b.Result.Status != sd::kStatusCompleted) continue;
      for (size_t i = 0; i < b.GroupIDs.size(); ++i) {
        const std::string p = "g" + std::to_string(i) + "-";
        const std::optional<double> r = Probability(b.Result.Answers, p + "relevance");
        const std::optional<double> conf = Confidence(b.Result.Answers, p + "risk");
        const std::optional<double> br = Probability(b.Result.Answers, p + "broaden");
        // A prediction is decisive only if all three values are present and clear of the middle
        // band. Relevance 0.1, risk confidence 0.9 and broaden 0.2 count as completed; relevance
        // 0.5 does not. The risk score itself plays no part.
        if (!r || !conf || !br || *conf < kHigh || Undecided(*r) || Undecided(*br)) continue;
        m.CompletedGroups++;
        if (o.CaptureKind == "provider_observation") live++;
        // A decisive denial is completed as well, but only an affirmed group can match an expected
        // failure below.
        if (*r >= kHigh) relevant.insert(b.GroupIDs[i]);
      }
    }
    total += f.Manifest.Groups ? static_cast<int64_t>(f.Manifest.Groups->size()) : 0;
    for (const ComparisonTrial& t : c.Deterministic.Trials) {
      // The first valid trial settles the fixture and the loop then breaks, so repeats do not
      // multiply the counts: 2 expected failures over 3 repeats add 2, not 6. A fixture without a
      // valid trial adds none.
      if (t.Fixture != f.ID || !t.Valid) continue;
      if (f.ExpectedFailures) {
        for (const std::string& id : *f.ExpectedFailures) {
          m.ValidKnownRegressions++;
          if (relevant.count(id)) m.PredictedKnownRegressions++;
        }
      }
      break;
    }
  }
  // Groups that were never asked about count as abstained too: 7 decisive predictions out of 10
  // groups give 3 abstained and a coverage of 0.7.
  m.AbstainedGroups = total - m.CompletedGroups;
  m.PredictionCoverage = total > 0 ? static_cast<double>(m.CompletedGroups) / static_cast<double>(total) : 0;
  c.ModelQualityEligible = c.Split == "holdout" && all_provider && live > 0 && c.IntegrationSuccess;
  // Recall stays empty unless the run is eligible and has known regressions, which also avoids
  // dividing by zero. Finding 3 of 4 gives 0.75.
  m.PredictionRecall.reset();
  if (c.ModelQualityEligible && m.ValidKnownRegressions > 0) {
    m.PredictionRecall =
        static_cast<double>(m.PredictedKnownRegressions) / static_cast<double>(m.ValidKnownRegressions);
  }
  for (const ComparisonTrial& t : c.Deterministic.Trials) {
    m.BaselineWallMS += t.Baseline.EndedAt - t.Baseline.StartedAt;
    m.DeterministicWallMS += t.Selected.EndedAt - t.Selected.StartedAt;
    m.BaselineAttempts += Attempts(t.Baseline);
    m.DeterministicAttempts += Attempts(t.Selected);
  }
  // Only the selected runs are added from this comparison; the baseline figures come from the
  // deterministic one alone.
  for (const ComparisonTrial& t : c.Hypothetical.Trials) {
    m.AdvisoryWallMS += t.Selected.EndedAt - t.Selected.StartedAt;
    int64_t started = 0;
    for (const GroupReceipt& g : t.Selected.Groups) {
      m.AdvisoryAttempts += g.AttemptCount;
      // The first attempt is no retry, so 3 attempts add 2.
      if (g.AttemptCount > 1) m.Retries += g.AttemptCount - 1;
      if (g.AttemptCount > 0) started++;
    }
    m.SelectedGroups += started;
    // Groups without an attempt count as skipped: 5 commands with 2 started give 3.
    m.SkippedGroups += static_cast<int64_t>(t.Commands.size()) - started;
    // Trials are paired by fixture and repeat. Broadening is counted when the advised plan selects
    // more groups than its deterministic partner.
    for (const ComparisonTrial& d : c.Deterministic.Trials) {
      if (d.Fixture == t.Fixture && d.Repeat == t.Repeat) {
        if (SelectedCount(t.Plan) > SelectedCount(d.Plan)) m.ForcedBroadening++;
        break;
      }
    }
  }
}

// The label and replay checks come first, so bad input fails before a benchmark starts. Errors
// return with the parts of the comparison filled so far.
SemanticCompared CompareSemanticWithRunner(const ctx::Context& ctx, const Corpus& corpus, const SemanticReplay& replay,
                                           const std::vector<E2ELabels>& labels, const evaluation::ProcessRunner& run) {
  SemanticCompared out;
  SemanticComparison& c = out.Comparison;
  c.Dataset = replay.Dataset;
  c.Split = replay.Split;
  c.Limitations = {"Local executable corpus; not production savings or permission for selective control.",
                   "Prediction recall counts independently labeled failing groups, not agreement with deterministic "
                   "mapping.",
                   "Synthetic and all-abstention observations cannot establish live model quality."};
  // The first test demands that advice and a single label come together. The second catches two or
  // more labels without advice, where both sides of the first are false.
  if (replay.E2EAdvice.has_value() != (labels.size() == 1) || labels.size() > 1) {
    out.Err = Error::New("E2E replay requires exactly one independent label file");
    return out;
  }
  if (replay.E2EAdvice) {
    auto metrics = EvaluateE2EAdvice(*replay.E2EAdvice, labels.front());
    if (!metrics.ok()) {
      out.Err = metrics.error();
      return out;
    }
    c.E2E = *metrics;
  }
  auto validated = ValidateSemanticReplay(corpus, replay);
  if (!validated.ok()) {
    out.Err = validated.error();
    return out;
  }
  c.Observations = *validated;
  // A selector sees only the request, so the fingerprint leads back to the fixture. If two
  // fixtures shared one, the later would replace the earlier.
  std::map<std::string, std::string> by_fingerprint;
  for (const BenchmarkFixture& f : corpus.Fixtures) by_fingerprint[FixtureRequest(f).Fingerprint] = f.ID;

  // Only reorders the arguments to fit Select.
  const Selector deterministic = [](const std::vector<Evidence>& ev, const Request& r, const Manifest& m,
                                    const policy::Decision& d) { return Select(r, m, d, ev); };
  Compared det = CompareWithRunner(ctx, corpus, deterministic, run);
  c.Deterministic = std::move(det.Comparison);
  if (det.Err) {
    out.Err = det.Err;
    return out;
  }
  const std::map<std::string, SemanticObservation>& observations = *c.Observations;
  // Captures the local maps by reference, so it must not outlive this call.
  const Selector advisory = [&](const std::vector<Evidence>& ev, const Request& r, const Manifest& m,
                                const policy::Decision& d) -> Result<Plan> {
    Result<Plan> plan = Select(r, m, d, ev);
    if (!plan.ok()) return plan;
    // With no recorded observation the default one stays. Its status is empty rather than
    // disabled, so ApplySemantic treats it as incomplete advice and adds uncertainty.
    SemanticSelection s;
    s.Baseline = *plan;
    s.Effective = *plan;
    s.Hypothetical = *plan;
    auto id = by_fingerprint.find(r.Fingerprint);
    if (id != by_fingerprint.end()) {
      auto obs = observations.find(id->second);
      if (obs != observations.end()) s.Observation = obs->second;
    }
    SemanticSelected applied = ApplySemantic(ev, s, r, m, d);
    if (applied.Err) return applied.Err;
    // The hypothetical plan is used whatever mode was recorded, so observations taken in shadow
    // mode are measured as well.
    return applied.Selection.Hypothetical;
  };
  Compared hyp = CompareWithRunner(ctx, corpus, advisory, run);
  c.Hypothetical = std::move(hyp.Comparison);
  // Must be set before SummarizeSemantic, which needs it to decide eligibility.
  c.IntegrationSuccess = c.Deterministic.Success && c.Hypothetical.Success;
  SummarizeSemantic(c, corpus);
  // The metrics are filled in even when this run failed, and its own error takes precedence over
  // the general integration failure.
  if (hyp.Err) {
    out.Err = hyp.Err;
  } else if (!c.IntegrationSuccess) {
    out.Err = Error::New(std::string(kSemanticIntegrationFailed));
  }
  return out;
}

SemanticCompared CompareSemantic(const ctx::Context& ctx, const Corpus& corpus, const SemanticReplay& replay,
                                 const std::vector<E2ELabels>& labels) {
  return CompareSemanticWithRunner(ctx, corpus, replay, labels, evaluation::RunProcess);
}

}  // namespace zv::testimpact
