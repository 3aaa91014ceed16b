// The commands that write a recorded skill evolution candidate into a
// personal kit or take it back out (evolution apply and rollback, the
// review's approve): their shared flags and exit table, and the rollback
// they run. The apply itself is kits/skillevolution's.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "cli/help/helpspec.h"
#include "kits/skillevolution/skillevolution.h"

namespace zv::skillscmd {

// The rollback plan: a preview when dryRun, else the restored state.
Result<skillevolution::EvolutionPlanData> EvolveRollback(const ctx::Context& ctx, const std::string& home, const std::string& id,
                                         bool dryRun, const std::function<void(const std::string&)>& warn);

// The flags of a command that applies a candidate: evolution apply and the
// review's approve take the same four.
struct ApplyFlags {
  std::string KitsDir, Into, Plan;
  bool DryRun = false;
};
void AddApplyFlags(cmdtree::Command& cmd, ApplyFlags& f);
// The exit table of the commands that write a candidate into a kit
// (evolution apply and rollback, the review's approve).
const std::vector<help::ExitCode>& EvolveWriteExitCodes();

std::unique_ptr<cmdtree::Command> NewEvolutionApplyCmd();
std::unique_ptr<cmdtree::Command> NewEvolutionRollbackCmd();

}  // namespace zv::skillscmd
