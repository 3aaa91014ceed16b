// A program run with released secrets: it starts directly (never through a
// shell) from what was checked, its two output streams pass through
// redactors that strike every released value out, and its status is handed
// back for the caller to pass on. The CI bundle run opens a bundle with the
// key a job holds and runs one program with its entries.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "secrets/secrets/age/age.h"
#include "secrets/secrets/exectarget.h"

namespace zv::secretrun {

// "the program ran and exited with status N": the process exits with N and
// zv prints nothing of its own.
Error ChildExitError(int code);
// "the program never started", wrapping the reason so checks on the chain
// (a changed program) see through it.
Error ChildNotStarted(const Error& reason);
bool IsChildNotStarted(const Error& err);

// Everything one start of a program needs.
struct ChildRun {
  secrets::ResolvedExec Resolved;  // verified again right before the start
  std::vector<std::string> Argv;   // element 0 as typed, and as the program sees it
  std::vector<std::string> Env;    // the whole child environment
  std::string Dir;
  io::Writer* Stdout = nullptr;
  io::Writer* Stderr = nullptr;
  // Variable name to value: every released form is struck out of the output.
  const std::map<std::string, age::SecretBytes>* Values = nullptr;
  // How long output is still read after the program exited.
  std::chrono::milliseconds Drain{5000};
};
// Runs the program: a ChildNotStarted error, another error (it ran, but
// waiting or relaying failed), or its exit code (128 + signal for a signal).
Result<int> RunChild(const ctx::Context& ctx, const ChildRun& run);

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

// What the command parsed for a bundle run, where the program's output
// goes, and how a refusal ends the run: Fail renders it with its exit code.
struct BundleRunOptions {
  std::string Path, Profile, KeyEnv;
  bool EnvGiven = false;  // --env was on the command line
  std::vector<std::string> Argv;
  io::Writer* Out = nullptr;
  io::Writer* Err = nullptr;
  RunFail Fail;
};
// The CI mode of `secrets run`: the bundle's entries go to the program, with
// no vault, grant, ledger or prompt; the key in the variable named is the
// whole authorization.
Error RunBundle(const ctx::Context& ctx, const BundleRunOptions& o);

}  // namespace zv::secretrun
