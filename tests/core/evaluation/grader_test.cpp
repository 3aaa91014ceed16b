/*
 * Checks how RunGrader turns the outcome of a grader process into an evaluation, and which receipt
 * files ReadReceipt accepts. Most grader tests pass a fake ProcessRunner that returns a chosen
 * error, records its arguments or writes a receipt at the path named in its environment; the
 * timeout test uses the real RunProcess. Graded supplies the suite, task and execution, which a
 * test may alter before grading. ReadReceipt is then tested directly on files planted at a path.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/effectiveness/service.h"
#include "core/evaluation/evaluation.h"
#include "core/evaluation/internal.h"
#include "support/testenv.h"

namespace zv::evaluation {
namespace {

using zv::testing::TempDir;
namespace fs = std::filesystem;
namespace em = effectivenessmodel;

ctx::Context Bg() { return ctx::Context::Background(); }

// A small valid input for RunGrader. Its values come back in the assertions: "demo" as the
// evaluator suite-demo, "r7" as the evaluator revision, and the command as [check --strict] in the
// text behind the evidence id.
struct Graded {
  Suite suite;
  Task task;
  em::Execution execution;
  Graded() {
    suite.ID = "demo";
    suite.Revision = "r7";
    task.ID = "t1";
    task.Grader = {"check", "--strict"};
    task.TimeoutSeconds = 30;
    execution.ID = "e1";
    execution.State = "completed";
  }
};

// Gives the value of the last entry with this exact name, or an empty string if there is none. The
// "=" in the prefix keeps a longer name that starts the same from matching.
std::string EnvValue(const std::vector<std::string>& env, const std::string& name) {
  std::string found;
  for (const std::string& e : env)
    if (e.rfind(name + "=", 0) == 0) found = e.substr(name.size() + 1);
  return found;
}

// The verdict follows the grader's exit; no exit means no verdict.
TEST(EvaluationGrader, TheVerdictFollowsTheExit) {
  struct Case {
    const char* name;
    // What the fake runner returns. In the last case the cleanup error sits between an empty and
    // an unrelated error, so it has to be found inside a join.
    Error ran;
    std::optional<bool> accepted;
    const char* state;
    // Whether the grading must carry an error as well. A grader that could not start has the state
    // "infrastructure-error" but leaves Err empty; the failed cleanup sets both.
    bool infrastructure;
  } cases[] = {
      {"exit 0", Error(), true, "completed", false},
      {"exit 2", Error::Typed("exit status 2", ExitStatus{2, 0}), false, "failed", false},
      {"could not start", Error::New("exec: \"check\": executable file not found in $PATH"), std::nullopt,
       "infrastructure-error", false},
      {"cleanup failed", Join({Error(), ErrProcessCleanup(), Error::New("late")}), std::nullopt,
       "infrastructure-error", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graded s;
    TempDir root;
    ProcessRunner runner = [&](const ctx::Context&, const std::vector<std::string>&, const std::string&,
                               const std::string&, const std::vector<std::string>&) { return c.ran; };
    Grading g = RunGrader(Bg(), root.path(), "/suite", 0, runner, s.suite, s.task, s.execution, {});
    EXPECT_EQ(g.Evaluation.Accepted, c.accepted);
    if (c.accepted) {
      // Quality mirrors the verdict as 1.0 or 0.0. Without a verdict it has no value, so an
      // ungraded trial cannot pass for one that scored zero.
      EXPECT_EQ(g.Evaluation.Quality, *c.accepted ? 1.0 : 0.0);
    } else {
      EXPECT_FALSE(g.Evaluation.Quality);
    }
    ASSERT_TRUE(g.Evaluation.Grader);
    EXPECT_EQ(g.Evaluation.Grader->State, c.state);
    EXPECT_EQ(IsProcessInfrastructureError(g.Err), c.infrastructure);
    EXPECT_EQ(!g.Err, !c.infrastructure);
    // Validate returns an error, so false means valid; an evaluation without a verdict has to pass
    // too.
    EXPECT_FALSE(g.Evaluation.Validate()) << g.Evaluation.Validate().Message();
    EXPECT_EQ(g.Evaluation.Kind, "code");
    EXPECT_EQ(g.Evaluation.Rubric, "acceptance");
    EXPECT_EQ(g.Evaluation.EvidenceKind, "tests");
    EXPECT_EQ(g.Evaluation.Evaluator, "suite-demo");
    EXPECT_EQ(g.Evaluation.EvaluatorRevision, "r7");
    EXPECT_EQ(g.Evaluation.ExecutionID, "e1");
    // Rebuilds the evidence id from the printed command, the suite revision and the evaluation's
    // own ID, joined by colons. Changing that format in RunGrader breaks this check.
    EXPECT_EQ(g.Evaluation.EvidenceID,
              effectiveness::Digest("[check --strict]:r7:" + g.Evaluation.ID));
  }
}

// A grader past its limit: "timeout" and no verdict, on the real runner.
TEST(EvaluationGrader, AGraderPastItsLimitGivesNoVerdict) {
  Graded s;
  // The sleep lasts far longer than the limit of one second, so the timeout is what ends the run.
  s.task.Grader = {"sh", "-c", "sleep 300"};
  s.task.TimeoutSeconds = 1;
  TempDir root;
  Grading g = RunGrader(Bg(), root.path(), root.path(), 0, RunProcess, s.suite, s.task, s.execution,
                        {"PATH=/usr/bin:/bin"});
  // A timeout is an outcome of the grader, not a failure of the grading: Err stays empty and the
  // state reports it.
  EXPECT_FALSE(g.Err);
  ASSERT_TRUE(g.Evaluation.Grader);
  EXPECT_EQ(g.Evaluation.Grader->State, "timeout");
  EXPECT_FALSE(g.Evaluation.Accepted);
  EXPECT_FALSE(g.Evaluation.Quality);
  EXPECT_FALSE(g.Evaluation.Validate());
}

// The grader's environment: the trial's, without any receipt variable in
// any case, then its own receipt, the repetition and the trial's state; it
// runs in the suite folder with no input.
TEST(EvaluationGrader, TheGraderEnvironment) {
  Graded s;
  // Differs from the default "completed", so ZV_EVAL_STATE=timeout below shows that the value is
  // taken from the execution.
  s.execution.State = "timeout";
  TempDir root;
  std::vector<std::string> seen;
  // The input starts as "unset" so that finding it empty later proves the runner was called and
  // was given an empty input.
  std::string folder, input = "unset";
  ProcessRunner runner = [&](const ctx::Context&, const std::vector<std::string>&, const std::string& dir,
                             const std::string& in, const std::vector<std::string>& env) {
    seen = env;
    folder = dir;
    input = in;
    return Error();
  };
  // Both spellings of the receipt variable must go, while ZV_EVAL_WORKSPACE, which shares their
  // prefix, must stay.
  const std::vector<std::string> trial = {"A=1", "ZV_EVAL_RECEIPT=/trial/receipt.json",
                                          "zv_eval_receipt=/inherited", "ZV_EVAL_WORKSPACE=/trial/workspace"};
  // The repetition is counted from zero here and from one in the environment: 2 becomes
  // ZV_EVAL_TRIAL=3.
  Grading g = RunGrader(Bg(), root.path(), "/the/suite", 2, runner, s.suite, s.task, s.execution, trial);
  // The whole list is compared, so order matters: the kept trial entries come first, then the
  // three that RunGrader adds.
  EXPECT_EQ(seen, (std::vector<std::string>{"A=1", "ZV_EVAL_WORKSPACE=/trial/workspace",
                                            "ZV_EVAL_RECEIPT=" + root.path() + "/grader-receipt.json",
                                            "ZV_EVAL_TRIAL=3", "ZV_EVAL_STATE=timeout"}));
  EXPECT_EQ(folder, "/the/suite");
  EXPECT_EQ(input, "");
  // The trial itself timed out, yet it is accepted, because the verdict rests on the grader's exit
  // alone.
  EXPECT_EQ(g.Evaluation.Accepted, true);
  // Two gradings of one trial never share an evidence id.
  Grading again = RunGrader(Bg(), root.path(), "/the/suite", 2, runner, s.suite, s.task, s.execution, trial);
  // All arguments are the same as before; the ids differ because the evaluation's ID is part of
  // the digested text.
  EXPECT_NE(again.Evaluation.EvidenceID, g.Evaluation.EvidenceID);
}

// A grader receipt is taken when the measurement stays valid, else ignored.
TEST(EvaluationGrader, AGraderReceiptIsTakenOnlyWhenValid) {
  struct Case {
    const char* name;
    std::string receipt;
    // The model expected in the result; an empty one means the receipt was ignored.
    std::string model;
  } cases[] = {
      {"valid",
       R"({"model":"judge-1","provider":"acme","usage":{"input":1,"output":2,"cacheRead":3,"cacheWrite":4,"reasoning":5},"cost":null})",
       "judge-1"},
      {"model not a token", R"({"model":"judge one","provider":"acme"})", ""},
      {"usage out of range", R"({"model":"judge-1","usage":{"input":1000000000001}})", ""},
      {"estimate without a price version", R"({"model":"judge-1","cost":{"micros":1,"currency":"USD","kind":"estimate"}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graded s;
    TempDir root;
    ProcessRunner runner = [&](const ctx::Context&, const std::vector<std::string>&, const std::string&,
                               const std::string&, const std::vector<std::string>& env) {
      // Written during the run, at the path RunGrader put in the environment, as a real grader
      // would do it.
      zv::testing::WriteFile(EnvValue(env, "ZV_EVAL_RECEIPT"), c.receipt);
      return Error();
    };
    Grading g = RunGrader(Bg(), root.path(), "/suite", 0, runner, s.suite, s.task, s.execution, {});
    ASSERT_TRUE(g.Evaluation.Grader);
    // A receipt is taken or dropped as a whole: in the usage and estimate cases "judge-1" is a
    // valid model, but the fault elsewhere discards it too.
    EXPECT_EQ(g.Evaluation.Grader->Model, c.model);
    if (!c.model.empty()) {
      EXPECT_EQ(g.Evaluation.Grader->Provider, "acme");
      // The five counts all differ, so two swapped fields would show.
      EXPECT_EQ(g.Evaluation.Grader->Usage, (em::Usage{1, 2, 3, 4, 5}));
      EXPECT_FALSE(g.Evaluation.Grader->Cost);
    } else {
      EXPECT_FALSE(g.Evaluation.Grader->Usage);
    }
  }
}

TEST(EvaluationReceipt, OnlyOneStrictSmallRegularFileIsRead) {
  const std::string valid = R"({"model":"m","provider":"p","usage":null,"cost":{"micros":7,"currency":"USD","kind":"billed"}})";
  struct Case {
    const char* name;
    // Plants the file under test. The two size cases pad the valid receipt with spaces to 65536
    // and 65537 bytes; trailing blanks are allowed, so the size alone decides.
    std::function<void(const std::string& path)> plant;
    bool read;
  } cases[] = {
      {"valid", [&](const std::string& p) { zv::testing::WriteFile(p, valid); }, true},
      {"trailing blanks", [&](const std::string& p) { zv::testing::WriteFile(p, valid + " \n"); }, true},
      {"exactly 64 KiB", [&](const std::string& p) { zv::testing::WriteFile(p, valid + std::string(65536 - valid.size(), ' ')); },
       true},
      {"one byte more", [&](const std::string& p) { zv::testing::WriteFile(p, valid + std::string(65537 - valid.size(), ' ')); },
       false},
      {"unknown member", [](const std::string& p) { zv::testing::WriteFile(p, R"({"model":"m","tokens":3})"); }, false},
      {"unknown member in usage",
       [](const std::string& p) { zv::testing::WriteFile(p, R"({"usage":{"input":1,"total":2}})"); }, false},
      {"a second object", [&](const std::string& p) { zv::testing::WriteFile(p, valid + "{}"); }, false},
      {"not JSON", [](const std::string& p) { zv::testing::WriteFile(p, "model: m"); }, false},
      {"a wrong type", [](const std::string& p) { zv::testing::WriteFile(p, R"({"model":3})"); }, false},
      {"missing", [](const std::string&) {}, false},
      {"a link to a valid receipt",
       [&](const std::string& p) {
         // The link's target is a valid receipt, so the refusal can only be due to the link.
         zv::testing::WriteFile(p + ".real", valid);
         fs::create_symlink(p + ".real", p);
       },
       false},
      {"a folder", [](const std::string& p) { fs::create_directories(p); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join("receipt.json");
    c.plant(path);
    auto r = ReadReceipt(path);
    // Every refusal looks the same to the caller: no value and no reason, whether the file is
    // missing, malformed or too large.
    ASSERT_EQ(r.has_value(), c.read);
    if (r) {
      EXPECT_EQ(r->Model, "m");
      EXPECT_EQ(r->Provider, "p");
      EXPECT_FALSE(r->Usage);
      ASSERT_TRUE(r->Cost);
      EXPECT_EQ(r->Cost->Micros, 7);
      EXPECT_EQ(r->Cost->Kind, "billed");
    }
  }
}

}  // namespace
}  // namespace zv::evaluation
