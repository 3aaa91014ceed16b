// The runtime spec of `zv update` (--target, alias --runtime): its grammar,
// the aliases that become canonical runtime ids, the runtime ids each scope
// accepts, and the refusals.
#pragma once

#include <string>
#include <vector>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"

namespace zv::updatecmd {

std::vector<std::string> SplitRuntimeTargets(const std::string& spec);
Result<std::vector<std::string>> ParseRuntimeTargetSpec(const std::string& spec,
                                                        const std::vector<std::string>& valid);
std::string CanonicalRuntimeSpec(const std::string& spec);
// One canonical spec from the two alias flags, counting only given ones.
Result<std::string> ResolveRuntimeSpec(cmdtree::Command& cmd, const std::string& target,
                                       const std::string& runtime);
Result<std::string> ResolveProjectRuntime(const std::string& spec);

std::vector<std::string> ProjectRemoteTargetIDs();
std::vector<std::string> GlobalRefreshTargetIDs();
std::vector<std::string> GlobalRemoteTargetIDs();
// The global refresh targets the registry does not serve: those outside
// the remote-capable list the update reads (hooks().globalRemoteTargetIDs).
std::vector<std::string> GlobalLocalOnlyTargetIDs();
std::vector<std::string> WizardTargetIDs();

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
