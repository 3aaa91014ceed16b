/*
 * Checks how recorded semantic decisions are scored against a benchmark corpus. Most tests build a
 * one-fixture corpus, turn it into a replay by running the selector with a scripted decider, and
 * pass both to CompareSemantic, which returns a comparison with metrics or an error. The threshold
 * test skips that path and gives SummarizeSemantic a hand-built comparison. A replay has to be
 * derived from the same corpus it is compared with, because its records carry digests of the
 * fixtures.
 */
#include "core/testimpact/semanticbench.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/json/json.h"
#include "support/decision_answers.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::testimpact {
namespace {

namespace fs = std::filesystem;
namespace sd = semanticdecision;

// One fixture: "unit" owns src/** and fails with exit 1 (the known
// regression), "docs" owns docs/** and passes.
Corpus OneFixture() {
  // The change to src/a.c falls under "unit" only, so a plan made from ownership alone runs one
  // group of the two. Since "unit" exits with 1 and is also listed in expected_failures, its
  // failure counts as a known regression. Two trials double each per-run count below.
  auto c = ParseCorpus(
      R"({"schema_version":1,"trials":2,"fixtures":[{"id":"f1","files":{"src/a.c":"a"},)"
      R"("changes":[{"path":"src/a.c","kind":"M"}],"manifest":{"schema_version":1,"groups":[)"
      R"({"id":"unit","argv":["sh","-c","exit 1"],"cwd":".","owned_paths":["src/**"],"execution_class":"parallel-hermetic"},)"
      R"({"id":"docs","argv":["true"],"cwd":".","owned_paths":["docs/**"],"execution_class":"parallel-hermetic"}],)"
      R"("full_suite":["unit"],"coverage_complete":true},"policy":{"outcome":"allow"},"expected_failures":["unit"]}]})");
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return *c;
}

// A replay of one recorded observation per fixture, every group answered
// with relevance r and everything else decisive and calm.
SemanticReplay ReplayOf(const Corpus& c, double r, const std::string& split, const std::string& kind) {
  SemanticReplay out;
  out.SchemaVersion = 1;
  out.Dataset = "d";
  out.Split = split;
  // A holdout also names what it was kept apart from. The excluded ID differs from "f1", so the
  // corpus and the exclusions do not overlap.
  if (split == "holdout") {
    out.ExcludedFixtureIDs = {"tuning-1"};
    out.ExcludedSourceDigests = {std::string(64, '9')};
  }
  for (const BenchmarkFixture& f : c.Fixtures) {
    const Request req = FixtureRequest(f);
    // The decider starts from a completed answer set and overwrites only the relevance and broaden
    // probabilities, found by the ending of the answer ID, so it works for however many groups the
    // request holds.
    sd::Decider d = [r](const ctx::Context&, const sd::Request& q) {
      sd::DecisionResult res = testing::Completed(q);
      for (auto& [id, a] : res.Answers) {
        if (id.ends_with("-relevance")) a.ProbabilityTrue = r;
        if (id.ends_with("-broaden")) a.ProbabilityTrue = 0.0;
      }
      return res;
    };
    SemanticSelected s = SelectSemantic(ctx::Context::Background(), {}, req, f.Manifest, f.Policy.Decision,
                                        "shadow", d, std::chrono::seconds(2), "", {});
    EXPECT_FALSE(s.Err);
    SemanticReplayRecord rec;
    rec.Fixture = f.ID;
    // These three values tie the record to its fixture. They are computed from the corpus being
    // replayed, so they match until a test alters one, and then CompareSemantic refuses the replay
    // as stale.
    rec.SourceDigest = FixtureSourceDigest(f);
    rec.PolicyDigest = FixturePolicyDigest(f);
    rec.OriginalFingerprint = req.Fingerprint;
    rec.Observation = s.Selection.Observation;
    // Overwritten last because the observation comes from a scripted decider, while eligibility
    // depends on the kind of capture it claims to be.
    rec.Observation.CaptureKind = kind;
    out.Records.push_back(rec);
  }
  return out;
}

class SemanticBenchTest : public ::testing::Test {
 protected:
  // Temporary files go to a directory of the test's own, so a test can list it afterwards and find
  // anything left over. The canonical path has its symbolic links resolved.
  void SetUp() override {
    tmp_ = fs::canonical(dir_.path()).string();
    env_.Set("TMPDIR", tmp_);
  }
  testing::ScopedHome home_;
  testing::ScopedEnv env_;
  testing::TempDir dir_;
  std::string tmp_;
};

TEST_F(SemanticBenchTest, AHoldoutOfProviderObservationsIsEligibleAndCountsRecall) {
  const Corpus c = OneFixture();
  SemanticCompared got = CompareSemantic(ctx::Context::Background(), c, ReplayOf(c, 0.9, "holdout", "provider_observation"), {});
  ASSERT_FALSE(got.Err) << got.Err.Message();
  const SemanticComparison& s = got.Comparison;
  EXPECT_TRUE(s.IntegrationSuccess);
  EXPECT_TRUE(s.ModelQualityEligible);
  EXPECT_EQ(s.CaptureKind, "offline_replay");
  EXPECT_EQ(s.ShadowEffective, "deterministic");
  ASSERT_TRUE(s.Observations);
  // The replay was recorded with "shadow" passed to the selector, yet the comparison reports the
  // observation as advisory.
  EXPECT_EQ(s.Observations->at("f1").Mode, "advisory");
  const SemanticMetrics& m = s.Metrics;
  // Groups are counted once per fixture, not per trial: one fixture with two groups gives 2
  // attempted. At relevance 0.9 both are decisive, so coverage is 2 / 2 = 1.0.
  EXPECT_EQ(m.AttemptedGroups, 2);
  EXPECT_EQ(m.CompletedGroups, 2);
  EXPECT_EQ(m.AbstainedGroups, 0);
  EXPECT_EQ(m.PredictionCoverage, 1.0);
  // The regression also counts once although it fails in both trials, which makes recall 1 / 1.
  EXPECT_EQ(m.ValidKnownRegressions, 1);
  EXPECT_EQ(m.PredictedKnownRegressions, 1);
  ASSERT_TRUE(m.PredictionRecall);
  EXPECT_EQ(*m.PredictionRecall, 1.0);
  // The advice called "docs" relevant too: the hypothetical plans select
  // more, so both hypothetical trials broaden.
  EXPECT_EQ(m.ForcedBroadening, 2);
  // From here the counts are per trial. Advice selects both groups in both trials, 2 x 2 = 4, and
  // leaves none to skip. The deterministic plan runs "unit" alone, 1 x 2 = 2.
  EXPECT_EQ(m.SelectedGroups, 4);
  EXPECT_EQ(m.SkippedGroups, 0);
  EXPECT_EQ(m.BaselineAttempts, 4);
  EXPECT_EQ(m.DeterministicAttempts, 2);
  EXPECT_EQ(m.AdvisoryAttempts, 4);
  EXPECT_EQ(s.Limitations.size(), 3u);
  const std::string text = json::Compact(SemanticComparisonJSON(s));
  // An unknown cost must be written as null, since 0 would read as a run that cost nothing.
  EXPECT_NE(text.find(R"("cost_micros":null,"cost_source":"unknown","billable_minutes":null)"), std::string::npos);
  for (const auto& e : fs::directory_iterator(tmp_)) ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(SemanticBenchTest, EligibilityNeedsAHoldoutOfLiveDecisivePredictions) {
  const Corpus c = OneFixture();
  struct Case {
    std::string name, split, kind;
    double r;
    bool eligible;
  };
  // Each of the first three rows breaks one condition: the split, the capture kind, or having a
  // decisive answer. The last row meets them all with relevance 0.0, because a confident "no" is
  // as decisive as a confident "yes".
  const std::vector<Case> cases = {
      {"regression split", "regression", "provider_observation", 0.9, false},
      {"synthetic observation", "holdout", "synthetic_contract_fixture", 0.9, false},
      {"every group abstains", "holdout", "provider_observation", 0.5, false},
      {"holdout of live decisive predictions", "holdout", "provider_observation", 0.0, true},
  };
  for (const Case& k : cases) {
    SemanticCompared got = CompareSemantic(ctx::Context::Background(), c, ReplayOf(c, k.r, k.split, k.kind), {});
    ASSERT_FALSE(got.Err) << k.name << ": " << got.Err.Message();
    EXPECT_EQ(got.Comparison.ModelQualityEligible, k.eligible) << k.name;
    // In these cases recall is present exactly when the comparison is eligible, even though the
    // first two rows predict the regression correctly.
    EXPECT_EQ(got.Comparison.Metrics.PredictionRecall.has_value(), k.eligible) << k.name;
    if (k.r == 0.5) {
      EXPECT_EQ(got.Comparison.Metrics.PredictionCoverage, 0.0);
      EXPECT_EQ(got.Comparison.Metrics.AbstainedGroups, 2);
    }
  }
  // Confidently irrelevant: eligible, and the known regression was missed
  // by the prediction (the plans themselves still run it).
  SemanticCompared none = CompareSemantic(ctx::Context::Background(), c, ReplayOf(c, 0.0, "holdout", "provider_observation"), {});
  // A recall of 0.0 (0 of 1 found) has to stay distinct from an absent recall, which means nothing
  // was scored.
  ASSERT_TRUE(none.Comparison.Metrics.PredictionRecall);
  EXPECT_EQ(*none.Comparison.Metrics.PredictionRecall, 0.0);
}

TEST(SemanticBenchSummary, DecisiveAndAbstainingGroupsAtTheEdges) {
  struct Case {
    double r, b, c;
    bool decisive, relevant;
  };
  // The rows sit on the limits. Relevance and broaden count as decisive at 0.8 or above and at 0.2
  // or below, with confidence of at least 0.8. So 0.79 confidence or a broaden of 0.3 makes the
  // group abstain, while {0.2, 0.8, 0.8} is decisive but irrelevant: completed 1, predicted 0.
  const std::vector<Case> cases = {
      {0.5, 0.0, 0.9, false, false}, {0.85, 0.1, 0.8, true, true},  {0.2, 0.8, 0.8, true, false},
      {0.9, 0.0, 0.79, false, false}, {0.9, 0.3, 0.9, false, false}, {0.8, 0.2, 0.8, true, true},
  };
  for (const Case& k : cases) {
    Corpus corpus;
    BenchmarkFixture f;
    f.ID = "f";
    f.Manifest.Groups = std::vector<Group>{Group{"g"}};
    f.ExpectedFailures = std::vector<std::string>{"g"};
    corpus.Fixtures.push_back(f);
    SemanticComparison c;
    c.Split = "holdout";
    c.IntegrationSuccess = true;
    SemanticObservation o;
    o.CaptureKind = "provider_observation";
    o.Complete = true;
    SemanticBatch b;
    b.GroupIDs = {"g"};
    b.Result.Status = "completed";
    // The answer keys begin with "g0" and not with the group's ID "g", so renaming the group would
    // not rename them.
    b.Result.Answers["g0-relevance"].ProbabilityTrue = k.r;
    b.Result.Answers["g0-broaden"].ProbabilityTrue = k.b;
    b.Result.Answers["g0-risk"].Confidence = k.c;
    o.Batches.push_back(b);
    c.Observations = std::map<std::string, SemanticObservation>{{"f", o}};
    ComparisonTrial t;
    // The trial, the corpus fixture and the observation map are joined by this ID, so all three
    // must say "f".
    t.Fixture = "f";
    t.Valid = true;
    c.Deterministic.Trials.push_back(t);
    SummarizeSemantic(c, corpus);
    const std::string at = fmt::format("r={} b={} c={}", k.r, k.b, k.c);
    EXPECT_EQ(c.Metrics.CompletedGroups, k.decisive ? 1 : 0) << at;
    EXPECT_EQ(c.Metrics.PredictedKnownRegressions, k.relevant ? 1 : 0) << at;
    EXPECT_EQ(c.Metrics.ValidKnownRegressions, 1) << at;

    // The same answers in a batch that did not complete count nothing.
    c.Metrics = {};
    (*c.Observations)["f"].Batches[0].Result.Status = "unavailable";
    SummarizeSemantic(c, corpus);
    EXPECT_EQ(c.Metrics.AttemptedGroups, 1) << at;
    EXPECT_EQ(c.Metrics.CompletedGroups, 0) << at;
    EXPECT_EQ(c.Metrics.AbstainedGroups, 1) << at;

    // Without a valid deterministic trial the regression counts nowhere.
    c.Metrics = {};
    (*c.Observations)["f"].Batches[0].Result.Status = "completed";
    c.Deterministic.Trials[0].Valid = false;
    SummarizeSemantic(c, corpus);
    EXPECT_EQ(c.Metrics.ValidKnownRegressions, 0) << at;
    // This holds for the decisive rows too: {0.85, 0.1, 0.8} still predicts the failure, but with
    // no valid trial to confirm it, the prediction is left out along with the regression.
    EXPECT_EQ(c.Metrics.PredictedKnownRegressions, 0) << at;
  }
}

TEST_F(SemanticBenchTest, ARefusedReplayRunsNothing) {
  const Corpus c = OneFixture();
  SemanticReplay r = ReplayOf(c, 0.9, "regression", "provider_observation");
  // One altered digest is enough; the policy digest and the fingerprint still match.
  r.Records[0].SourceDigest = std::string(64, '0');
  SemanticCompared got = CompareSemantic(ctx::Context::Background(), c, r, {});
  EXPECT_EQ(got.Err.Message(), "stale replay source, policy or request identity");
  EXPECT_FALSE(got.Comparison.Observations);
  // No trials means the identity check came before any group command was run.
  EXPECT_TRUE(got.Comparison.Deterministic.Trials.empty());
  EXPECT_NE(json::Compact(SemanticComparisonJSON(got.Comparison)).find(R"("observations":null)"), std::string::npos);
}

TEST_F(SemanticBenchTest, E2EAdviceNeedsExactlyOneLabelFile) {
  const Corpus c = OneFixture();
  E2EInput in;
  in.SourceDigest = std::string(64, 's');
  E2EScenario s;
  s.Name = "TestA";
  s.Path = "apps/cli/e2e-cli/a_test.go";
  s.Facts.ID = "scenario-000000000000000000000001";
  s.Facts.UnknownEffects = true;
  in.Scenarios = std::vector<E2EScenario>{s};
  E2ELabels labels;
  labels.SchemaVersion = 1;
  labels.Dataset = "l";
  labels.SourceDigest = in.SourceDigest;
  // Taken after the scenarios are filled in, because the digest covers the facts in the input and
  // the labels must match it.
  labels.FactsDigest = E2EFactsDigest(in);
  labels.Labels = {E2ELabel{s.Facts.ID, "", true}};

  SemanticReplay with = ReplayOf(c, 0.9, "regression", "provider_observation");
  // With a null decider nobody is asked and the advice abstains, giving the reason passed in. The
  // label above accepts that, hence one correct abstention below.
  with.E2EAdvice = AdviseE2E(ctx::Context::Background(), nullptr, std::chrono::seconds(1), "consumer_disabled", in);
  const SemanticReplay without = ReplayOf(c, 0.9, "regression", "provider_observation");
  const std::string want = "E2E replay requires exactly one independent label file";
  // The three refusals are advice without labels, labels without advice, and advice with two label
  // files.
  EXPECT_EQ(CompareSemantic(ctx::Context::Background(), c, with, {}).Err.Message(), want);
  EXPECT_EQ(CompareSemantic(ctx::Context::Background(), c, without, {labels}).Err.Message(), want);
  EXPECT_EQ(CompareSemantic(ctx::Context::Background(), c, with, {labels, labels}).Err.Message(), want);

  SemanticCompared got = CompareSemantic(ctx::Context::Background(), c, with, {labels});
  ASSERT_FALSE(got.Err) << got.Err.Message();
  ASSERT_TRUE(got.Comparison.E2E);
  EXPECT_EQ(got.Comparison.E2E->Samples, 1);
  EXPECT_EQ(got.Comparison.E2E->CorrectAbstentions, 1);
  // Searching backwards from position 0 can match only at the start, so this checks that "e2e" is
  // the first key.
  EXPECT_EQ(json::Compact(SemanticComparisonJSON(got.Comparison)).rfind(R"({"e2e":{"samples":1,)", 0), 0u);

  // A label file for other sources ends the run before any benchmark.
  labels.SourceDigest = std::string(64, 't');
  SemanticCompared stale = CompareSemantic(ctx::Context::Background(), c, with, {labels});
  EXPECT_EQ(stale.Err.Message(), "stale or incomplete E2E label identity");
  EXPECT_TRUE(stale.Comparison.Deterministic.Trials.empty());
}

}  // namespace
}  // namespace zv::testimpact
