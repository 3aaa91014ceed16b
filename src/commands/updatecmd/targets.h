// The runtime spec of `zv update` as the command reads it: the two alias
// flags, the user-level targets the registry does not serve, and the
// wizard's refusals. The grammar and the runtime ids each scope accepts are
// kits/kitupdate's (targets.h).
#pragma once

#include <string>
#include <vector>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"

namespace zv::updatecmd {

// One canonical spec from the two alias flags, counting only given ones.
Result<std::string> ResolveRuntimeSpec(cmdtree::Command& cmd, const std::string& target,
                                       const std::string& runtime);

// The global refresh targets the registry does not serve: those outside
// the remote-capable list the update reads (hooks().globalRemoteTargetIDs).
std::vector<std::string> GlobalLocalOnlyTargetIDs();

struct WizardRuntimeOptions {
  std::string runtimeSpec;
  bool remote = true;
  bool remoteSet = false;
  bool local = false;
  bool localSet = false;
};
Error ValidateWizardRuntimeSpec(const WizardRuntimeOptions& o);
struct WizardGlobalSpec {
  std::string spec;
  std::vector<std::string> ignored;
  bool anyLeft = false;
};
Result<WizardGlobalSpec> GlobalWizardRuntimeSpec(const std::string& spec, bool remote);

}  // namespace zv::updatecmd
