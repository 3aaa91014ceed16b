// `secrets run` and the pieces it shares with `secrets bundle`: the VAR=REF
// pair parser and the seam a run starts its program through (the runner
// itself, the bundle run and the outcomes a run ends with are in
// secrets/secretrun).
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

std::unique_ptr<cmdtree::Command> NewRunCmd();
std::unique_ptr<cmdtree::Command> NewBundleCmd();
std::unique_ptr<cmdtree::Command> NewTrustCmd();

}  // namespace zv::secretscmd
