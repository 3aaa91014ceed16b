/*
 * Checks how a suite document is read and refused, without starting a process. Each test takes the
 * valid document of the shared fixture, changes a member or two, writes it as JSON to a temporary
 * file and passes the path to Load, so decoding and rule checks are exercised together. Refusals
 * are compared by message, which also pins which rule answers first when a document breaks
 * several. The last test goes through RunSuite instead and shows that a refusal comes before any
 * command is run.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/evaluation/evaluation.h"
#include "core/evaluation/suite_fixture.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::evaluation {
namespace {

using namespace evaluation::testing;
using zv::testing::TempDir;
namespace fs = std::filesystem;

// Changes one member in place. It also adds members the fixture lacks, which the unknown-field
// cases and requestedModel depend on.
void Set(json::Value& obj, const std::string& key, json::Value v) { obj.as_object().Set(key, std::move(v)); }

// Every refusal at its bound, each with its message, and the documents just
// inside the bounds that load.
TEST(EvaluationSuite, LoadRefusesEachRuleAtItsBound) {
  // Several bounds apply to a product or a joined text, not to one member. Runs are tasks x
  // variants x trials: 10 x 10 x 100 = 10000 loads, 10 x 11 x 100 = 11000 does not. The suite id
  // is stored with "suite-" before it, so 122 characters make 128 and load, while 123 make 129 and
  // fail. Cohort and split are joined by a dash: 118 + 1 + 10 for "regression" is also 129.
  struct Case {
    // The name goes only into the failure trace. The 129-character id gets the general message and
    // not "too long", so the plain length check must stay ahead of the check on joined
    // identifiers.
    const char* name;
    // A function and not a finished value, so each document, some with prompts of a mebibyte, is
    // built only when its case runs.
    std::function<json::Value()> doc;
    std::string want;  // empty: loads
  } cases[] = {
      {"valid", [] { return SuiteDoc(); }, ""},
      {"schema version 2", [] { auto d = SuiteDoc(); Set(d, "schemaVersion", 2); return d; },
       "invalid or excessive evaluation suite"},
      {"one variant", [] { return SuiteDoc(1, 1); }, "invalid or excessive evaluation suite"},
      {"21 variants", [] { return SuiteDoc(1, 21); }, "invalid or excessive evaluation suite"},
      {"exactly 10000 runs", [] { return SuiteDoc(10, 10, 100); }, ""},
      {"11000 runs", [] { return SuiteDoc(10, 11, 100); }, "invalid or excessive evaluation suite"},
      {"101 trials", [] { return SuiteDoc(1, 2, 101); }, "invalid or excessive evaluation suite"},
      {"no tasks", [] { return SuiteDoc(0, 2); }, "invalid or excessive evaluation suite"},
      {"122-character id", [] { auto d = SuiteDoc(); Set(d, "id", std::string(122, 'a')); return d; }, ""},
      {"123-character id", [] { auto d = SuiteDoc(); Set(d, "id", std::string(123, 'a')); return d; },
       "suite identifiers too long"},
      {"129-character id", [] { auto d = SuiteDoc(); Set(d, "id", std::string(129, 'a')); return d; },
       "invalid or excessive evaluation suite"},
      {"track native", [] { auto d = SuiteDoc(); Set(d, "track", "native"); return d; },
       "track must be common-capability or native-best"},
      {"track native-best", [] { auto d = SuiteDoc(); Set(d, "track", "native-best"); return d; }, ""},
      {"duplicate task", [] { auto d = SuiteDoc(2); Set(TaskOf(d, 1), "id", "t1"); return d; },
       "invalid task, grader, split or timeout"},
      {"timeout 0", [] { auto d = SuiteDoc(); Set(TaskOf(d, 0), "timeoutSeconds", 0); return d; },
       "invalid task, grader, split or timeout"},
      {"timeout 3601", [] { auto d = SuiteDoc(); Set(TaskOf(d, 0), "timeoutSeconds", 3601); return d; },
       "invalid task, grader, split or timeout"},
      {"timeout 3600", [] { auto d = SuiteDoc(); Set(TaskOf(d, 0), "timeoutSeconds", 3600); return d; }, ""},
      {"empty prompt", [] { auto d = SuiteDoc(); Set(TaskOf(d, 0), "prompt", ""); return d; },
       "invalid task, grader, split or timeout"},
      {"split train", [] { auto d = SuiteDoc(); Set(TaskOf(d, 0), "split", "train"); return d; },
       "invalid task, grader, split or timeout"},
      {"no grader", [] { auto d = SuiteDoc(); Set(TaskOf(d, 0), "grader", Strings({})); return d; },
       "invalid task, grader, split or timeout"},
      {"empty grader element", [] { auto d = SuiteDoc(); Set(TaskOf(d, 0), "grader", Strings({""})); return d; },
       "invalid fixture, command, prompt or budget"},
      {"empty fixture", [] { auto d = SuiteDoc(); Set(TaskOf(d, 0), "fixture", ""); return d; },
       "invalid fixture, command, prompt or budget"},
      {"prompt over 1 MiB",
       [] { auto d = SuiteDoc(); Set(TaskOf(d, 0), "prompt", std::string(1048577, 'p')); return d; },
       "invalid fixture, command, prompt or budget"},
      {"prompt of 1 MiB",
       [] { auto d = SuiteDoc(); Set(TaskOf(d, 0), "prompt", std::string(1048576, 'p')); return d; }, ""},
      {"budget -1", [] { auto d = SuiteDoc(); Set(TaskOf(d, 0), "costBudgetMicros", -1); return d; },
       "invalid fixture, command, prompt or budget"},
      {"budget 10^12+1",
       [] { auto d = SuiteDoc(); Set(TaskOf(d, 0), "costBudgetMicros", 1000000000001LL); return d; },
       "invalid fixture, command, prompt or budget"},
      {"budget 10^12",
       [] { auto d = SuiteDoc(); Set(TaskOf(d, 0), "costBudgetMicros", 1000000000000LL); return d; }, ""},
      {"cohort and split too long",
       [] { auto d = SuiteDoc(); Set(TaskOf(d, 0), "cohort", std::string(118, 'c')); return d; },
       "suite identifiers too long"},
      {"duplicate variant", [] { auto d = SuiteDoc(1, 2); Set(VariantOf(d, 1), "id", "A"); return d; },
       "invalid or duplicate variant"},
      {"empty command", [] { auto d = SuiteDoc(); Set(VariantOf(d, 0), "command", Strings({})); return d; },
       "invalid or duplicate variant"},
      {"empty first element",
       [] { auto d = SuiteDoc(); Set(VariantOf(d, 0), "command", Strings({"", "run"})); return d; },
       "empty variant command"},
      {"NUL in an argument",
       [] {
         // The length of 4 is given because a plain literal would end at the NUL and leave the
         // valid argument "-c". With it the string holds '-', 'c', NUL and 'x'.
         auto d = SuiteDoc();
         Set(VariantOf(d, 0), "command", Strings({"sh", std::string("-c\0x", 4)}));
         return d;
       },
       "invalid command argument"},
      {"upper-case harness revision",
       [] { auto d = SuiteDoc(); Set(VariantOf(d, 0), "harnessRevision", std::string(64, 'A')); return d; },
       "effectiveness: invalid execution relationship or revision"},
      {"runtime version not a token",
       [] { auto d = SuiteDoc(); Set(VariantOf(d, 0), "runtimeVersion", "1 0"); return d; },
       "effectiveness: invalid execution metadata"},
      {"folded duplicate skills",
       [] {
         auto d = SuiteDoc();
         // The two ids differ only in ':' against '-', and the pair is refused as a duplicate, so
         // identities are compared in folded form. "zv:review" alone is valid, as
         // LoadKeepsTheMembers shows.
         Set(VariantOf(d, 0), "skills",
             json::Value(json::Array{json::Value(json::Object{{"id", "zv:review"}}),
                                     json::Value(json::Object{{"id", "zv-review"}})}));
         return d;
       },
       "effectiveness: empty or duplicate skill identity"},
      {"65 skills",
       [] {
         json::Array skills;
         // The ids s0 to s64 are all different, so the count is the only rule broken and the
         // duplicate check cannot answer in its place.
         for (int i = 0; i < 65; ++i) skills.push_back(json::Value(json::Object{{"id", "s" + std::to_string(i)}}));
         auto d = SuiteDoc();
         Set(VariantOf(d, 0), "skills", json::Value(std::move(skills)));
         return d;
       },
       "effectiveness: too many skill identities"},
      {"unknown member in a task", [] { auto d = SuiteDoc(); Set(TaskOf(d, 0), "name", "x"); return d; },
       "json: unknown field \"name\""},
      {"unknown member in an agent",
       [] { auto d = SuiteDoc(); Set(VariantOf(d, 0), "agent", json::Value(json::Object{{"ref", "x"}})); return d; },
       "json: unknown field \"ref\""},
  };
  // One folder and one path serve all cases, each case writing its document over the last one.
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join("suite.json");
    // The document goes through text and back, so a case tests the decoder as well as the rules.
    // The unknown-field cases are refused while decoding, with a "json:" message.
    zv::testing::WriteFile(path, json::Compact(c.doc()));
    auto got = Load(path);
    // An empty want marks a document that must load. The error text after the check is evaluated
    // only when the check fails, so error() is not called on a suite that loaded.
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().Message();
    } else {
      // A document that loads against expectation ends the whole test here, since there is no
      // error to read. A wrong message below only marks the case as failed and the loop goes on.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

// The document's end: white space after it loads, a second value does not,
// and nothing past the first 2 MiB is read.
TEST(EvaluationSuite, LoadReadsOneDocumentFromTheFirstTwoMebibytes) {
  TempDir dir;
  const std::string path = dir.Join("suite.json");
  const std::string doc = json::Compact(SuiteDoc());
  zv::testing::WriteFile(path, doc + " \n\t\n");
  EXPECT_TRUE(Load(path).ok());
  // "{}" is valid JSON by itself, so the refusal can only come from its being a second value.
  zv::testing::WriteFile(path, doc + "\n{}");
  auto trailing = Load(path);
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().Message(), "suite contains trailing data");

  // Garbage after 2 MiB of blanks is never read.
  zv::testing::WriteFile(path, doc + std::string(2 * 1024 * 1024 - doc.size(), ' ') + "garbage");
  // The blanks fill the file to exactly 2097152 bytes, so the "g" of "garbage" is the first byte
  // past the limit. One blank fewer would put it inside the part that is read.
  EXPECT_TRUE(Load(path).ok());
  // A document that does not end within 2 MiB fails to decode.
  auto long_doc = SuiteDoc();
  // The prompt alone is as long as the read limit, so with the members around it the text is cut
  // before its closing brace. It also breaks the 1 MiB prompt rule, but decoding fails before that
  // rule is reached.
  Set(TaskOf(long_doc, 0), "prompt", std::string(2 * 1024 * 1024, 'p'));
  zv::testing::WriteFile(path, json::Compact(long_doc));
  auto cut = Load(path);
  ASSERT_FALSE(cut.ok());
  // Only the "json:" mark is checked, so the decoder may word the error for cut input as it likes.
  EXPECT_NE(cut.error().Message().find("json:"), std::string::npos) << cut.error().Message();

  // An absent file must come back as an error result; its text is left open.
  auto missing = Load(dir.Join("absent.json"));
  EXPECT_FALSE(missing.ok());
}

// The members come through as written, and a relative fixture is not looked
// at.
TEST(EvaluationSuite, LoadKeepsTheMembers) {
  TempDir dir;
  // Three trials differ from the fixture's default of 1, so a value that was not read from the
  // document would show.
  auto d = SuiteDoc(1, 2, 3);
  Set(TaskOf(d, 0), "fixture", "no/such/folder");
  Set(TaskOf(d, 0), "costBudgetMicros", 500);
  // VariantDoc has no requestedModel, so this adds the member. Only the second variant is changed,
  // which also shows that members stay with their own variant.
  Set(VariantOf(d, 1), "requestedModel", "gpt-5");
  Set(VariantOf(d, 1), "skills", json::Value(json::Array{json::Value(json::Object{{"id", "zv:review"}})}));
  zv::testing::WriteFile(dir.Join("s.json"), json::Compact(d));
  auto s = Load(dir.Join("s.json"));
  // Stops the test before the suite is read through a result that holds an error. The size
  // assertions below guard the indexing in the same way.
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->ID, "demo");
  EXPECT_EQ(s->Trials, 3);
  ASSERT_EQ(s->Tasks.size(), 1u);
  EXPECT_EQ(s->Tasks[0].Fixture, "no/such/folder");
  EXPECT_EQ(s->Tasks[0].CostBudgetMicros, 500);
  EXPECT_EQ(s->Tasks[0].Grader, (std::vector<std::string>{"sh", "-c", "exit 0"}));
  ASSERT_EQ(s->Variants.size(), 2u);
  EXPECT_EQ(s->Variants[1].RequestedModel, "gpt-5");
  ASSERT_EQ(s->Variants[1].Skills.size(), 1u);
  // The id keeps its colon: folding serves the comparison of skills and does not rewrite what is
  // stored.
  EXPECT_EQ(s->Variants[1].Skills[0].ID, "zv:review");
}

// A refused suite starts nothing: no runner call, no temporary folder, no
// store.
TEST(EvaluationSuite, ARefusedSuiteRunsNothing) {
  zv::testing::ScopedHome home;
  // Measurement is on, so the refusal below cannot be the one for missing consent.
  EnableMeasurement(home.zolvane_home());
  TempDir tmp;
  zv::testing::ScopedEnv env;
  // Temporary folders now land in a folder of this test's own, so anything left there must come
  // from the run. It has to be set before RunSuite is called.
  env.Set("TMPDIR", tmp.path());
  auto d = SuiteDoc();
  Set(d, "track", "native");
  zv::testing::WriteFile(home.home() + "/suite.json", json::Compact(d));
  int calls = 0;
  // Stands in for process execution and only counts. It would report success, so a run that
  // wrongly went on would show in the count and not in an error.
  ProcessRunner runner = [&](const ctx::Context&, const std::vector<std::string>&, const std::string&,
                             const std::string&, const std::vector<std::string>&) {
    ++calls;
    return Error();
  };
  SuiteOutcome out = RunSuite(ctx::Context::Background(), home.zolvane_home(), home.home() + "/suite.json", runner);
  // The same text that Load gives for this track, so RunSuite passes the refusal on without
  // wrapping it.
  EXPECT_EQ(out.Err.Message(), "track must be common-capability or native-best");
  EXPECT_EQ(calls, 0);
  // The empty id shows that the refusal came before an experiment id was given out.
  EXPECT_EQ(out.Result.ExperimentID, "");
  // Looked at after the run, so this shows that nothing was left behind in the temporary folder.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace zv::evaluation
