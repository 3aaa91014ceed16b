// Trusted evaluation suites: a suite file names tasks (a fixture folder, a
// prompt, a grader) and at least two variants (a harness command); every
// task runs with every variant a number of times, each trial in a fresh
// private folder under the system temporary folder, with its own copy of
// the fixture and every home and temporary variable pointed into it. Each
// trial is recorded as an execution, running then final, with the grader's
// evaluation, through the effectiveness service, and only with local
// measurement on.
//
// Every command a trial or grader starts runs contained: it is stopped
// before its first instruction until it is in its own process group, the
// runner collects orphans while it runs, and at the end every process whose
// parent chain leads back to the run is killed and waited for. A failure of
// that machinery is an infrastructure error, told apart from the command's
// own failure. The folders are not an operating-system sandbox: the
// commands run with the user's rights. Design notes: docs/design/evaluation.md.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/effectivenessmodel/records.h"

namespace zv::evaluation {

struct Task {
  std::string ID, Type, Cohort, Split, Fixture, Prompt;
  std::vector<std::string> Grader;
  int64_t TimeoutSeconds = 0;
  std::optional<int64_t> CostBudgetMicros;
};

struct Variant {
  std::string ID;
  std::vector<std::string> Command;
  std::string Runtime, RuntimeVersion, RequestedModel;
  effectivenessmodel::Identity Agent;
  std::vector<effectivenessmodel::Identity> Skills;
  std::string HarnessRevision;
};

struct Suite {
  int64_t SchemaVersion = 0;
  std::string ID, Revision, Track;
  int64_t Trials = 0;
  std::vector<Task> Tasks;
  std::vector<Variant> Variants;
};

// Reads and checks a suite (at most its first 2 MiB; unknown members and
// trailing data refused); the first failing rule is the error. Only reads.
Result<Suite> Load(const std::string& path);

// Runs one command: (context, program and arguments, working folder,
// standard input, the whole environment). An error or nothing.
using ProcessRunner =
    std::function<Error(const ctx::Context& ctx, const std::vector<std::string>& command,
                        const std::string& dir, const std::string& input,
                        const std::vector<std::string>& env)>;

// The contained runner: output discarded, the environment deduplicated with
// the last entry of a name kept. "empty evaluation command" for an empty
// program; a program that cannot start gives its start error; a non-zero
// exit gives an error that ExitStatusOf reads; containment and cleanup
// failures are infrastructure errors.
Error RunProcess(const ctx::Context& ctx, const std::vector<std::string>& command,
                 const std::string& dir, const std::string& input,
                 const std::vector<std::string>& env);
// True for "evaluation process containment failed" and "evaluation process
// cleanup failed", or an error that wraps either.
bool IsProcessInfrastructureError(const Error& err);

// The exit of a command that ran to an end: its code (1 when the run ended
// it), or the signal that ended it.
struct ExitStatus {
  int Code = 0;
  int Signal = 0;
};
// The exit an error of RunProcess carries, or nullptr.
const ExitStatus* ExitStatusOf(const Error& err);

// The environment with each name kept once, in the place and with the
// value of its last entry: the process start gives the last entry of a name
// precedence, which the system's own lookup (first entry) would not.
std::vector<std::string> LastEntryWins(const std::vector<std::string>& env);

// The answer of a suite run.
struct SuiteResult {
  std::string ExperimentID, SuiteID;
  int64_t Trials = 0, Completed = 0, Failed = 0;
  std::vector<std::string> Warnings;
};
json::Value ToJSON(const SuiteResult& r);

// Loads the suite, requires local measurement in the home's store, and runs
// every trial one at a time, recording each. The result comes back filled as
// far as the run got; it is the zero result after a load or consent failure.
// A run whose caller cancelled it returns the context's error after
// recording the cancelled trial.
struct SuiteOutcome {
  SuiteResult Result;
  Error Err;
};
SuiteOutcome RunSuite(const ctx::Context& ctx, const std::string& home,
                      const std::string& suite_path, const ProcessRunner& runner);

// One trial and its grading, as RunSuite runs it (repetition counted from 0).
struct TrialOutcome {
  effectivenessmodel::Execution Execution;
  std::optional<effectivenessmodel::Evaluation> Evaluation;
  Error Err;
};
TrialOutcome RunTrial(const ctx::Context& ctx, const std::string& suite_dir, int64_t repetition,
                      const std::string& experiment_id, const std::string& home, const Suite& suite,
                      const Task& task, const Variant& variant, const ProcessRunner& runner);

// Copies the fixture folder into workspace (refusing links and special
// files, leaving out .git, node_modules, .zolvane, .codex and .claude) and
// returns its digest over relative paths, contents and executable bits.
Result<std::string> CopyFixture(const std::string& fixture, const std::string& workspace);

// The trial environment: the process environment without its homes,
// temporary folders and evaluation variables, then each redirected name
// pointing at its folder in the trial root, ZV_EVAL_WORKSPACE and
// ZV_EVAL_RECEIPT (empty when receipt is). Creates nothing.
std::vector<std::string> IsolatedEnv(const std::string& trial_root, const std::string& workspace,
                                      const std::string& receipt);
// The 14 redirected names, in the order their folders are made.
const std::vector<std::string>& RedirectedNames();

// What a trial command or a grader may leave at ZV_EVAL_RECEIPT.
struct Receipt {
  std::string Model, Provider;
  std::optional<effectivenessmodel::Usage> Usage;
  std::optional<effectivenessmodel::Cost> Cost;
};
// A regular file of at most 64 KiB holding one strict receipt; anything
// else is no receipt, never an error.
std::optional<Receipt> ReadReceipt(const std::string& path);

// Grades a trial with the task's grader (repetition counted from 0). The
// error is only an infrastructure error of the grader's run.
struct Grading {
  effectivenessmodel::Evaluation Evaluation;
  Error Err;
};
Grading RunGrader(const ctx::Context& ctx, const std::string& trial_root,
                  const std::string& suite_dir, int64_t repetition, const ProcessRunner& runner,
                  const Suite& suite, const Task& task,
                  const effectivenessmodel::Execution& execution,
                  const std::vector<std::string>& trial_env);

}  // namespace zv::evaluation
