// `zv self-update`: check the signed release manifest for a newer zv, plan
// an update without touching disk, apply it with --yes, switch the desktop
// auto-update on or off. The lifecycle gate and the rollback hold it obeys
// are state/binarylifecycle's; this package hands the kit install's
// preflight over to that gate.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "cli/cmdtree/command.h"
#include "cli/cmdtree/tree.h"
#include "kits/kitpreflight/kitpreflight.h"
#include "state/binaryupdate/apply.h"
#include "state/binaryupdate/lifecycle.h"
#include "state/binaryupdate/target.h"

namespace zv::selfupdatecmd {

// ---- the command -------------------------------------------------------------

std::unique_ptr<cmdtree::Command> NewCmd(const cmdtree::Metadata& meta);

// The internal constructor: the executable to update and the manager
// detector (both empty: the running executable, DetectInstallManager).
std::unique_ptr<cmdtree::Command> NewCmdWith(const std::string& version,
                                             const std::string& executable_path,
                                             binaryupdate::InstallManagerDetector detector);

// The error of the package's commands: the exit code and the cause
// ("self-update failed" when there is none).
Error CommandError(int code, Error err);

// The hidden `self-update-handoff` command the staged hand-off's helper runs.
std::unique_ptr<cmdtree::Command> NewHandoffCmd(const cmdtree::Metadata& meta);

// The completion that command runs (CompleteWindowsHandoff), replaceable.
using HandoffCompletion = std::function<Error(
    const ctx::Context&, const std::string& home, int64_t parent_pid,
    const std::string& ready_path, const std::string& transaction_id,
    const std::string& state_digest)>;
// Formerly `handoffCompletion`.
HandoffCompletion& HandoffCompletionSlot();

// ---- the kit preflight's gate ------------------------------------------------

// The kit install preflight's hand-over to EnsureLifecycleCLI, in the mode
// that updates only as far as the kit requires; a network failure is
// tolerated while the running version already meets the requirement.
Error EnsureKitLifecycleCLI(const ctx::Context& ctx, const kitpreflight::LifecycleCLIRequest& req);
// Fills the kit engine's self-update slot with EnsureKitLifecycleCLI.
void InstallKitPreflightGate();

}  // namespace zv::selfupdatecmd
