/*
 * Checks how a report is compared with the period just before it, and which improvement
 * suggestions a report's rows produce. Snapshots are built in memory with Exec, Eval and Snap and
 * go through Analyze, so no store takes part. The period tests then read the trend rows and
 * warnings, while the suggestion test repeats the analysis on changed evidence to see which
 * identifiers hold and which move.
 */
#include <gtest/gtest.h>

#include "core/effectiveness/analysis.h"
#include "core/effectiveness/service.h"
#include "core/effectiveness/records_fixture.h"

namespace zv::effectiveness {
namespace {

using namespace effectiveness::testing;

TEST(EffectivenessPeriods, PreviousPeriodRowsAndStatuses) {
  // The current window is 2000..3000 and the previous one 1000..2000. Each execution lies wholly
  // inside one window, and a skill name used in both windows gives one row that joins them.
  em::Execution only_now = Exec("n1", "acme-new", 2500, 2600);
  em::Execution only_before = Exec("b1", "acme-old", 1200, 1300);
  only_before.Model = "m-old";
  em::Execution both_now = Exec("c2", "acme-both", 2100, 2400);
  em::Execution both_before = Exec("c1", "acme-both", 1100, 1200);
  em::Execution regraded_now = Exec("g2", "acme-graded", 2100, 2200);
  em::Execution regraded_before = Exec("g1", "acme-graded", 1100, 1200);
  em::Evaluation new_rev = Eval("vg2", "g2", true);
  // Both graded runs are accepted, but Eval gives r1 to the earlier verdict. This difference alone
  // makes the acceptance change not comparable.
  new_rev.EvaluatorRevision = "r2";
  Query q;
  q.PreviousPeriod = true;
  // The range is 1000 long, so the preceding one runs from 2000 - 1000 = 1000 to 2000.
  q.Since = 2000;
  q.Until = 3000;
  Report r = Analyze(Snap({only_now, only_before, both_now, both_before, regraded_now, regraded_before},
                          {Eval("vc2", "c2", true), Eval("vc1", "c1", false), new_rev,
                           Eval("vg1", "g1", true)}),
                     q);
  ASSERT_TRUE(r.Trends);
  EXPECT_EQ(r.Trends->PreviousSince, 1000);
  EXPECT_EQ(r.Trends->PreviousUntil, 2000);
  std::map<std::string, PeriodChange> by_id;
  for (const PeriodChange& c : r.Trends->Rows) by_id[c.Identity.ID] = c;
  ASSERT_EQ(by_id.size(), 4u);
  EXPECT_EQ(by_id["acme-new"].Status, "new-in-period");
  EXPECT_EQ(by_id["acme-new"].PreviousTasks, 0);
  // With no earlier tasks there is no rate to subtract from, so the delta is absent rather than
  // zero.
  EXPECT_FALSE(by_id["acme-new"].AcceptanceDelta);
  EXPECT_EQ(by_id["acme-old"].Status, "no-current-observations");
  // A skill without current runs still gets a row, and its model comes from the earlier period.
  EXPECT_EQ(by_id["acme-old"].Model, "m-old");
  EXPECT_EQ(by_id["acme-old"].PreviousTasks, 1);
  EXPECT_EQ(by_id["acme-graded"].Status, "evaluation-not-comparable");
  EXPECT_FALSE(by_id["acme-graded"].AcceptanceDelta);
  const PeriodChange& both = by_id["acme-both"];
  EXPECT_EQ(both.Status, "comparable");
  // Acceptance goes from 0 of 1 to 1 of 1, a change of 1.0. The durations are 2400 - 2100 = 300
  // and 1200 - 1100 = 100, a change of 200.
  EXPECT_EQ(both.AcceptanceDelta, 1.0);
  EXPECT_EQ(both.DurationP50Delta, 200.0);
  EXPECT_FALSE(both.CostPerAcceptedDelta);  // no cost kind in either period
  // Rows are in key order.
  for (size_t i = 1; i < r.Trends->Rows.size(); ++i)
    EXPECT_LT(r.Trends->Rows[i - 1].Key, r.Trends->Rows[i].Key);
  // The current report itself covers only 2000..3000.
  for (const Row& row : r.Rows) EXPECT_NE(row.Identity.ID, "acme-old");
}

TEST(EffectivenessPeriods, TruncatedPeriodHasNoRows) {
  Report cur = Analyze(Snap({Exec("a")}), {});
  Report prev = cur;
  // One truncated side is enough to drop the rows, even though the current report is complete.
  prev.Truncated = true;
  Query q;
  q.Since = 2000;
  q.Until = 3000;
  PeriodComparison p = ComparePeriods(cur, prev, q);
  EXPECT_TRUE(p.Rows.empty());
  ASSERT_EQ(p.Warnings.size(), 3u);
  EXPECT_EQ(p.Warnings[2], "A period is truncated; change estimates are unavailable. Narrow the filters.");
}

// A non-benchmark row with 4 tasks, 6 attempts, 3 evaluated, 2 accepted and
// 1 unlabeled.
std::pair<std::vector<em::Execution>, std::vector<em::Evaluation>> ReworkedRow() {
  std::vector<em::Execution> ex;
  for (int t = 0; t < 4; ++t) {
    em::Execution e = Exec("t" + std::to_string(t) + "a", "acme-a", 1000 + t, 2000 + t);
    // Replaces the task id Exec derives from the execution id, so that a retry counts toward the
    // same task.
    e.TaskID = "task" + std::to_string(t);
    ex.push_back(e);
    if (t < 2) {
      em::Execution retry = e;
      retry.ID = "t" + std::to_string(t) + "b";
      // The copy still carries the first run's attempt id. Without a new one the row would not
      // reach 6 attempts.
      retry.AttemptID = retry.ID;
      // The retry of t0a (1000..2000) runs 6000..7000, so the later attempt decides the task's
      // outcome.
      retry.StartedAt += 5000;
      retry.EndedAt = *retry.EndedAt + 5000;
      ex.push_back(retry);
    }
  }
  // Outcomes: t0b, t1b, t2a, t3a.
  return {ex, {Eval("v0", "t0b", true), Eval("v1", "t1b", false), Eval("v2", "t2a", true)}};
}

TEST(EffectivenessPeriods, ImprovementSuggestions) {
  auto [ex, ev] = ReworkedRow();
  Report r = Analyze(Snap(ex, ev), {});
  ASSERT_EQ(r.Rows.size(), 1u);
  const Row& row = r.Rows[0];
  ASSERT_EQ(row.Tasks, 4);
  ASSERT_EQ(row.Attempts, 6);
  ASSERT_EQ(row.Evaluated, 3);
  ASSERT_EQ(row.Accepted, 2);
  ASSERT_EQ(row.Unlabeled, 1);
  ASSERT_EQ(r.Improvements.size(), 3u);
  EXPECT_EQ(r.Improvements[0].ReasonCode, "acceptance");
  EXPECT_EQ(r.Improvements[1].ReasonCode, "rework");
  EXPECT_EQ(r.Improvements[2].ReasonCode, "missing-outcome");
  EXPECT_EQ(r.Improvements[0].EvidenceRevision, r.Improvements[2].EvidenceRevision);
  // The id is built from the row key and the reason alone, so new evidence cannot change it.
  EXPECT_EQ(r.Improvements[0].ID, Digest(row.Key + ":acceptance:acceptance"));
  EXPECT_EQ(r.Improvements[0].EvidenceIDs.size(), 6u);

  Report again = Analyze(Snap(ex, ev), {});
  EXPECT_EQ(again.Improvements[1].ID, r.Improvements[1].ID);
  EXPECT_EQ(again.Improvements[1].EvidenceRevision, r.Improvements[1].EvidenceRevision);

  // A new verdict on the unlabeled task changes the evidence, not the id.
  ev.push_back(Eval("v3", "t3a", true));
  Report graded = Analyze(Snap(ex, ev), {});
  // The fourth verdict leaves no task unlabeled, so missing-outcome goes. Acceptance is now 3 of
  // 4, and the two retries still call for rework.
  ASSERT_EQ(graded.Improvements.size(), 2u);
  EXPECT_EQ(graded.Improvements[0].ID, r.Improvements[0].ID);
  EXPECT_NE(graded.Improvements[0].EvidenceRevision, r.Improvements[0].EvidenceRevision);

  // A benchmark row never asks about rework.
  for (em::Execution& e : ex) {
    e.Source = "benchmark";
    e.ExperimentID = "exp";
    e.Variant = "base";
  }
  for (const Improvement& i : Improvements(Analyze(Snap(ex, ev), {})))
    EXPECT_NE(i.ReasonCode, "rework");
  EXPECT_TRUE(Improvements(Analyze(Snap({}), {})).empty());
}

}  // namespace
}  // namespace zv::effectiveness
