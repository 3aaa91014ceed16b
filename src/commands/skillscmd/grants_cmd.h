// `zv skills grants`: the only place a user permits a skill script to run
// under the exec broker. add plans a grant from a verified copy of the
// stored tree, prints every permission and an advisory script audit, then
// records it; list and revoke read and change the grant file. All three stop
// before reading anything while the broker's preview gate is off, and none
// ever runs a script or an interpreter.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "core/execbroker/execbroker.h"

namespace zv::skillscmd {

struct GrantsDeps {
  // The product home; none: userenv::Home.
  std::function<Result<std::string>()> Home;
  // The interpreter look-up handed to every plan; none: PATH.
  execbroker::LookupFn LookPath;
};

std::unique_ptr<cmdtree::Command> NewGrantsCmdWith(GrantsDeps deps);

// The exit code and envelope code of a failure of these commands.
struct GrantsClassified {
  int exit = 1;
  std::string json = "unknown";
};
GrantsClassified ClassifyGrants(const Error& err);

}  // namespace zv::skillscmd
