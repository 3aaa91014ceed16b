/*
 * Checks the validation rules and the JSON form of effectiveness records. Valid builds an
 * execution that passes, and the rule table changes it one case at a time and compares the exact
 * error text. Evaluations and batches are checked step by step on one object that carries its
 * state forward. The last test fixes the encoded bytes and shows that decoding loses nothing.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "state/effectivenessmodel/records.h"

namespace zv::effectivenessmodel {
namespace {

// The two times are 100 ms apart, and the wait cases are measured against that. A field added here
// also shows up in the encoded text expected by the last test.
Execution Valid() {
  Execution e;
  e.ID = "e1";
  e.TaskID = "t";
  e.AttemptID = "a";
  e.TaskType = "fix";
  e.Cohort = "c";
  e.Exposure = "invoked";
  e.Runtime = "codex";
  e.Source = "managed";
  e.ParserVersion = "1";
  e.Provenance = "direct";
  e.State = "completed";
  e.StartedAt = 100;
  e.EndedAt = 200;
  return e;
}

// The message tells which rule answered, so a case that trips a different rule fails even though
// the record is still refused.
TEST(EffectivenessRecords, ExecutionRules) {
  struct Case {
    const char* name;
    std::function<void(Execution&)> change;
    const char* message;  // "" for valid
  };
  // Several cases sit on either side of a limit: a wait of 100 equals the elapsed time and passes,
  // while 101 does not, and the budget ceiling itself is allowed but one more is not. An end time
  // is refused for a running execution yet accepted for a timed-out one. "zv:x" and "zv-x" fold to
  // the same name and count as duplicates.
  const Case cases[] = {
      {"valid", [](Execution&) {}, ""},
      {"empty agent id", [](Execution& e) { e.Agent.ID = ""; }, ""},
      {"no task", [](Execution& e) { e.TaskID = ""; },
       "effectiveness: execution requires opaque identity, task type, cohort, runtime and parser "
       "version"},
      {"bad model", [](Execution& e) { e.Model = "a b"; }, "effectiveness: invalid execution metadata"},
      {"own parent", [](Execution& e) { e.ParentID = e.ID; },
       "effectiveness: invalid execution relationship or revision"},
      {"upper-case revision", [](Execution& e) { e.HarnessRevision = std::string(64, 'A'); },
       "effectiveness: invalid execution relationship or revision"},
      {"unknown state", [](Execution& e) { e.State = "done"; },
       "effectiveness: unknown execution classification"},
      {"running with an end", [](Execution& e) { e.State = "running"; },
       "effectiveness: invalid timing or budget"},
      {"timeout with an end", [](Execution& e) { e.State = "timeout"; }, ""},
      {"wait equal to elapsed", [](Execution& e) { e.WaitMS = 100; }, ""},
      {"wait over elapsed", [](Execution& e) { e.WaitMS = 101; },
       "effectiveness: wait exceeds elapsed time"},
      {"budget at the ceiling", [](Execution& e) { e.CostBudgetMicros = 1'000'000'000'000; }, ""},
      {"budget over", [](Execution& e) { e.CostBudgetMicros = 1'000'000'000'001; },
       "effectiveness: budget exceeds supported range"},
      {"negative budget", [](Execution& e) { e.CostBudgetMicros = -1; },
       "effectiveness: invalid timing or budget"},
      {"empty skill", [](Execution& e) { e.Skills = std::vector<Identity>{{}}; },
       "effectiveness: empty or duplicate skill identity"},
      {"skills the same after folding",
       [](Execution& e) { e.Skills = std::vector<Identity>{{"zv:x", "", "", ""}, {"zv-x", "", "", ""}}; },
       "effectiveness: empty or duplicate skill identity"},
      {"65 skills",
       [](Execution& e) {
         // The optional has to hold a vector before anything can be pushed. The names s0 to s64
         // differ, so the count is refused and not a duplicate.
         e.Skills.emplace();
         for (int i = 0; i < 65; ++i) e.Skills->push_back({"s" + std::to_string(i), "", "", ""});
       },
       "effectiveness: too many skill identities"},
      {"negative usage", [](Execution& e) { e.Usage = Usage{-1, 0, 0, 0, 0}; },
       "effectiveness: invalid usage"},
      {"billed without price version", [](Execution& e) { e.Cost = Cost{1, "USD", "billed", ""}; }, ""},
      {"estimate without price version",
       [](Execution& e) { e.Cost = Cost{1, "USD", "estimate", ""}; },
       "effectiveness: invalid cost or unversioned estimate"},
      {"lower-case currency", [](Execution& e) { e.Cost = Cost{1, "usd", "billed", ""}; },
       "effectiveness: invalid cost or unversioned estimate"},
  };
  for (const Case& c : cases) {
    // A fresh record for each case keeps one change from leaking into the next.
    Execution e = Valid();
    c.change(e);
    // A record without errors yields an empty message, which is why "" stands for valid.
    EXPECT_EQ(e.Validate().Message(), c.message) << c.name;
  }
}

// The evaluation is built up in order and each check depends on the lines before it. With its
// identity filled in, it still lacks a verdict.
TEST(EffectivenessRecords, EvaluationRulesAndBatchSize) {
  Evaluation v;
  v.ID = "v";
  v.ExecutionID = "e";
  v.Kind = "code";
  v.Evaluator = "t";
  v.EvaluatorRevision = "1";
  v.Rubric = "acceptance";
  v.EvidenceKind = "tests";
  v.EvidenceID = "r";
  v.CreatedAt = 10;
  EXPECT_EQ(v.Validate().Message(), "effectiveness: evaluation has no verdict");
  v.Quality = 1;
  EXPECT_FALSE(v.Validate());
  v.Quality = 1.0001;
  EXPECT_EQ(v.Validate().Message(), "effectiveness: quality must be between zero and one");
  // NaN compares false with both bounds, so a test for "below zero or above one" would let it
  // through.
  v.Quality = NAN;
  EXPECT_EQ(v.Validate().Message(), "effectiveness: quality must be between zero and one");
  v.Quality.reset();
  // A failed grader is accepted without a quality or a verdict, so the measurement itself is
  // enough.
  v.Grader = GraderMeasurement{"failed", 1, 5, 4, "", "", std::nullopt, std::nullopt};
  EXPECT_FALSE(v.Validate());
  v.Grader->State = "timeout";
  // Even a negative verdict is refused when the grader timed out.
  v.Accepted = false;
  EXPECT_EQ(v.Validate().Message(), "effectiveness: unfinished grader cannot supply a verdict");

  Batch b;
  // The limit is inclusive, and identical copies are accepted, so the batch does not demand
  // distinct ids.
  b.Executions.assign(10000, Valid());
  EXPECT_FALSE(b.Validate());
  // Executions and evaluations count together: 10000 + 1 is over the limit. This evaluation is
  // itself invalid, yet the size error is the one reported.
  b.Evaluations.push_back(v);
  EXPECT_EQ(b.Validate().Message(), "effectiveness: batch exceeds 10000 records");
}

// Pins the field order and how absent values look: unset optionals become null, while an
// instrumentation that is set but empty becomes an empty object.
TEST(EffectivenessRecords, BodiesAreStableAndRoundTrip) {
  Execution e = Valid();
  e.Usage = Usage{1, 2, 3, 4, 5};
  e.Instrumentation = Instrumentation{};
  EXPECT_EQ(Encode(e),
            "{\"id\":\"e1\",\"taskId\":\"t\",\"attemptId\":\"a\",\"taskType\":\"fix\",\"cohort\":"
            "\"c\",\"agent\":{\"id\":\"\"},\"skills\":null,\"exposure\":\"invoked\",\"runtime\":"
            "\"codex\",\"source\":\"managed\",\"parserVersion\":\"1\",\"provenance\":\"direct\","
            "\"state\":\"completed\",\"startedAt\":100,\"endedAt\":200,\"waitMs\":null,\"usage\":{"
            "\"input\":1,\"output\":2,\"cacheRead\":3,\"cacheWrite\":4,\"reasoning\":5},\"cost\":"
            "null,\"costBudgetMicros\":null,\"timeBudgetMs\":null,\"instrumentation\":{}}");
  auto back = DecodeExecution(Encode(e));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, e);
  // A list that is set but empty is written as [], unlike the null above, and the difference must
  // survive decoding and encoding again.
  e.Skills = std::vector<Identity>{};
  EXPECT_NE(Encode(e).find("\"skills\":[]"), std::string::npos);
  EXPECT_EQ(Encode(*DecodeExecution(Encode(e))), Encode(e));
}

}  // namespace
}  // namespace zv::effectivenessmodel
