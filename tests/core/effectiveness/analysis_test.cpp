/*
 * Checks how a snapshot of executions and evaluations becomes a report. The fixture helpers build
 * the executions and evaluations, Snap bundles them, and Analyze groups them into rows by skill or
 * agent, counting tasks, attempts, verdicts, cost and time. The steps with rules of their own,
 * such as choosing evaluations, folding verdicts, percentiles, Wilson intervals and filtering, are
 * also called directly. Across the tests one rule recurs: a value that cannot be known is left
 * absent and not set to zero, and the JSON tests at the end show it written as null.
 */
#include "core/effectiveness/analysis.h"

#include <gtest/gtest.h>

#include "core/effectiveness/internal.h"
#include "core/effectiveness/records_fixture.h"

namespace zv::effectiveness {
namespace {

using namespace effectiveness::testing;

// Returns the first row with this identity. Rows can share an identity and differ in model, so use
// it where the id is unique. The pointer refers into the report and is valid only as long as the
// report lives.
const Row* RowOf(const Report& r, const std::string& id) {
  for (const Row& row : r.Rows)
    if (row.Identity.ID == id) return &row;
  return nullptr;
}

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(EffectivenessAnalysis, EmptySnapshot) {
  Report r = Analyze(Snap({}), {});
  EXPECT_EQ(r.Rubric, "acceptance");
  EXPECT_EQ(r.SchemaVersion, 1);
  EXPECT_TRUE(r.Rows.empty());
  // Coverage has an entry per runtime even when nothing ran, so a reader can tell a runtime
  // without data from one that is not known.
  ASSERT_EQ(r.Coverage.size(), 5u);
  EXPECT_EQ(r.Coverage[0].Runtime, "claude-code");
  EXPECT_EQ(r.Coverage[4].Runtime, "workflows");
  ASSERT_EQ(r.Warnings.size(), 1u);
  EXPECT_EQ(r.Warnings[0],
            "Observational association is not causal uplift. Rows may share executions; do not "
            "sum row costs.");
  std::string text = json::Compact(ToJSON(r));
  // An empty row list must be written as [] and not as null.
  EXPECT_EQ(text.rfind("{\"rubric\":\"acceptance\",\"schemaVersion\":1,\"rows\":[],", 0), 0u) << text;
}

// Task t: attempt a1 (rejected, with a child), then attempt a2, accepted.
// The later attempt represents the task; the first attempt's root is what
// the first-attempt counts read; within a1 the root, not its child, would
// represent the task.
TEST(EffectivenessAnalysis, RetriedTaskIsRepresentedByTheLaterAttempt) {
  em::Execution first = Exec("e1", "acme-a", 1000, 2000);
  first.TaskID = "t";
  first.AttemptID = "a1";
  em::Execution child = Exec("e0", "acme-a", 1100, 1900);
  child.TaskID = "t";
  child.AttemptID = "a1";
  child.ParentID = "e1";
  em::Execution second = Exec("e2", "acme-a", 3000, 4500);
  second.TaskID = "t";
  second.AttemptID = "a2";
  // The verdicts disagree on purpose: root e1 is rejected, its child e0 accepted, and the retry e2
  // accepted. Counting the child as a first attempt would raise FirstAttemptAccepted to 1.
  Report r = Analyze(Snap({first, child, second},
                          {Eval("v1", "e1", false), Eval("v0", "e0", true), Eval("v2", "e2", true)}),
                     {});
  ASSERT_EQ(r.Rows.size(), 1u);
  const Row& row = r.Rows[0];
  EXPECT_EQ(row.Tasks, 1);
  EXPECT_EQ(row.Attempts, 2);
  EXPECT_EQ(row.Executions, 3);
  EXPECT_EQ(row.Evaluated, 1);
  EXPECT_EQ(row.Accepted, 1);
  EXPECT_EQ(row.FirstAttemptEvaluated, 1);
  EXPECT_EQ(row.FirstAttemptAccepted, 0);
  ASSERT_TRUE(row.DurationP50);
  // The span runs from the earliest start to the latest end, so the idle time between the
  // attempts, 2000 to 3000, is included.
  EXPECT_DOUBLE_EQ(*row.DurationP50, 3500);  // 1000 to 4500 over the task's observations

  // Without the retry, the child (matching on its own) never displaces its root.
  Report one = Analyze(Snap({first, child}, {Eval("v1", "e1", false), Eval("v0", "e0", true)}), {});
  ASSERT_EQ(one.Rows.size(), 1u);
  EXPECT_EQ(one.Rows[0].Accepted, 0);
  EXPECT_EQ(one.Rows[0].Evaluated, 1);
}

TEST(EffectivenessAnalysis, Wilson) {
  // With z near 1.96, 8 of 10 gives a centre of about 0.717 and a half-width of about 0.227, hence
  // 0.490 to 0.943. The centre is pulled from 0.8 towards one half because the sample is small.
  auto w = Wilson(8, 10);
  ASSERT_TRUE(w);
  EXPECT_NEAR(w->Low, 0.49016, 1e-5);
  EXPECT_NEAR(w->High, 0.94332, 1e-5);
  // Compared exactly and not within a tolerance: at all or none accepted, the bound must be 1 or 0
  // without rounding noise.
  EXPECT_EQ(Wilson(5, 5)->High, 1.0);
  EXPECT_EQ(Wilson(0, 4)->Low, 0.0);
  // No trials means no interval, not one from 0 to 1.
  EXPECT_FALSE(Wilson(0, 0));
}

TEST(EffectivenessAnalysis, Percentile) {
  // The value is interpolated at rank p * (n - 1) of the sorted input. For p = 0.95 and four
  // values the rank is 2.85, so the result is 30 + 0.85 * 10 = 38.5. The first case is unsorted on
  // purpose, and an empty input has no percentile.
  struct Case {
    std::vector<double> v;
    double p;
    std::optional<double> want;
  } cases[] = {
      {{40, 10, 30, 20}, 0.5, 25}, {{10, 20, 30, 40}, 0.95, 38.5}, {{7}, 0.95, 7},
      {{7}, 0, 7},                 {{}, 0.5, std::nullopt},         {{1, 3}, 1, 3},
  };
  for (Case& c : cases) {
    auto got = Percentile(c.v, c.p);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want);
    }
  }
}

TEST(EffectivenessAnalysis, SelectedEvaluationsAndVerdicts) {
  // The later evaluation has the smaller id, so choosing by id instead of time would pick the
  // wrong one.
  em::Evaluation old = Eval("v1", "x", false, std::nullopt, 100);
  em::Evaluation newer = Eval("v0", "x", true, std::nullopt, 200);
  // Equal times leave the id to decide, and the larger one wins. This keeps the choice independent
  // of input order.
  em::Evaluation tie_low = Eval("w1", "y", false, std::nullopt, 100);
  em::Evaluation tie_high = Eval("w2", "y", true, std::nullopt, 100);
  em::Evaluation style = Eval("s1", "x", false);
  style.Rubric = "style";
  // An empty rubric stands for "acceptance", so the style evaluation is ignored here although it
  // concerns the same execution.
  SelectedEvaluations sel = SelectEvaluations("", {old, newer, tie_low, tie_high, style});
  ASSERT_EQ(sel["x"].size(), 1u);
  EXPECT_EQ(sel["x"][0].ID, "v0");
  ASSERT_EQ(sel["y"].size(), 1u);
  EXPECT_EQ(sel["y"][0].ID, "w2");
  SelectedEvaluations styled = SelectEvaluations("style", {old, newer, style});
  ASSERT_EQ(styled["x"].size(), 1u);
  EXPECT_EQ(styled["x"][0].ID, "s1");

  em::Evaluation human = Eval("h", "x", false);
  human.Kind = "human";
  em::Evaluation silent = Eval("q", "x", std::nullopt, 0.5);
  silent.Kind = "model";
  EXPECT_EQ(FoldVerdict({Eval("a", "x", true), human}).Accepted, false);
  // The second evaluation has no verdict and leaves the acceptance alone, but its quality still
  // counts: (0.9 + 0.5) / 2 = 0.7. Its evaluator also appears in the signature.
  Verdict v = FoldVerdict({Eval("a", "x", true, 0.9), silent});
  EXPECT_EQ(v.Accepted, true);
  EXPECT_DOUBLE_EQ(*v.Quality, 0.7);
  EXPECT_EQ(v.Signature, "code:tests:r1:acceptance|model:tests:r1:acceptance");
  em::Evaluation graded = Eval("g", "x", true);
  // A grader without a model name adds nothing to the signature. Once the model is set it becomes
  // part of it, so verdicts from different judges do not share a signature.
  graded.Grader = em::GraderMeasurement{"completed", 1, 2, 1, "", "", {}, {}};
  EXPECT_EQ(FoldVerdict({graded}).Signature, "code:tests:r1:acceptance");
  graded.Grader->Model = "judge";
  EXPECT_EQ(FoldVerdict({graded}).Signature, "code:tests:r1:acceptance:grader=[\"judge\",\"\"]");
  EXPECT_FALSE(FoldVerdict({}).Accepted);
  EXPECT_EQ(FoldVerdict({}).Signature, "");
}

TEST(EffectivenessAnalysis, CostKindsAndCostPerAccepted) {
  em::Execution a = Exec("a"), b = Exec("b");
  a.Cost = Billed(300);
  b.Cost = Billed(500);
  // Both costs are of the same kind, so they add up to 300 + 500 = 800.
  Report one_kind = Analyze(Snap({a, b}, {Eval("v", "a", false)}), {});
  ASSERT_EQ(one_kind.Rows.size(), 1u);
  EXPECT_EQ(one_kind.Rows[0].CostMicros, 800);
  EXPECT_EQ(one_kind.Rows[0].CostKind, "billed:");
  EXPECT_FALSE(one_kind.Rows[0].CostPerAccepted);  // nothing accepted

  // One billed and one estimated amount cannot be added. The total is then absent instead of 800,
  // and so is the cost per accepted task, even though a task was accepted. Coverage still counts
  // both executions as having a cost.
  b.Cost = em::Cost{500, "USD", "estimate", "p1"};
  Report mixed = Analyze(Snap({a, b}, {Eval("v", "a", true)}), {});
  const Row& row = mixed.Rows[0];
  EXPECT_FALSE(row.CostMicros);
  EXPECT_EQ(row.CostKind, "");
  EXPECT_FALSE(row.CostPerAccepted);
  EXPECT_EQ(row.CostCoverage, 2);
  EXPECT_TRUE(Has(row.Warnings,
                  "Complete comparable cost is unavailable; no cost or balanced ranking is inferred."));
}

TEST(EffectivenessAnalysis, GroupingBySkillAndAgent) {
  // "zv:shared" and "zv-shared" are two spellings of one skill and must land in one row, under the
  // dashed form.
  em::Execution two = Exec("x1", "zv:shared");
  two.Skills->push_back({"acme-b", "", "", ""});
  two.Cost = Billed(100);
  two.Agent = {"agent-1", "", "", ""};
  em::Execution dashed = Exec("x2", "zv-shared");
  dashed.Cost = Billed(100);
  dashed.Agent = {"agent-1", "", "", ""};
  Report skills = Analyze(Snap({two, dashed}), {});
  ASSERT_EQ(skills.Rows.size(), 2u);
  const Row* shared = RowOf(skills, "zv-shared");
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->Tasks, 2);
  EXPECT_EQ(shared->CostMicros, 200);
  // The two rows add up to 300 while only 200 was spent, which is why the report warns against
  // summing row costs.
  EXPECT_EQ(RowOf(skills, "acme-b")->CostMicros, 100);  // the shared execution counts in both

  Query by_agent;
  by_agent.Entity = "agents";
  Report agents = Analyze(Snap({two, dashed}), by_agent);
  ASSERT_EQ(agents.Rows.size(), 1u);
  EXPECT_EQ(agents.Rows[0].Entity, "agents");
  EXPECT_EQ(agents.Rows[0].Tasks, 2);

  Query skill;
  skill.Skill = "zv:shared";
  // The matching execution x1 also used acme-b, but the filter limits the rows as well as the
  // executions, so no row opens for acme-b.
  EXPECT_EQ(Analyze(Snap({two, dashed}), skill).Rows.size(), 1u);
}

TEST(EffectivenessAnalysis, RunningTaskHasNoDuration) {
  em::Execution root = Exec("r", "acme-a", 1000, 3000);
  em::Execution running = Exec("c", "acme-a", 1500, std::nullopt);
  running.ParentID = "r";
  // Sharing the root's task and attempt ids puts both executions in one task.
  running.TaskID = root.TaskID;
  running.AttemptID = root.AttemptID;
  Report r = Analyze(Snap({root, running}), {});
  ASSERT_EQ(r.Rows.size(), 1u);
  EXPECT_EQ(r.Rows[0].Incomplete, 1);
  EXPECT_EQ(r.Rows[0].DurationCoverage, 1);
  // The root alone took 2000 ms, but while a child is running the end of the task is unknown, so
  // that figure is not offered as its duration.
  EXPECT_FALSE(r.Rows[0].DurationP50);
}

TEST(EffectivenessAnalysis, EvidenceListKeepsTheSmallest200) {
  std::vector<em::Execution> ex;
  for (int i = 0; i < 201; ++i) {
    char id[8];
    // The reverse order matters: keeping the first 200 seen would hold e200 down to e001 and lose
    // e000, whereas the smallest 200 are e000 to e199.
    snprintf(id, sizeof id, "e%03d", 200 - i);  // stored in reverse
    ex.push_back(Exec(id));
  }
  Report r = Analyze(Snap(ex), {});
  ASSERT_EQ(r.Rows.size(), 1u);
  const Row& row = r.Rows[0];
  ASSERT_EQ(row.EvidenceIDs.size(), 200u);
  EXPECT_EQ(row.EvidenceIDs.front(), "e000");
  EXPECT_EQ(row.EvidenceIDs.back(), "e199");
  // The limit applies to the list of ids only; the count still covers all 201 executions.
  EXPECT_EQ(row.Executions, 201);
  EXPECT_TRUE(Has(row.Warnings, "Evidence list limited to 200 executions."));
}

// One task of a fully specified row: every condition of the balanced
// score holds. Cost 500 of budget 1000, quality 0.8, 1000 ms of 3000.
em::Execution Scorable(const std::string& id, const std::string& skill = "acme-a") {
  em::Execution e = Exec(id, skill, 1000, 2000);
  // A plain Exec leaves the revision unknown, which earns the row a warning, so it is set here.
  // The quality must come from the evaluation the caller adds.
  e.Skills->at(0).Revision = Rev('a');
  e.Cost = Billed(500);
  e.CostBudgetMicros = 1000;
  e.TimeBudgetMS = 3000;
  return e;
}

TEST(EffectivenessAnalysis, BalancedScore) {
  Report r = Analyze(Snap({Scorable("x")}, {Eval("v", "x", true, 0.8)}), {});
  ASSERT_EQ(r.Rows.size(), 1u);
  ASSERT_TRUE(r.Rows[0].BalancedScore);
  // The score is the mean of three parts, times 100. Cost gives 1 / 1.5 = 0.667, quality 0.8, and
  // time 1 / 1.333 = 0.75, so the result is about 73.9. Using exactly half of a budget is
  // therefore worth two thirds, not one half.
  double want = 100 * (1 / (500.0 / 1000 + 1) + 0.8 + 1 / (1000.0 / 3000 + 1)) / 3;
  EXPECT_NEAR(*r.Rows[0].BalancedScore, want, 1e-9);

  em::Execution no_budget = Scorable("x");
  no_budget.TimeBudgetMS.reset();
  // A missing part removes the whole score; it is not averaged over the parts that remain. The
  // next line shows the same for a missing quality.
  EXPECT_FALSE(Analyze(Snap({no_budget}, {Eval("v", "x", true, 0.8)}), {}).Rows[0].BalancedScore);
  EXPECT_FALSE(Analyze(Snap({Scorable("x")}, {Eval("v", "x", true)}), {}).Rows[0].BalancedScore);
}

// Both limits stop the walk where they are reached: the rows so far stay,
// with partial counts, and no score or trade-off mark survives.
TEST(EffectivenessAnalysis, LimitsTruncateAndClearScores) {
  std::vector<em::Execution> ex = {Scorable("x1", "acme-a"), Scorable("x2", "acme-b"),
                                   Scorable("x3", "acme-c")};
  std::vector<em::Evaluation> ev = {Eval("v1", "x1", true, 0.8), Eval("v2", "x2", true, 0.8),
                                    Eval("v3", "x3", true, 0.8)};
  // The unlimited run comes first, to show that these rows do earn scores and that the limits
  // below are what removes them.
  Report full = AnalyzeWithLimits(Snap(ex, ev), {}, {});
  ASSERT_EQ(full.Rows.size(), 3u);
  EXPECT_TRUE(full.Rows[0].BalancedScore);
  EXPECT_FALSE(full.Truncated);

  const std::string limit =
      "Analysis limit reached; narrow filters. Counts are partial and scores unavailable.";
  // The first number caps the groups and the second the work done. Here the third skill finds no
  // free group, so it gets no row at all.
  Report groups = AnalyzeWithLimits(Snap(ex, ev), {}, {2, 250000});
  EXPECT_TRUE(groups.Truncated);
  ASSERT_EQ(groups.Rows.size(), 2u);
  EXPECT_FALSE(groups.Rows[0].BalancedScore);
  EXPECT_TRUE(Has(groups.Warnings, limit));

  Report budget = AnalyzeWithLimits(Snap(ex, ev), {}, {5000, 2});
  EXPECT_TRUE(budget.Truncated);
  ASSERT_EQ(budget.Rows.size(), 3u);  // the third group opened, then took nothing
  EXPECT_EQ(RowOf(budget, "acme-c")->Executions, 0);
  EXPECT_EQ(RowOf(budget, "acme-c")->Tasks, 0);
  for (const Row& row : budget.Rows) EXPECT_FALSE(row.BalancedScore);
  EXPECT_TRUE(Has(budget.Warnings, limit));

  // The real group limit, reached by distinct skills.
  std::vector<em::Execution> many;
  // The bound is inclusive, which gives 5001 skills, one more than the limit of 5000.
  for (int i = 0; i <= 5000; ++i) many.push_back(Exec("x" + std::to_string(i), "s" + std::to_string(i)));
  Report big = Analyze(Snap(many), {});
  EXPECT_TRUE(big.Truncated);
  EXPECT_EQ(big.Rows.size(), 5000u);

  // A truncated snapshot says so instead.
  em::Snapshot cut = Snap(ex, ev);
  cut.Truncated = true;
  Report snap = Analyze(cut, {});
  EXPECT_TRUE(Has(snap.Warnings, "Snapshot limit reached; comparisons and scores are unavailable."));
  // The three executions fit well within the analysis limits, so only the snapshot's own warning
  // may appear.
  EXPECT_FALSE(Has(snap.Warnings, limit));
  EXPECT_FALSE(snap.Rows[0].BalancedScore);
}

// Rows of one skill and task type that differ in model: the better-quality
// and the cheaper one are both nondominated; one worse on all three is not.
TEST(EffectivenessAnalysis, TradeoffMarks) {
  auto row = [](const std::string& id, const std::string& model, int64_t cost, int64_t took) {
    em::Execution e = Scorable(id);
    e.Model = model;
    e.Cost = Billed(cost);
    e.EndedAt = e.StartedAt + took;
    return e;
  };
  // Cheapest, fastest and level with the best quality, this row would dominate all the others if
  // it took part. Since its task was rejected it gets no mark and does not push m1 or m2 out.
  em::Execution rejected = row("x4", "m4", 100, 10);
  Report r = Analyze(Snap({row("x1", "m1", 500, 1000), row("x2", "m2", 300, 1000),
                           row("x3", "m3", 600, 2000), rejected},
                          {Eval("v1", "x1", true, 0.9), Eval("v2", "x2", true, 0.7),
                           Eval("v3", "x3", true, 0.6), Eval("v4", "x4", false, 0.9)}),
                     {});
  std::map<std::string, std::optional<bool>> marks;
  for (const Row& x : r.Rows) marks[x.Model] = x.Nondominated;
  // m1 has the better quality, 0.9 against 0.7, and m2 the lower cost, 300 against 500, at equal
  // time, so neither dominates the other. m3 is worse than both on quality, cost and time.
  EXPECT_EQ(marks["m1"], true);
  EXPECT_EQ(marks["m2"], true);
  EXPECT_EQ(marks["m3"], false);
  EXPECT_EQ(marks["m4"], std::nullopt);
}

TEST(EffectivenessAnalysis, ReportFilter) {
  em::Execution e = Exec("x", "zv:tool", 2000, 3000);
  e.Skills->at(0).Revision = Rev('b');
  e.Agent = {"agent-1", Rev('c'), "", ""};
  // Applies one change to a default query, so each case states just the fields it depends on.
  auto q = [](auto change) {
    Query x;
    change(x);
    return x;
  };
  struct Case {
    const char* name;
    Query query;
    bool want;
  } cases[] = {
      {"none", Query{}, true},
      {"skill revision", q([](Query& x) { x.Revision = Rev('b'); }), true},
      {"agent revision for skills", q([](Query& x) { x.Revision = Rev('c'); }), false},
      {"agent revision for agents", q([](Query& x) { x.Entity = "agents"; x.Revision = Rev('c'); }), true},
      {"agent", q([](Query& x) { x.Agent = "agent-2"; }), false},
      {"runtime is case-sensitive", q([](Query& x) { x.Runtime = "Codex"; }), false},
      {"since inclusive", q([](Query& x) { x.Since = 2000; }), true},
      {"until exclusive", q([](Query& x) { x.Until = 2000; }), false},
      {"skill folded", q([](Query& x) { x.Skill = "zv-tool"; }), true},
      {"other skill", q([](Query& x) { x.Skill = "tool"; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Matches(e, c.query), c.want);
  }
}

}  // namespace
}  // namespace zv::effectiveness

namespace zv::effectiveness {
namespace {

using namespace effectiveness::testing;

TEST(EffectivenessJSON, MembersInOrderWithOmissionsAndNulls) {
  Query q;
  // The entity is written even when empty; the other members are left out while unset.
  EXPECT_EQ(json::Compact(ToJSON(q)), "{\"entity\":\"\"}");
  q.PreviousPeriod = true;
  q.Entity = "skills";
  q.Model = "m<1>";
  q.Since = 5;
  EXPECT_EQ(json::Compact(ToJSON(q)),
            "{\"previousPeriod\":true,\"entity\":\"skills\",\"model\":\"m\\u003c1\\u003e\",\"since\":5}");

  Report r = Analyze(Snap({Exec("x")}), {});
  ASSERT_EQ(r.Rows.size(), 1u);
  std::string row = json::Compact(ToJSON(r.Rows[0]));
  // The execution has no evaluation, wait time or cost. Counts are then 0, but measurements are
  // null, so a reader cannot mistake an unknown value for a measured zero.
  EXPECT_EQ(row.rfind("{\"firstAttemptEvaluated\":0,\"firstAttemptAccepted\":0,\"reportedWaitP50\":null,"
                      "\"waitCoverage\":0,\"nondominated\":null,\"source\":\"native\",",
                      0),
            0u)
      << row;
  EXPECT_NE(row.find("\"acceptanceRate\":null,\"acceptanceInterval\":null,\"quality\":null,"), std::string::npos) << row;
  EXPECT_NE(row.find("\"identity\":{\"id\":\"acme-a\"},\"runtime\":\"codex\""), std::string::npos) << row;
  // The warnings are compared as one run of text, so their order is fixed as well as their
  // wording.
  EXPECT_TRUE(row.ends_with("\"evidenceIds\":[\"x\"],\"warnings\":[\"Acceptance is unknown for some tasks; "
                            "response coverage can bias the rate.\",\"Artifact revision at execution time is "
                            "unknown.\",\"Complete comparable cost is unavailable; no cost or balanced ranking "
                            "is inferred.\"]}"))
      << row;

  Comparison c;
  c.Baseline = "a";
  c.Candidate = "b";
  c.Conclusion = "insufficient-evidence";
  // Unlike the query, a comparison keeps its unset members: the deltas appear as null and the
  // empty warning list as [].
  EXPECT_EQ(json::Compact(ToJSON(c)),
            "{\"baseline\":\"a\",\"candidate\":\"b\",\"pairedTasks\":0,\"unpairedTasks\":0,"
            "\"acceptanceDelta\":null,\"deltaInterval\":null,\"costDeltaMicros\":null,"
            "\"durationDeltaMs\":null,\"conclusion\":\"insufficient-evidence\",\"warnings\":[]}");
}

}  // namespace
}  // namespace zv::effectiveness
