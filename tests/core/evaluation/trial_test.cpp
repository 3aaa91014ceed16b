/*
 * Runs whole suites through RunSuite and checks what reaches the commands, what is stored and what
 * is cleaned up. A Bench supplies a home, a temporary folder and a suite file; the test changes
 * the document, runs it and then reads the home's store through a snapshot. Some tests pass a
 * scripted runner, which can look at the store in mid-run or return a chosen error, while others
 * pass RunProcess and let real shells write their environment and receipts to files. A trial's
 * command runs in a workspace copied from the fixture and its grader in the suite's folder, and
 * the scripted runners tell them apart by that. TMPDIR must be set before the run, because the
 * check for leftover trial roots searches that folder.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>

#include "core/evaluation/evaluation.h"
#include "core/evaluation/internal.h"
#include "core/evaluation/suite_fixture.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::evaluation {
namespace {

using namespace evaluation::testing;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
namespace fs = std::filesystem;
namespace em = effectivenessmodel;

ctx::Context Bg() { return ctx::Context::Background(); }

void Set(json::Value& obj, const std::string& key, json::Value v) { obj.as_object().Set(key, std::move(v)); }

// Matches the exact name, case included, together with its "=", so asking for "A" does not find
// "AB=1". With several entries the last one wins: A=1, A=2 gives "2". A missing entry and an empty
// one both give "", so a test that must tell them apart has to look at the entries themselves.
std::string EnvValue(const std::vector<std::string>& env, const std::string& name) {
  std::string found;
  for (const std::string& e : env)
    if (e.rfind(name + "=", 0) == 0) found = e.substr(name.size() + 1);
  return found;
}

// A home with measurement on, a private temporary folder, and a suite with
// a fixture folder beside it.
struct Bench {
  // Members are destroyed in reverse order: the environment first, then the temporary folder that
  // TMPDIR names, then the home.
  ScopedHome home;
  TempDir tmp;
  ScopedEnv env;
  Bench() {
    env.Set("TMPDIR", tmp.path());
    EnableMeasurement(home.zolvane_home());
    // The folder name matches the relative "fixture" of TaskDoc, which is resolved from the suite
    // file's folder. The end-to-end test looks for main.c to prove that the copy reached the
    // workspace.
    zv::testing::WriteFile(home.home() + "/suite/fixture/main.c", "int main(void) { return 0; }\n");
  }
  // Always the same path, so a second call replaces the earlier suite.
  std::string Write(const json::Value& doc) {
    const std::string path = home.home() + "/suite/suite.json";
    zv::testing::WriteFile(path, json::Compact(doc));
    return path;
  }
  // Reads the store through a service of its own, so tests see what was saved and not what the run
  // returned. A failed read marks the test as failed and gives an empty snapshot, and the size
  // assertions in the callers then stop it.
  em::Snapshot Snap() {
    auto s = effectiveness::Service{home.zolvane_home()}.Snapshot(Bg());
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : em::Snapshot{};
  }
  // Looks only at the top level of the temporary folder and only for the prefix of trial roots, so
  // other temporary files do not count.
  bool NoTrialRootLeft() {
    for (const auto& e : fs::directory_iterator(tmp.path()))
      if (e.path().filename().string().rfind("zolvane-eval-", 0) == 0) return false;
    return true;
  }
};

// The result points into the snapshot, so the snapshot must outlive it and stay unchanged. It is
// null when the execution has no evaluation, which the cancellation test expects.
const em::Evaluation* EvaluationOf(const em::Snapshot& s, const std::string& execution) {
  for (const em::Evaluation& e : s.Evaluations)
    if (e.ExecutionID == execution) return &e;
  return nullptr;
}

// 2 tasks x 3 variants x 2 repetitions: 12 trials, the variants rotated each
// repetition; each execution is stored running before its command runs and
// final after, with its evaluation; completed and failed counted per trial.
TEST(EvaluationTrials, EveryTrialRunsInOrderAndIsRecordedTwice) {
  Bench b;
  auto doc = SuiteDoc(2, 3, 2);
  const std::string path = b.Write(doc);
  // What the runner saw at the moment of one trial call, kept so that the order and the stored
  // state can be checked after the run.
  struct Call {
    std::string Task, Variant, Execution, StoredState;
  };
  std::vector<Call> trials;
  std::vector<std::string> graded_states;
  const effectiveness::Service svc{b.home.zolvane_home()};
  ProcessRunner runner = [&](const ctx::Context&, const std::vector<std::string>& cmd, const std::string& dir,
                             const std::string& input, const std::vector<std::string>& env) -> Error {
    const std::string id = EnvValue(env, "ZOLVANE_EXECUTION_ID");
    // Trial commands run in a folder ending in "/workspace", which is 10 characters; graders run
    // elsewhere. The length test comes first because substr would throw on a shorter path.
    if (dir.size() >= 10 && dir.substr(dir.size() - 10) == "/workspace") {
      EXPECT_EQ(input, "fix it");
      // Read while the command is still "running" from the suite's point of view. The execution
      // must already be in the store here; one saved only afterwards would leave both strings
      // empty and fail the check on StoredState.
      auto snap = svc.Snapshot(Bg());
      std::string stored;
      std::string variant;
      for (const em::Execution& e : snap->Executions)
        if (e.ID == id) {
          stored = e.State;
          variant = e.Variant;
        }
      trials.push_back({EnvValue(env, "ZOLVANE_TASK_ID"), variant, id, stored});
      // Variant C's command fails on every trial.
      if (variant == "C") return Error::Typed("exit status 1", ExitStatus{1, 0});
      return {};
    }
    // Anything outside a workspace is taken for a grader, and its command must arrive exactly as
    // the task gives it.
    EXPECT_EQ(cmd, (std::vector<std::string>{"sh", "-c", "exit 0"}));
    graded_states.push_back(EnvValue(env, "ZV_EVAL_STATE"));
    // Task t2's grader rejects every attempt.
    if (EnvValue(env, "ZOLVANE_TASK_ID") == "t2") return Error::Typed("exit status 1", ExitStatus{1, 0});
    return {};
  };
  SuiteOutcome out = RunSuite(Bg(), b.home.zolvane_home(), path, runner);
  // Failing commands and rejecting graders are results of the trials, not errors of the run, so
  // Err stays empty.
  ASSERT_FALSE(out.Err) << out.Err.Message();
  std::vector<std::string> order;
  for (const Call& c : trials) {
    order.push_back(c.Task + c.Variant);
    EXPECT_EQ(c.StoredState, "running") << c.Task << c.Variant;
  }
  // Repetitions are the outer loop, then tasks, then variants. The first repetition goes A, B, C
  // and the second starts one further on, B, C, A, for each task.
  EXPECT_EQ(order, (std::vector<std::string>{"t1A", "t1B", "t1C", "t2A", "t2B", "t2C", "t1B", "t1C", "t1A",
                                             "t2B", "t2C", "t2A"}));
  // Completed counts each trial that was carried through, whatever its result: 2 x 3 x 2 = 12.
  // Failed is the part not accepted: all 6 trials of t2 and the 2 of t1 with C make 8. Those two
  // count although their grader returns success, because the command itself failed.
  EXPECT_EQ(out.Result.Completed, 12);
  // Accepted only: t1 with A or B, twice each.
  EXPECT_EQ(out.Result.Failed, 8);
  EXPECT_EQ(out.Result.Trials, 2);
  EXPECT_EQ(out.Result.SuiteID, "demo");
  EXPECT_EQ(out.Result.ExperimentID.size(), 32u);
  EXPECT_EQ(out.Result.Warnings,
            (std::vector<std::string>{
                "Commands in this trusted suite execute locally. Temporary workspaces are not an OS sandbox."}));
  // One grader call for each trial, so variant C's failed commands are graded too.
  EXPECT_EQ(graded_states.size(), 12u);
  // Compares the whole text, so the names, the order and the number of members are fixed as well
  // as the values.
  EXPECT_EQ(json::Compact(ToJSON(out.Result)),
            "{\"experimentId\":\"" + out.Result.ExperimentID +
                "\",\"suiteId\":\"demo\",\"trials\":2,\"completed\":12,\"failed\":8,\"warnings\":[\"Commands in "
                "this trusted suite execute locally. Temporary workspaces are not an OS sandbox.\"]}");

  em::Snapshot snap = b.Snap();
  ASSERT_EQ(snap.Executions.size(), 12u);
  ASSERT_EQ(snap.Evaluations.size(), 12u);
  std::map<std::string, int> trial_of;
  for (const em::Execution& e : snap.Executions) {
    // The state tells how the command ended, not how it was graded: t2 with A is "completed"
    // although its grader rejects it.
    EXPECT_EQ(e.State, e.Variant == "C" ? "failed" : "completed");
    EXPECT_TRUE(e.EndedAt);
    EXPECT_EQ(e.ExperimentID, out.Result.ExperimentID);
    EXPECT_EQ(e.AttemptID, e.ID);
    EXPECT_EQ(e.Source, "benchmark");
    // Cohort and split of the task joined by a dash, "core" and "regression". This joined text is
    // what the length rule for suite identifiers measures.
    EXPECT_EQ(e.Cohort, "core-regression");
    // The task's 30 seconds, stored in milliseconds.
    EXPECT_EQ(e.TimeBudgetMS, 30000);
    EXPECT_EQ(e.Track, "common-capability");
    EXPECT_EQ(e.EnvironmentRevision.size(), 64u);
    const em::Evaluation* v = EvaluationOf(snap, e.ID);
    ASSERT_NE(v, nullptr);
    // "suite-" and the suite's id; the revision on the next line is the suite's own "r1".
    EXPECT_EQ(v->Evaluator, "suite-demo");
    EXPECT_EQ(v->EvaluatorRevision, "r1");
    // The grader's state follows its verdict here. A missing verdict is also expected as "failed",
    // and the dereference is reached only when there is one.
    EXPECT_EQ(v->Grader->State, v->Accepted && *v->Accepted ? "completed" : "failed");
    trial_of[e.ID] = static_cast<int>(e.Trial);
  }
  // The first 6 calls are repetition 1 and the other 6 repetition 2. An execution missing from the
  // store would give 0 from the map, which matches neither.
  for (size_t i = 0; i < trials.size(); ++i) EXPECT_EQ(trial_of[trials[i].Execution], i < 6 ? 1 : 2) << i;
  EXPECT_TRUE(b.NoTrialRootLeft());
}

// With measurement off nothing runs and no temporary folder is made.
TEST(EvaluationTrials, ConsentOffRunsNothing) {
  // Set up by hand because Bench would turn measurement on.
  ScopedHome home;
  TempDir tmp;
  ScopedEnv env;
  env.Set("TMPDIR", tmp.path());
  // The suite is valid and unchanged, so the refusal can only come from the missing consent.
  zv::testing::WriteFile(home.home() + "/suite.json", json::Compact(SuiteDoc()));
  int calls = 0;
  ProcessRunner runner = [&](const ctx::Context&, const std::vector<std::string>&, const std::string&,
                             const std::string&, const std::vector<std::string>&) {
    ++calls;
    return Error();
  };
  SuiteOutcome out = RunSuite(Bg(), home.zolvane_home(), home.home() + "/suite.json", runner);
  EXPECT_EQ(out.Err.Message(), "enable local measurement before running evaluations");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(out.Result.ExperimentID, "");
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// The real runner end to end: the trial and its grader see their own
// environment whatever the caller's holds, receipts are taken, and no trial
// root survives.
TEST(EvaluationTrials, TrialAndGraderSeeTheirOwnEnvironment) {
  Bench b;
  // Output goes outside the trial root, which is removed after the trial. EVAL_OUT is not one of
  // the replaced names, so it passes through to both commands.
  TempDir out_dir;
  b.env.Set("EVAL_OUT", out_dir.path());
  // Stale values under the names a run sets itself, and two in lower case, which are separate
  // variables on this platform. Neither kind may reach a trial.
  b.env.Set("ZOLVANE_TASK_ID", "stale-task");
  b.env.Set("ZOLVANE_EXECUTION_ID", "stale-execution");
  b.env.Set("temp", "/inherited/temp");
  b.env.Set("zv_eval_receipt", "/inherited/receipt");
  auto doc = SuiteDoc(1, 2, 1);
  // Leaves three things to check: the grader's environment, its folder and a receipt. The
  // receipt's null cost must end as no cost at all.
  Set(TaskOf(doc, 0), "grader",
      Strings({"sh", "-c", "env > \"$EVAL_OUT/grader-$ZOLVANE_EXECUTION_ID\"; pwd > \"$EVAL_OUT/grader-pwd\"; "
                           "printf '{\"model\":\"judge-1\",\"provider\":\"acme\",\"usage\":{\"input\":1,\"output\":2,"
                           "\"cacheRead\":0,\"cacheWrite\":0,\"reasoning\":3},\"cost\":null}' > \"$ZV_EVAL_RECEIPT\""}));
  // Reads /proc/$$/environ and not env, because that shows the entries exactly as the process was
  // given them, duplicates included, where a shell would merge them. The entries end in NUL, so tr
  // makes them lines. The test for main.c fails the trial with status 9 if the fixture was not
  // copied.
  Set(VariantOf(doc, 0), "command",
      Strings({"sh", "-c", "tr '\\0' '\\n' < /proc/$$/environ > \"$EVAL_OUT/trial-$ZOLVANE_EXECUTION_ID\"; pwd > \"$EVAL_OUT/pwd\"; "
                           "test -f main.c || exit 9; "
                           "printf '{\"model\":\"m-1\",\"provider\":\"acme\",\"usage\":null,"
                           "\"cost\":{\"micros\":5,\"currency\":\"USD\",\"kind\":\"billed\"}}' > \"$ZV_EVAL_RECEIPT\""}));
  // The model in this receipt is fine by itself; only the currency is not accepted.
  Set(VariantOf(doc, 1), "command",
      Strings({"sh", "-c",
               "printf '{\"model\":\"m-2\",\"cost\":{\"micros\":5,\"currency\":\"EUR\",\"kind\":\"billed\"}}' "
               "> \"$ZV_EVAL_RECEIPT\""}));
  SuiteOutcome out = RunSuite(Bg(), b.home.zolvane_home(), b.Write(doc), RunProcess);
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(out.Result.Completed, 2);
  EXPECT_EQ(out.Result.Failed, 0);

  em::Snapshot snap = b.Snap();
  ASSERT_EQ(snap.Executions.size(), 2u);
  const em::Execution* a = nullptr;
  const em::Execution* bee = nullptr;
  // Picks the pointer to set by the variant, so the order of the stored executions does not
  // matter. Both point into snap.
  for (const em::Execution& e : snap.Executions) (e.Variant == "A" ? a : bee) = &e;
  ASSERT_TRUE(a && bee);
  EXPECT_EQ(a->State, "completed");
  EXPECT_EQ(a->Model, "m-1");
  EXPECT_EQ(a->Provider, "acme");
  ASSERT_TRUE(a->Cost);
  EXPECT_EQ(a->Cost->Micros, 5);
  // A receipt in another currency is ignored whole.
  EXPECT_EQ(bee->Model, "");
  EXPECT_FALSE(bee->Cost);

  auto lines = zv::testing::OutputLines(zv::testing::ReadFile(out_dir.Join("trial-" + a->ID)));
  const std::string workspace = EnvValue(lines, "ZV_EVAL_WORKSPACE");
  ASSERT_EQ(workspace.substr(workspace.size() - 10), "/workspace");
  // Cuts the 10 characters of "/workspace" to get the trial root, against which the other paths
  // are checked.
  const std::string root = workspace.substr(0, workspace.size() - 10);
  EXPECT_EQ(root.rfind(b.tmp.path() + "/zolvane-eval-", 0), 0u) << root;
  // Each redirected name gets a folder of its own name under the root, for example HOME at
  // root/HOME.
  for (const std::string& name : RedirectedNames()) EXPECT_EQ(EnvValue(lines, name), root + "/" + name) << name;
  EXPECT_EQ(EnvValue(lines, "ZV_EVAL_RECEIPT"), root + "/receipt.json");
  EXPECT_EQ(EnvValue(lines, "ZOLVANE_EXECUTION_ID"), a->ID);
  EXPECT_EQ(EnvValue(lines, "ZOLVANE_ATTEMPT_ID"), a->ID);
  EXPECT_EQ(EnvValue(lines, "ZOLVANE_TASK_ID"), "t1");
  // EnvValue returns the last match and would hide a stale entry standing before the right one, so
  // the entries are counted.
  for (const char* name : {"ZOLVANE_TASK_ID", "ZOLVANE_EXECUTION_ID"})
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.rfind(std::string(name) + "=", 0) == 0; }),
              1)
        << name << " reached the trial twice";
  // The exact-case lookup finds nothing, so the lower-case spelling was removed and not merely
  // joined by an upper-case one.
  EXPECT_EQ(EnvValue(lines, "temp"), "");
  EXPECT_EQ(EnvValue(lines, "zv_eval_receipt"), "");
  EXPECT_EQ(zv::testing::ReadFile(out_dir.Join("pwd")), workspace + "\n");

  auto graded = zv::testing::OutputLines(zv::testing::ReadFile(out_dir.Join("grader-" + a->ID)));
  // The grader has a receipt file of its own in the same root, so its model and usage cannot be
  // mixed with those of the trial.
  EXPECT_EQ(EnvValue(graded, "ZV_EVAL_RECEIPT"), root + "/grader-receipt.json");
  EXPECT_EQ(EnvValue(graded, "ZV_EVAL_TRIAL"), "1");
  EXPECT_EQ(EnvValue(graded, "ZV_EVAL_STATE"), "completed");
  EXPECT_EQ(EnvValue(graded, "ZV_EVAL_WORKSPACE"), workspace);
  EXPECT_EQ(EnvValue(graded, "ZOLVANE_TASK_ID"), "t1");
  EXPECT_EQ(EnvValue(graded, "HOME"), root + "/HOME");
  // The grader starts in the suite file's folder, not in the workspace, and finds the workspace
  // through ZV_EVAL_WORKSPACE.
  EXPECT_EQ(zv::testing::ReadFile(out_dir.Join("grader-pwd")), b.home.home() + "/suite\n");
  const em::Evaluation* v = EvaluationOf(snap, a->ID);
  ASSERT_TRUE(v && v->Grader);
  EXPECT_EQ(v->Grader->Model, "judge-1");
  // The order is input, output, cache read, cache write, reasoning, as in the receipt the grader
  // wrote.
  EXPECT_EQ(v->Grader->Usage, (em::Usage{1, 2, 0, 0, 3}));
  EXPECT_FALSE(v->Grader->Cost);
  EXPECT_TRUE(b.NoTrialRootLeft());
}

// A command past its time limit ends "timeout" with its whole tree gone and
// is still graded, the grader seeing the state; a grader that cannot start
// gives an infrastructure-error grade and the suite goes on.
TEST(EvaluationTrials, TimeoutsAndMissingGraders) {
  Bench b;
  TempDir out_dir;
  b.env.Set("EVAL_OUT", out_dir.path());
  auto doc = SuiteDoc(2, 2, 1);
  // Only t1 gets the one-second limit; t2 keeps 30 seconds, so its trials end by themselves.
  Set(TaskOf(doc, 0), "timeoutSeconds", 1);
  // printf '%s' adds no newline, so the file can be compared with the bare state.
  Set(TaskOf(doc, 0), "grader", Strings({"sh", "-c", "printf '%s' \"$ZV_EVAL_STATE\" > \"$EVAL_OUT/state-$ZOLVANE_EXECUTION_ID\""}));
  Set(TaskOf(doc, 1), "grader", Strings({"/no/such/grader"}));
  // Starts two children that are hard to find again. The first has a session of its own, so a
  // signal to the command's process group misses it; the second loses its parent as soon as the
  // inner shell ends. The wait lets that shell write the second pid before the command goes on.
  // For t1 the command then sleeps past its limit, and for t2 it exits with both children still
  // alive.
  Set(VariantOf(doc, 0), "command",
      Strings({"sh", "-c",
               "setsid sleep 300 >/dev/null 2>&1 & echo $! >> \"$EVAL_OUT/pids\"; "
               "sh -c 'sleep 300 >/dev/null 2>&1 & echo $! >> \"$EVAL_OUT/pids\"' & wait $!; "
               "test \"$ZOLVANE_TASK_ID\" = t1 && exec sleep 300; exit 0"}));
  SuiteOutcome out = RunSuite(Bg(), b.home.zolvane_home(), b.Write(doc), RunProcess);
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(out.Result.Completed, 4);
  EXPECT_EQ(out.Result.Failed, 3);  // the timeout and both ungraded t2 trials

  em::Snapshot snap = b.Snap();
  ASSERT_EQ(snap.Executions.size(), 4u);
  for (const em::Execution& e : snap.Executions) {
    const em::Evaluation* v = EvaluationOf(snap, e.ID);
    ASSERT_NE(v, nullptr);
    SCOPED_TRACE(e.Variant + " " + e.TaskType);
    // The store holds a digest of suite id and task id, not the plain "t1", so the test has to
    // compute the same value.
    const bool first_task = e.TaskID == effectiveness::Digest("demo:t1");
    if (first_task && e.Variant == "A") {
      EXPECT_EQ(e.State, "timeout");
      EXPECT_EQ(zv::testing::ReadFile(out_dir.Join("state-" + e.ID)), "timeout");
    } else {
      EXPECT_EQ(e.State, "completed");
    }
    if (first_task) {
      // The grader accepts the timed-out trial as well, since its own run went well. The trial
      // still counts as failed because of its state.
      EXPECT_EQ(v->Grader->State, "completed");
      EXPECT_EQ(v->Accepted, true);
    } else {
      EXPECT_EQ(v->Grader->State, "infrastructure-error");
      // No verdict at all, which is different from a rejection: the trial was never judged.
      EXPECT_FALSE(v->Accepted);
      EXPECT_FALSE(v->Quality);
    }
  }
  std::ifstream in(out_dir.Join("pids"));
  int pid = 0, count = 0;
  while (in >> pid) {
    ++count;
    // Signal 0 sends nothing and only asks whether the process exists. A killed process that
    // nobody has waited for still exists, so the run must also see its dead children reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "process " << pid << " outlived its trial";
  }
  // Both children of the trial that ran to its end; the timed-out trial's
  // too unless its second was still starting when the limit came.
  EXPECT_GE(count, 2);
  EXPECT_TRUE(b.NoTrialRootLeft());
}

// A caller that cancels during the last trial: the trial is recorded
// "cancelled" without a grade, and the run ends with the cancellation.
TEST(EvaluationTrials, CancellingTheLastTrialEndsTheRunCancelled) {
  Bench b;
  auto cancellable = ctx::WithCancel(Bg());
  int calls = 0;
  ProcessRunner runner = [&](const ctx::Context&, const std::vector<std::string>&, const std::string& dir,
                             const std::string&, const std::vector<std::string>&) -> Error {
    ++calls;
    // The third call is variant B's command, after A's command and A's grader. The context is
    // cancelled before the error is returned, so the run finds it cancelled when it decides how
    // the trial ended and stores "cancelled" instead of "failed".
    if (dir.size() >= 10 && dir.substr(dir.size() - 10) == "/workspace" && calls == 3) {
      cancellable.cancel();
      return Error::Typed("signal: killed", ExitStatus{1, 9});
    }
    return {};
  };
  SuiteOutcome out = RunSuite(cancellable.ctx, b.home.zolvane_home(), b.Write(SuiteDoc(1, 2, 1)), runner);
  // Looks through wrapped errors, so the cancellation may carry further text.
  EXPECT_TRUE(errors::Is(out.Err, errors::ErrCanceled())) << out.Err.Message();
  EXPECT_EQ(calls, 3);  // trial A, its grader, trial B
  // The cancelled trial counts as completed and as failed; only A was accepted.
  EXPECT_EQ(out.Result.Completed, 2);
  EXPECT_EQ(out.Result.Failed, 1);
  em::Snapshot snap = b.Snap();
  ASSERT_EQ(snap.Executions.size(), 2u);
  ASSERT_EQ(snap.Evaluations.size(), 1u);
  for (const em::Execution& e : snap.Executions)
    if (e.Variant == "B") {
      EXPECT_EQ(e.State, "cancelled");
      // The end of the trial is stored although the caller's context is already cancelled, so that
      // write must not depend on it.
      EXPECT_TRUE(e.EndedAt);
      EXPECT_EQ(EvaluationOf(snap, e.ID), nullptr);
    }
  EXPECT_TRUE(b.NoTrialRootLeft());
}

// An infrastructure failure of a trial's command is recorded and stops the
// suite with that error.
TEST(EvaluationTrials, AnInfrastructureFailureStopsTheSuiteAfterRecording) {
  Bench b;
  int calls = 0;
  ProcessRunner runner = [&](const ctx::Context&, const std::vector<std::string>&, const std::string&,
                             const std::string&, const std::vector<std::string>&) -> Error {
    ++calls;
    // The joined error keeps the cleanup marker beside the detail, and
    // IsProcessInfrastructureError must still recognise it after RunSuite has passed it on.
    return Join({ErrProcessCleanup(), Error::New("evaluation descendants did not exit before cleanup deadline")});
  };
  SuiteOutcome out = RunSuite(Bg(), b.home.zolvane_home(), b.Write(SuiteDoc(1, 2, 1)), runner);
  EXPECT_TRUE(IsProcessInfrastructureError(out.Err));
  // Only A's command is called: neither its grader nor variant B follows.
  EXPECT_EQ(calls, 1);
  // The stopped trial is not counted as completed, although its execution is in the store.
  EXPECT_EQ(out.Result.Completed, 0);
  em::Snapshot snap = b.Snap();
  ASSERT_EQ(snap.Executions.size(), 1u);
  EXPECT_EQ(snap.Executions[0].State, "infrastructure-error");
  EXPECT_TRUE(snap.Evaluations.empty());
  EXPECT_TRUE(b.NoTrialRootLeft());
}

// A fixture that cannot be copied ends the run before anything is
// recorded, and its trial root is gone.
TEST(EvaluationTrials, AFixtureThatCannotBeCopiedEndsTheRun) {
  Bench b;
  auto doc = SuiteDoc(1, 2, 1);
  // A valid suite as far as Load is concerned, because it does not look for the folder. The
  // failure comes only when the trial's workspace is made.
  Set(TaskOf(doc, 0), "fixture", "missing");
  int calls = 0;
  ProcessRunner runner = [&](const ctx::Context&, const std::vector<std::string>&, const std::string&,
                             const std::string&, const std::vector<std::string>&) {
    ++calls;
    return Error();
  };
  SuiteOutcome out = RunSuite(Bg(), b.home.zolvane_home(), b.Write(doc), runner);
  ASSERT_TRUE(out.Err);
  EXPECT_NE(out.Err.Message().find("missing"), std::string::npos) << out.Err.Message();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(out.Result.Completed, 0);
  // The suite's id is already in the result because loading succeeded before the copy failed.
  EXPECT_EQ(out.Result.SuiteID, "demo");
  EXPECT_TRUE(b.Snap().Executions.empty());
  EXPECT_TRUE(b.NoTrialRootLeft());

  zv::testing::WriteFile(b.home.home() + "/suite/linked/a", "a");
  // The link points to a regular file in the same folder, so even a link that stays inside the
  // fixture is refused.
  fs::create_symlink("a", b.home.home() + "/suite/linked/b");
  // An absolute path this time, used as it is and not joined to the suite's folder.
  Set(TaskOf(doc, 0), "fixture", b.home.home() + "/suite/linked");
  out = RunSuite(Bg(), b.home.zolvane_home(), b.Write(doc), runner);
  EXPECT_EQ(out.Err.Message(), "fixture contains a symlink");
  // The counter covers both runs, so neither of them reached a command.
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(b.NoTrialRootLeft());
}

TEST(EvaluationTrials, IsolatedEnvReplacesHomesInAnyCase) {
  ScopedEnv env;
  // Two spellings of one name: both must go, and a single upper-case entry takes their place.
  env.Set("TEMP", "/a");
  env.Set("tEmP", "/b");
  env.Set("ZV_EVAL_WORKSPACE", "/c");
  // The task id passes through this function untouched; a trial gets its own value at a later
  // step, which the end-to-end test checks by counting entries.
  env.Set("ZOLVANE_TASK_ID", "inherited");
  env.Set("KEEP_ME", "yes");
  std::vector<std::string> got = IsolatedEnv("/root", "/root/workspace", "");
  ASSERT_FALSE(got.empty());
  // The workspace and the receipt are the last two entries, in that order. An empty receipt path
  // still gives an entry, with nothing after the "=".
  EXPECT_EQ(got.back(), "ZV_EVAL_RECEIPT=");
  EXPECT_EQ(got[got.size() - 2], "ZV_EVAL_WORKSPACE=/root/workspace");
  int temps = 0;
  bool kept = false, inherited = false;
  for (const std::string& e : got) {
    std::string upper = e.substr(0, e.find('='));
    // toupper is defined only for unsigned char values and EOF, so a plain char that may be
    // negative is converted first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "TEMP") {
      ++temps;
      EXPECT_EQ(e, "TEMP=/root/TEMP");
    }
    kept = kept || e == "KEEP_ME=yes";
    inherited = inherited || e == "ZOLVANE_TASK_ID=inherited";
  }
  EXPECT_EQ(temps, 1);
  EXPECT_TRUE(kept);
  EXPECT_TRUE(inherited);
  // The redirected names follow the kept entries, in their fixed order.
  const size_t first = got.size() - 16;
  for (size_t i = 0; i < RedirectedNames().size(); ++i)
    EXPECT_EQ(got[first + i], RedirectedNames()[i] + "=/root/" + RedirectedNames()[i]);
}

}  // namespace
}  // namespace zv::evaluation
