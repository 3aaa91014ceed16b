// `secrets run` and the pieces it shares with `secrets bundle`: the VAR=REF
// pair parser, the child process runner that relays a program's output
// through redactors and passes its status on, and the two outcomes that
// carry a run's end back to the command frame.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "cli/cmdtree/command.h"
#include "secrets/secrets/age/age.h"
#include "secrets/secrets/exectarget.h"

namespace zv::secretscmd {

struct RunBinding {
  std::string env, ref;
};
// Repeated VAR=REF pairs of the flag named, at most `max` of them, each
// name a variable a program may receive and none given twice (case
// ignored).
Result<std::vector<RunBinding>> ParseBindings(const std::vector<std::string>& pairs, size_t max,
                                              const std::string& flag);

// "the program ran and exited with status N": the process exits with N and
// zv prints nothing of its own.
Error ChildExitError(int code);
// "the program never started", wrapping the reason so checks on the chain
// (a changed program) see through it.
Error ChildNotStarted(const Error& reason);
bool IsChildNotStarted(const Error& err);

// Everything one start of a program needs.
struct ChildRun {
  secrets::ResolvedExec resolved;  // verified again right before the start
  std::vector<std::string> argv;   // element 0 as typed, and as the program sees it
  std::vector<std::string> env;    // the whole child environment
  std::string dir;
  io::Writer* stdout_ = nullptr;
  io::Writer* stderr_ = nullptr;
  // Variable name to value: every released form is struck out of the output.
  const std::map<std::string, age::SecretBytes>* values = nullptr;
  // How long output is still read after the program exited.
  std::chrono::milliseconds drain{5000};
};
// Runs the program: a ChildNotStarted error, another error (it ran, but
// waiting or relaying failed), or its exit code (128 + signal for a signal).
Result<int> RunChild(const ctx::Context& ctx, const ChildRun& run);

// The program started for a run; tests stand in one that changes the
// program first.
using ChildRunner = std::function<Result<int>(const ctx::Context&, const ChildRun&)>;
ChildRunner& ChildRunnerHook();

// The relay of an already found program (the CI bundle run), by path: its
// exit code, or an error when it could not start or its output could not
// be relayed.
Result<int> RunFoundProgram(const ctx::Context& ctx, const std::string& path, const std::vector<std::string>& argv,
                            const std::string& dir, const std::vector<std::string>& env, io::Writer* out,
                            io::Writer* err, const std::map<std::string, age::SecretBytes>& values);

// Events that run with the repository's secrets while the code under test
// may come from someone else's pull request: under GitHub Actions neither a
// bundle nor a lease is opened for them.
const std::set<std::string>& UntrustedCIEvents();

// A failure of `secrets run` with its exit code ("secrets run: ...").
using RunFail = std::function<Error(int code, Error err)>;

struct BundleRunOptions {
  std::string path, profile, key_env;
  bool env_given = false;  // --env was on the command line
};
// The CI mode of `secrets run`: the bundle's entries go to the program, with
// no vault, grant, ledger or prompt; the key in the variable named is the
// whole authorization.
Error RunBundle(cmdtree::Command& cmd, const std::vector<std::string>& argv, const BundleRunOptions& o,
                const RunFail& fail);

std::unique_ptr<cmdtree::Command> NewRunCmd();
std::unique_ptr<cmdtree::Command> NewBundleCmd();
std::unique_ptr<cmdtree::Command> NewTrustCmd();

}  // namespace zv::secretscmd
