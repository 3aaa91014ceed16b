/*
 * Checks how a decider's answers become a recommendation for each E2E scenario, and how those
 * recommendations are scored against labels. Input builds the scenarios, Fake answers for the
 * provider, and Advise passes both to AdviseE2E. The resulting advice is either checked directly
 * or handed to EvaluateE2EAdvice with labels from LabelsFor. Labels carry digests taken from the
 * advice, so the advice has to exist before its labels do. The refusal cases start from a pair
 * that evaluates well and spoil one thing at a time.
 */
#include "core/testimpact/e2eadvice.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json/json.h"
#include "support/decision_answers.h"

namespace zv::testimpact {
namespace {

namespace sd = semanticdecision;

// Every scenario shares one path and has UnknownEffects set; only the name and the ID differ. The
// existing class is the same for the whole list, and empty means the scenario has none yet.
E2EInput Input(int n, const std::string& existing = "") {
  E2EInput in;
  in.Base = std::string(40, 'a');
  in.SourceDigest = std::string(64, 's');
  std::vector<E2EScenario> list;
  for (int i = 0; i < n; ++i) {
    E2EScenario s;
    s.Name = fmt::format("Test{:03d}", i);
    s.Path = "apps/cli/e2e-cli/a_test.go";
    s.ExistingClass = existing;
    // Zero padding gives all IDs one length and keeps them distinct: i = 7 ends in 23 zeros and a
    // 7.
    s.Facts.ID = fmt::format("scenario-{:024d}", i);
    s.Facts.UnknownEffects = true;
    list.push_back(s);
  }
  // With n = 0 the optional list stays unset, which is not the same as an empty list: the first
  // test expects null in the JSON.
  if (n) in.Scenarios = list;
  return in;
}

// A decider that answers every question with choice, its probability and
// a confidence; it counts calls.
struct Fake {
  std::string choice = "serial-global";
  double probability = 1.0, confidence = 0.9;
  int calls = 0;
  // Runs last, on the finished result, so a test can damage an answer set that was valid until
  // then.
  std::function<void(sd::DecisionResult&)> tweak;
  // The returned decider holds a pointer to this Fake, so the Fake must outlive it. That also lets
  // a test read calls afterwards, or set choice and tweak at any time before the decider runs.
  sd::Decider Get() {
    return [this](const ctx::Context&, const sd::Request& r) {
      ++calls;
      testing::AnswerPlan plan;
      for (const sd::Question& q : r.Questions) {
        plan.Choice[q.ID] = choice;
        plan.Confidence[q.ID] = confidence;
      }
      sd::DecisionResult res = testing::Completed(r, plan);
      for (auto& [id, a] : res.Answers) {
        // The rest is shared among the three options not chosen, so four options still sum to 1.
        // With probability 0.75 each of the others gets 0.25 / 3, about 0.083.
        for (auto& [opt, p] : a.Probabilities) p = opt == choice ? probability : (1 - probability) / 3;
      }
      if (tweak) tweak(res);
      return res;
    };
  }
};

// The limit of five seconds is ample for Fake, which answers at once. A non-empty reason says why
// the provider must not be asked.
E2EAdvice Advise(const E2EInput& in, const sd::Decider& d, std::string_view reason = "") {
  return AdviseE2E(ctx::Context::Background(), d, std::chrono::seconds(5), reason, in);
}

TEST(TestImpactE2EAdvice, WithoutScenariosOrProvider) {
  E2EAdvice empty = Advise(Input(0), nullptr);
  EXPECT_EQ(empty.Status, "completed");
  EXPECT_EQ(empty.Completed + empty.Unscored, 0);
  const std::string text = json::Compact(E2EAdviceJSON(empty));
  EXPECT_NE(text.find(R"("recommendations":null,"batches":null)"), std::string::npos) << text;

  // Without a decider each scenario still gets a recommendation entry that carries the reason, and
  // all three count as unscored.
  E2EAdvice none = Advise(Input(3), nullptr);
  EXPECT_EQ(none.Status, "unavailable");
  EXPECT_FALSE(none.Batches);
  EXPECT_EQ(none.Unscored, 3);
  for (const E2ERecommendation& r : *none.Recommendations) EXPECT_EQ(r.Reason, "provider unavailable");

  Fake fake;
  // A working decider is passed on purpose: zero calls then proves that the reason alone keeps the
  // provider from being asked. The reason text reaches each recommendation unchanged.
  E2EAdvice refused = Advise(Input(3), fake.Get(), "consumer_disabled");
  EXPECT_EQ(refused.Status, "unavailable");
  EXPECT_EQ(fake.calls, 0);
  for (const E2ERecommendation& r : *refused.Recommendations) EXPECT_EQ(r.Reason, "consumer_disabled");
}

TEST(TestImpactE2EAdvice, ConfidenceHermeticRuleAndDisagreement) {
  struct Case {
    std::string choice;
    double probability, confidence;
    std::string existing;
    std::string status, reason, recommendation;
    bool disagreement;
  };
  // Disagreement needs a completed recommendation and a non-empty existing class that differs from
  // it, as in the first row only. The next rows lower one figure each: confidence 0.79 or
  // probability 0.75 is enough to abstain. The last row shows that even full confidence does not
  // carry the hermetic class for these facts.
  const std::vector<Case> cases = {
      {"serial-global", 1.0, 0.9, "exclusive-process", "completed", "", "serial-global", true},
      {"serial-global", 1.0, 0.9, "", "completed", "", "serial-global", false},
      {"serial-global", 1.0, 0.9, "serial-global", "completed", "", "serial-global", false},
      {"serial-global", 1.0, 0.79, "", "abstained", "low confidence or probability", "", false},
      {"serial-global", 0.75, 0.9, "", "abstained", "low confidence or probability", "", false},
      {"parallel-hermetic", 1.0, 1.0, "", "abstained", "hermetic isolation is not established", "", false},
  };
  for (const Case& c : cases) {
    Fake fake;
    fake.choice = c.choice;
    fake.probability = c.probability;
    fake.confidence = c.confidence;
    E2EAdvice a = Advise(Input(1, c.existing), fake.Get());
    const E2ERecommendation& r = (*a.Recommendations)[0];
    const std::string at = c.choice + " " + std::to_string(c.probability) + " " + std::to_string(c.confidence);
    EXPECT_EQ(r.Status, c.status) << at;
    EXPECT_EQ(r.Reason, c.reason) << at;
    EXPECT_EQ(r.Recommendation, c.recommendation) << at;
    EXPECT_EQ(r.Disagreement, c.disagreement) << at;
    EXPECT_TRUE(r.Answer) << at;  // kept from a valid batch
    // One abstaining scenario is enough to make the whole advice incomplete.
    EXPECT_EQ(a.Status, c.status == "completed" ? "completed" : "incomplete") << at;
  }
}

// Batches hold eight scenarios and at most eight are sent. Seventy scenarios would need nine, so 8
// * 8 = 64 are scored and 6 are left over.
TEST(TestImpactE2EAdvice, BatchCapAndInvalidBatches) {
  Fake fake;
  E2EAdvice a = Advise(Input(70), fake.Get());
  EXPECT_EQ(fake.calls, 8);
  ASSERT_TRUE(a.Batches);
  EXPECT_EQ(a.Batches->size(), 8u);
  EXPECT_EQ(a.Completed, 64);
  EXPECT_EQ(a.Unscored, 6);
  // The leftovers are the last six by index, so batches are filled in input order.
  for (size_t i = 64; i < 70; ++i) EXPECT_EQ((*a.Recommendations)[i].Reason, "batch cap reached");
  EXPECT_EQ(a.Status, "incomplete");

  Fake broken;
  // Eight scenarios fill exactly one batch. Losing one answer voids all eight recommendations, and
  // none keeps its answer, unlike an abstention from a valid batch.
  broken.tweak = [](sd::DecisionResult& res) { res.Answers.erase(res.Answers.begin()); };
  E2EAdvice b = Advise(Input(8), broken.Get());
  for (const E2ERecommendation& r : *b.Recommendations) {
    EXPECT_EQ(r.Status, "abstained");
    EXPECT_EQ(r.Reason, "invalid or incomplete provider result");
    EXPECT_FALSE(r.Answer);
  }
}

// Copies or computes the digests from the advice itself, so the labels match it until a test
// changes one side. Each label is given as ID, expected class and whether an abstention is
// expected.
E2ELabels LabelsFor(const E2EAdvice& a, const std::vector<E2ELabel>& labels) {
  E2ELabels l;
  l.SchemaVersion = 1;
  l.Dataset = "d";
  l.SourceDigest = a.Input.SourceDigest;
  l.FactsDigest = E2EFactsDigest(a.Input);
  l.ReviewedFactsDigest = a.Input.FactsDigest;
  l.Labels = labels;
  return l;
}

TEST(TestImpactE2EAdvice, EvaluationFigures) {
  // Four scenarios: three completed (two correct), one abstained.
  Fake fake;
  // All four come back completed, so the fourth is turned into an abstention by hand. Its
  // recommendation must be cleared too, because evaluation refuses an abstention that still names
  // a class.
  E2EAdvice a = Advise(Input(4), fake.Get());
  (*a.Recommendations)[3].Status = "abstained";
  (*a.Recommendations)[3].Recommendation.clear();
  const auto id = [&](int i) { return (*a.Input.Scenarios)[i].Facts.ID; };
  auto m = EvaluateE2EAdvice(a, LabelsFor(a, {{id(0), "serial-global", false},
                                              {id(1), "serial-global", false},
                                              {id(2), "", true},
                                              {id(3), "", true}}));
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Samples, 4);
  EXPECT_EQ(m->Completed, 3);
  EXPECT_EQ(m->Correct, 2);
  // 3 of 4 is exact in binary, so plain equality works here; 2/3 is not, hence the tolerant
  // comparison below.
  EXPECT_EQ(m->Coverage, 0.75);
  ASSERT_TRUE(m->Accuracy);
  EXPECT_DOUBLE_EQ(*m->Accuracy, 2.0 / 3.0);
  // Scenarios 2 and 3 are both labelled as abstentions, but only 3 abstained, so one of the two is
  // correct.
  EXPECT_EQ(m->ExpectedAbstentions, 2);
  EXPECT_EQ(m->CorrectAbstentions, 1);
  // The completed recommendation whose label expects an abstention sits
  // in the "abstain" row.
  EXPECT_EQ(json::Compact(E2EMetricsJSON(*m)).substr(json::Compact(E2EMetricsJSON(*m)).find("\"confusion\"")),
            R"("confusion":{"abstain":{"serial-global":1},"serial-global":{"serial-global":2}}})");

  // Nothing completed leaves accuracy without a denominator: it is unset and written as null, not
  // 0. The labels still have to cover both scenarios.
  E2EAdvice none = Advise(Input(2), nullptr);
  auto empty = EvaluateE2EAdvice(none, LabelsFor(none, {{(*none.Input.Scenarios)[0].Facts.ID, "", true},
                                                       {(*none.Input.Scenarios)[1].Facts.ID, "serial-global", false}}));
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_FALSE(empty->Accuracy);
  EXPECT_NE(json::Compact(E2EMetricsJSON(*empty)).find(R"("accuracy":null,"confusion":{})"), std::string::npos);
}

TEST(TestImpactE2EAdvice, EvaluationRefusals) {
  Fake fake;
  const E2EAdvice good = Advise(Input(2), fake.Get());
  const std::string a0 = (*good.Input.Scenarios)[0].Facts.ID, a1 = (*good.Input.Scenarios)[1].Facts.ID;
  const std::vector<E2ELabel> ok = {{a0, "serial-global", false}, {a1, "serial-global", false}};
  struct Case {
    std::string name;
    std::function<void(E2EAdvice&, E2ELabels&)> tamper;
    std::string error;
  };
  // A label holds either a class or an expected abstention, so setting the flag beside
  // "serial-global" is refused just like an unknown class. The expected texts also tell apart a
  // digest of other sources, which is an identity error, from a wrong facts digest.
  const std::vector<Case> cases = {
      {"stale advice", [](E2EAdvice& a, E2ELabels&) { a.Status = "stale"; }, "stale or incomplete E2E label identity"},
      {"other sources", [](E2EAdvice&, E2ELabels& l) { l.SourceDigest = std::string(64, 'x'); },
       "stale or incomplete E2E label identity"},
      {"a label short", [](E2EAdvice&, E2ELabels& l) { l.Labels.pop_back(); }, "stale or incomplete E2E label identity"},
      {"facts digest", [](E2EAdvice&, E2ELabels& l) { l.FactsDigest = std::string(64, '0'); },
       "E2E structural facts digest mismatch"},
      {"abstention with a class", [](E2EAdvice&, E2ELabels& l) { l.Labels[0].ExpectAbstention = true; },
       "invalid or duplicate E2E label"},
      {"unknown class", [](E2EAdvice&, E2ELabels& l) { l.Labels[0].ExpectedClass = "fast"; },
       "invalid or duplicate E2E label"},
      {"status", [](E2EAdvice& a, E2ELabels&) { (*a.Recommendations)[0].Status = "done"; },
       "invalid E2E recommendation status"},
      {"low confidence", [](E2EAdvice& a, E2ELabels&) { (*a.Recommendations)[0].Answer->Confidence = 0.5; },
       "invalid completed E2E recommendation"},
      {"typed answer", [](E2EAdvice& a, E2ELabels&) { (*a.Recommendations)[0].Answer->Score = 1; },
       "invalid typed E2E answer"},
      {"hermetic",
       [](E2EAdvice& a, E2ELabels&) {
         // Recommendation, choice and probabilities are all moved to the hermetic class together.
         // If one lagged behind, the answer would contradict itself and might be refused for that
         // instead.
         E2ERecommendation& r = (*a.Recommendations)[0];
         r.Recommendation = "parallel-hermetic";
         r.Answer->Choice = "parallel-hermetic";
         r.Answer->Probabilities = {{"parallel-hermetic", 1},
                                    {"serial-global", 0},
                                    {"exclusive-process", 0},
                                    {"external-runtime", 0}};
       },
       "unsafe hermetic classification"},
      {"abstention keeps a class", [](E2EAdvice& a, E2ELabels&) { (*a.Recommendations)[0].Status = "abstained"; },
       "abstention retains classification"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one tampering from leaking into the next.
    E2EAdvice a = good;
    E2ELabels l = LabelsFor(a, ok);
    c.tamper(a, l);
    auto got = EvaluateE2EAdvice(a, l);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
  }
  // The untouched pair is accepted, so each refusal above comes from its own change.
  EXPECT_TRUE(EvaluateE2EAdvice(good, LabelsFor(good, ok)).ok());

  // A key the schema does not know is refused. The second text leaves out expected_class, which a
  // label expecting an abstention may do.
  EXPECT_EQ(ParseE2ELabels(R"({"schema_version":1,"extra":1})").error().Message(), "invalid independent E2E labels");
  auto parsed = ParseE2ELabels(R"({"schema_version":1,"dataset":"d","source_digest":"s","facts_digest":"f",)"
                               R"("reviewed_facts_digest":"","labels":[{"id":"x","expect_abstention":true}]})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->Labels[0].ExpectAbstention);
}

}  // namespace
}  // namespace zv::testimpact
