/*
 * Builds small benchmark data sets in memory and checks what CompareVariants, TreatmentSignature
 * and Analyze make of them. Bench collects executions and their evaluations in step, Snap turns
 * the two lists into a snapshot, and Exp supplies the query for the experiment that Trial stamps
 * on each execution. The comparison tests cover refusals, the pairing of tasks, the confidence
 * interval and the drift of configurations. The last test covers how trials fold into one task in
 * a report row.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/effectiveness/analysis.h"
#include "core/effectiveness/records_fixture.h"

namespace zv::effectiveness {
namespace {

using namespace effectiveness::testing;

// One trial of a benchmark task in a variant.
em::Execution Trial(const std::string& variant, const std::string& task, int64_t trial,
                    const std::string& model = "m1") {
  // The end time grows with the trial number, so durations are predictable: trial 1 lasts 100 ms
  // and trial 3 runs from 1000 to 1300, which is 300 ms. The duration checks below rest on this.
  em::Execution e = Exec(variant + "-" + task + "-" + std::to_string(trial), "acme-a", 1000, 1000 + 100 * trial);
  e.TaskID = variant + "-" + task;
  e.AttemptID = e.ID;
  e.Source = "benchmark";
  e.ExperimentID = "exp1";
  e.Variant = variant;
  e.Trial = trial;
  // Both revisions must be non-empty, because CompareVariants refuses executions whose task or
  // environment is not pinned.
  e.TaskRevision = Rev('1');
  e.EnvironmentRevision = Rev('2');
  e.Model = model;
  return e;
}

// Comparison pairs by task id; the fixture gives both variants the same
// task id per task.
struct Bench {
  // The two lists grow together, one evaluation per execution, so back() on each refers to the
  // same trial right after Add.
  std::vector<em::Execution> ex;
  std::vector<em::Evaluation> ev;
  void Add(const std::string& variant, const std::string& task, int64_t trial, bool accepted,
           const std::string& model = "m1") {
    em::Execution e = Trial(variant, task, trial, model);
    // Trial put the variant into the task id, which would leave no task common to both variants.
    // The execution id keeps the variant, so records stay distinct while tasks can pair.
    e.TaskID = task;
    e.AttemptID = e.ID;
    ex.push_back(e);
    ev.push_back(Eval("v-" + e.ID, e.ID, accepted));
  }
};

Query Exp() {
  Query q;
  q.ExperimentID = "exp1";
  return q;
}

// Each case copies a snapshot that is otherwise comparable and spoils one thing, so the message
// can be traced to that single change.
TEST(EffectivenessCompare, Refusals) {
  Bench b;
  b.Add("base", "t1", 1, true);
  b.Add("cand", "t1", 1, true);
  em::Snapshot s = Snap(b.ex, b.ev);
  const std::string distinct = "comparison needs an experiment and two distinct variants";
  EXPECT_EQ(CompareVariants("base", "base", s, Exp()).error().Message(), distinct);
  // A default query names no experiment and gets the same message as two equal variants or a
  // variant name containing a space.
  EXPECT_EQ(CompareVariants("base", "cand", s, Query{}).error().Message(), distinct);
  EXPECT_EQ(CompareVariants("base", "a b", s, Exp()).error().Message(), distinct);
  em::Snapshot cut = s;
  cut.Truncated = true;
  EXPECT_EQ(CompareVariants("base", "cand", cut, Exp()).error().Message(),
            "comparison unavailable for truncated snapshot");
  // The entity is the plural "skills" or "agents"; the singular is refused, not corrected.
  Query bad = Exp();
  bad.Entity = "skill";
  EXPECT_EQ(CompareVariants("base", "cand", s, bad).error().Message(), "entity must be skills or agents");

  em::Snapshot managed = s;
  managed.Executions[0].Source = "managed";
  EXPECT_EQ(CompareVariants("base", "cand", managed, Exp()).error().Message(),
            "controlled comparison requires benchmark evidence");
  // Clearing the revision on one execution is enough to refuse the whole comparison.
  em::Snapshot unpinned = s;
  unpinned.Executions[1].TaskRevision = "";
  EXPECT_EQ(CompareVariants("base", "cand", unpinned, Exp()).error().Message(),
            "comparison requires pinned task and environment revisions");
}

TEST(EffectivenessCompare, UnpairedTasksAreCountedAndWarned) {
  Bench b;
  // Task t1 has three base trials but two candidate trials, so it is incomplete and cannot pair,
  // although its verdicts are uniform on both sides.
  for (int t = 1; t <= 3; ++t) b.Add("base", "t1", t, false);
  for (int t = 1; t <= 2; ++t) b.Add("cand", "t1", t, true);
  b.Add("base", "t2", 1, false);
  b.Add("cand", "t2", 1, true);
  // A third task graded by another evaluator revision on one side.
  b.Add("base", "t3", 1, false);
  b.Add("cand", "t3", 1, true);
  // Add has just pushed the candidate's evaluation of t3, so back() changes that side alone. The
  // base side keeps the fixture's evaluator revision, and the task counts as unpaired.
  b.ev.back().EvaluatorRevision = "r2";
  auto c = CompareVariants("base", "cand", Snap(b.ex, b.ev), Exp());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // Of the three tasks only t2 pairs: t1 fails on its trial counts and t3 on its grading.
  EXPECT_EQ(c->PairedTasks, 1);
  EXPECT_EQ(c->UnpairedTasks, 2);
  EXPECT_EQ(c->AcceptanceDelta, 1.0);
  ASSERT_TRUE(c->DeltaInterval);
  // The unclamped lower bound would be 1 - 2.716 = -1.716. A difference of two acceptance rates
  // cannot leave the range -1 to 1, so both ends are clamped.
  EXPECT_EQ(c->DeltaInterval->Low, -1.0);  // h is about 2.716 for one task
  EXPECT_EQ(c->DeltaInterval->High, 1.0);
  EXPECT_EQ(c->Conclusion, "no-clear-quality-difference");
  std::vector<std::string> want = {
      "Unpaired, differently graded, or incomplete tasks are excluded and counted explicitly.",
      "95% interval covers this preselected pair only; exploratory multiple comparisons require "
      "independent confirmation."};
  EXPECT_EQ(c->Warnings, want);
}

// The half width is sqrt(2 * ln(40) / n), where n is the number of paired tasks and not of trials.
// With a delta of 1, seven tasks give 1 - 1.027 = -0.027, which still includes zero, while eight
// give 1 - 0.960 = 0.040. Eight is therefore the smallest count that yields an improvement here.
TEST(EffectivenessCompare, HoeffdingIntervalAndConclusions) {
  struct Case {
    int tasks;
    double half;
    const char* conclusion;
  } cases[] = {
      {2, std::sqrt(2 * std::log(40.0) / 2), "no-clear-quality-difference"},
      {7, std::sqrt(2 * std::log(40.0) / 7), "no-clear-quality-difference"},
      {8, 0.960, "candidate-quality-improvement"},
      {10, 0.859, "candidate-quality-improvement"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.tasks);
    Bench b;
    for (int t = 0; t < k.tasks; ++t)
      for (int trial = 1; trial <= 3; ++trial) {
        b.Add("base", "t" + std::to_string(t), trial, false);
        b.Add("cand", "t" + std::to_string(t), trial, true);
      }
    auto c = CompareVariants("base", "cand", Snap(b.ex, b.ev), Exp());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ(c->PairedTasks, k.tasks);
    EXPECT_EQ(c->AcceptanceDelta, 1.0);
    // The lower end is measured from the delta of 1, because the upper end is clamped and no
    // longer shows the half width.
    EXPECT_NEAR(1 - c->DeltaInterval->Low, k.half, 5e-4);
    EXPECT_EQ(c->Conclusion, std::string(k.conclusion));
    // Both variants run trials of 100, 200 and 300 ms, so the duration delta is present and zero.
    // Bench attaches no cost, so the cost delta is absent instead of zero.
    EXPECT_DOUBLE_EQ(*c->DurationDeltaMS, 0);
    EXPECT_FALSE(c->CostDeltaMicros);
  }
  // The mirror image regresses.
  Bench r;
  for (int t = 0; t < 8; ++t) {
    r.Add("base", "t" + std::to_string(t), 1, true);
    r.Add("cand", "t" + std::to_string(t), 1, false);
  }
  EXPECT_EQ(CompareVariants("base", "cand", Snap(r.ex, r.ev), Exp())->Conclusion,
            "candidate-quality-regression");
}

TEST(EffectivenessCompare, ConfigurationDrift) {
  Bench b;
  for (int t = 0; t < 8; ++t) {
    b.Add("base", "t" + std::to_string(t), 1, false);
    // Even tasks run on m1 and odd ones on m2, so the candidate mixes two models while the base
    // stays on m1. Eight tasks with a delta of 1 would otherwise count as an improvement, as the
    // interval test shows; drift takes precedence over that.
    b.Add("cand", "t" + std::to_string(t), 1, true, t % 2 == 0 ? "m1" : "m2");
  }
  auto c = CompareVariants("base", "cand", Snap(b.ex, b.ev), Exp());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Conclusion, "configuration-drift");
  ASSERT_EQ(c->Warnings.size(), 3u);
  EXPECT_EQ(c->Warnings[0],
            "A variant used multiple resolved configurations; pin them before attributing an "
            "improvement.");
  EXPECT_EQ(c->Warnings[1],
            "Treatment configurations differ; this compares recorded skill/agent/runtime/model "
            "combinations, not an isolated component effect.");
  // Calling rfind with position 0 tests for a prefix, so only the start of the last warning is
  // fixed here.
  EXPECT_EQ(c->Warnings.back().rfind("95% interval", 0), 0u);
}

TEST(EffectivenessCompare, TreatmentSignatureNamesTheConfiguration) {
  em::Execution e = Trial("base", "t", 1);
  e.Skills = std::vector<em::Identity>{{"a<b", Rev('3'), "", ""}};
  std::string sig = TreatmentSignature(e);
  // The signature is JSON text with a fixed member order, and an empty runtime version is still
  // written out. Signatures can only be compared as strings while that order and those empty
  // members stay as they are.
  EXPECT_EQ(sig.rfind("{\"Runtime\":\"codex\",\"RuntimeVersion\":\"\",\"Model\":\"m1\",", 0), 0u) << sig;
  EXPECT_NE(sig.find("\"Agent\":{\"id\":\"\"},\"Skills\":[{\"id\":\"a\\u003cb\",\"revision\":\"333"),
            std::string::npos)
      << sig;
}

// Benchmark rows: a task counts as accepted only when every trial passed.
TEST(EffectivenessCompare, BenchmarkRows) {
  Bench b;
  b.Add("base", "t1", 1, true);
  b.Add("base", "t1", 2, false);
  b.Add("base", "t1", 3, true);
  b.Add("base", "t2", 1, true);
  b.Add("base", "t2", 1, true);  // the same trial number twice
  // Both t2 trials were built with the same execution id. Renaming the second, and pointing its
  // attempt and evaluation at the new id, leaves two separate records that share a trial number.
  // This must happen before the next Add moves back().
  b.ex.back().ID += "-again";
  b.ex.back().AttemptID = b.ex.back().ID;
  b.ev.back().ExecutionID = b.ex.back().ID;
  b.Add("base", "t3", 1, true);
  b.Add("base", "t3", 2, true);
  Report r = Analyze(Snap(b.ex, b.ev), {});
  ASSERT_EQ(r.Rows.size(), 1u);
  const Row& row = r.Rows[0];
  EXPECT_EQ(row.Tasks, 3);
  EXPECT_EQ(row.Evaluated, 2);  // t1 and t3
  EXPECT_EQ(row.Accepted, 1);   // t3 only
  EXPECT_EQ(row.Unlabeled, 1);  // t2's duplicate trial
  EXPECT_EQ(row.FirstAttemptEvaluated, 0);
  EXPECT_FALSE(row.BalancedScore);
  EXPECT_EQ(row.Warnings.back(),
            "Benchmark task acceptance requires every recorded trial to pass; cost, duration and "
            "quality summaries average independent trials. Raw resource totals include all "
            "executions.");
  // Mean trial durations: t1 (100+200+300)/3, t3 (100+200)/2.
  ASSERT_TRUE(row.DurationP50);
  // The median of 200 and 150 is 175. Task t2 takes no part: its 100 ms would have pulled the
  // median down to 150.
  EXPECT_DOUBLE_EQ(*row.DurationP50, (200.0 + 150.0) / 2);

  // A trial whose sub-execution has no cost leaves the task without a mean
  // cost, so the row has no cost per accepted task.
  Bench c;
  c.Add("base", "t1", 1, true);
  c.ex[0].Cost = Billed(100);
  // The copy keeps the task and attempt ids, so it belongs to the same trial as its parent. It
  // gets no evaluation of its own.
  em::Execution sub = c.ex[0];
  sub.ID = "sub";
  sub.ParentID = c.ex[0].ID;
  sub.Cost.reset();
  Report priced = Analyze(Snap(c.ex, c.ev), {});
  ASSERT_TRUE(priced.Rows[0].CostPerAccepted);
  EXPECT_DOUBLE_EQ(*priced.Rows[0].CostPerAccepted, 100);
  c.ex.push_back(sub);
  EXPECT_FALSE(Analyze(Snap(c.ex, c.ev), {}).Rows[0].CostPerAccepted);
}

}  // namespace
}  // namespace zv::effectiveness
