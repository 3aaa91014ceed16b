// `zv rollback --to v2`: the way back from the skill store to the legacy
// (v2) state a pre-upgrade checkpoint captured. The command checks its
// flags, shows the plan, asks (or needs --yes), takes the kit lifecycle lock
// and the auto-update run lock, and runs the resumable rollback with its
// own four hooks: freezing updates in config.yaml, pinning binary updates
// to the v2 release manifest, installing the pinned v2 CLI (with
// --install-v2) and running `zv doctor`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "cli/cmdtree/tree.h"
#include "state/backups/rollback_journal.h"
#include "state/binaryupdate/apply.h"

namespace zv::rollbackcmd {

std::unique_ptr<cmdtree::Command> NewCmd(const cmdtree::Metadata& meta);

// What the command does outside this process; tests replace them.
struct Deps {
  // The running executable (binaryupdate::RunningExecutable when empty).
  std::function<Result<std::string>()> executable;
  // The signed self-update apply (binaryupdate::Apply when empty).
  std::function<Result<binaryupdate::ApplyResult>(const ctx::Context&,
                                                  const binaryupdate::ApplyOptions&)>
      apply;
  // The health check's time limit.
  std::chrono::milliseconds doctorBudget{180000};
};
// Formerly `newCmdWith`.
std::unique_ptr<cmdtree::Command> NewCmdWithDeps(const std::string& version, Deps deps);

// The hooks, for their tests. The home is the product home.
Error FreezeUpdates(const std::string& home);
Result<std::optional<backups::RollbackUpdatePin>> PinUpdates(
    const std::string& home, const backups::CheckpointRestoration& r);
Result<backups::RollbackInstall> InstallPinned(const ctx::Context& ctx, const Deps& deps,
                                               const std::string& home,
                                               const std::string& running,
                                               const backups::CheckpointRestoration& r);
Result<backups::RollbackDoctor> RunDoctor(const ctx::Context& ctx, const Deps& deps);

// The plain text of a plan or a run.
std::string RenderReport(const backups::RollbackReport& rep);

}  // namespace zv::rollbackcmd
