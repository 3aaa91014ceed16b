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
#include "secrets/secretrun/secretrun.h"

namespace zv::secretscmd {

struct RunBinding {
  std::string env, ref;
};
// Repeated VAR=REF pairs of the flag named, at most `max` of them, each
// name a variable a program may receive and none given twice (case
// ignored).
Result<std::vector<RunBinding>> ParseBindings(const std::vector<std::string>& pairs, size_t max,
                                              const std::string& flag);

// The program started for a run; tests stand in one that changes the
// program first.
using ChildRunner = std::function<Result<int>(const ctx::Context&, const secretrun::ChildRun&)>;
ChildRunner& ChildRunnerHook();

// Events that run with the repository's secrets while the code under test
// may come from someone else's pull request: under GitHub Actions neither a
// bundle nor a lease is opened for them.
const std::set<std::string>& UntrustedCIEvents();

// A failure of `secrets run` with its exit code ("secrets run: ...").
using RunFail = std::function<Error(int code, Error err)>;

// What the command parsed for a bundle run, where the program's output
// goes, and how a refusal ends the run: fail renders it with its exit code.
struct BundleRunOptions {
  std::string path, profile, key_env;
  bool env_given = false;  // --env was on the command line
  std::vector<std::string> argv;
  io::Writer* out = nullptr;
  io::Writer* err = nullptr;
  RunFail fail;
};
// The CI mode of `secrets run`: the bundle's entries go to the program, with
// no vault, grant, ledger or prompt; the key in the variable named is the
// whole authorization.
Error RunBundle(const ctx::Context& ctx, const BundleRunOptions& o);

std::unique_ptr<cmdtree::Command> NewRunCmd();
std::unique_ptr<cmdtree::Command> NewBundleCmd();
std::unique_ptr<cmdtree::Command> NewTrustCmd();

}  // namespace zv::secretscmd
