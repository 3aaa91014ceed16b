// `zv self-update`: check the signed release manifest for a newer zv, plan
// an update without touching disk, apply it with --yes, switch the desktop
// auto-update on or off. Beside it live the lifecycle CLI gate, which makes
// sure the running zv is new enough before a kit lifecycle command touches
// a kit (updating it and running the same command line again under the new
// executable when it must), and the rollback hold, which keeps a home
// rolled back to v2 off releases of major version 3 and later.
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

// ---- the rollback hold --------------------------------------------------------

// "the v2 rollback changed while updating".
const Error& ErrRollbackChanged();

// The major version of a version text, or -1.
int ReleaseMajor(const std::string& version);
// Whether the release must not be installed because the home is held at v2.
bool HeldByRollback(const std::string& version);
// Ends the hold after the upgrade back to v3; checkpoint_id may be empty.
Error ReleaseRollbackHold(const std::string& home, const std::string& checkpoint_id);
// Hands updates.registry_url back from the rollback's pin.
Error ReleaseRollbackPin(const std::string& home);
// The major-upgrade advice of a check or dry run, or "".
// Formerly `checkpointAdvice`.
std::string MajorUpgradeAdvice(const std::string& running, const std::string& found);

// The replaceable reads of the hold and the checkpoint lookup.
struct RollbackHooks {
  std::function<std::pair<bool, Error>()> rollbackHoldActive;
  std::function<std::pair<bool, Error>(const std::string& version)> majorCheckpointExists;
};
// Formerly `rollbackHooks`.
RollbackHooks& RollbackHooksSlot();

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

// ---- the lifecycle CLI gate --------------------------------------------------

// "lifecycle CLI hard-gate": every refusal of the gate matches it.
const Error& ErrLifecycleHardGate();

Result<std::string> ResolveLifecycleChannel(const std::string& channel,
                                            const std::string& configured,
                                            const std::string& running);
Result<binaryupdate::LifecycleProbe> ProbeLifecycleCLI(const ctx::Context& ctx,
                                                       const binaryupdate::LifecycleOptions& o);
// Returns when the running zv may go on; after an update it runs the same
// command line again under the new executable and ends this process with
// that run's exit code.
Error EnsureLifecycleCLI(const ctx::Context& ctx, const binaryupdate::LifecycleOptions& o);

// The kit install preflight's hand-over to EnsureLifecycleCLI, in the mode
// that updates only as far as the kit requires; a network failure is
// tolerated while the running version already meets the requirement.
Error EnsureKitLifecycleCLI(const ctx::Context& ctx, const kitpreflight::LifecycleCLIRequest& req);
// Fills the kit engine's self-update slot with EnsureKitLifecycleCLI.
void InstallKitPreflightGate();

// The printed rerun command: registry user information removed, each
// argument that needs it in POSIX single quotes.
std::string LifecycleRerunCommand(const std::vector<std::string>& args);

// The replaceable operations of the gate.
struct LifecycleHooks {
  std::function<Result<binaryupdate::ApplyResult>(const ctx::Context&,
                                                  const binaryupdate::ApplyOptions&)>
      apply;
  std::function<Result<binaryupdate::InstallManager>(const ctx::Context&, const std::string&)>
      detectInstallManager;
  // Whether a Windows replacement is still in flight (never elsewhere).
  std::function<Result<bool>(const std::string& home, const std::string& executable)>
      windowsReplacementPending;
  // Runs the command line again under the updated executable
  // (reexecLifecycleProcess); on success it ends the process and does not
  // return.
  std::function<Error(const ctx::Context&, const std::string& executable,
                      const std::vector<std::string>& args, const std::vector<std::string>& env)>
      reexec;
};
// Formerly `lifecycleHooks`.
LifecycleHooks& LifecycleHooksSlot();

// ---- the re-execution ----------------------------------------------------------

// The marker of a run again: "ZV_LIFECYCLE_REEXEC_DEPTH=<any value>".
bool HasReexecMarker(const std::vector<std::string>& env);

// Runs exe with the command line's arguments (program first), this
// process's standard streams and env with "ZV_LIFECYCLE_REEXEC_DEPTH=1"
// appended, the child and all it starts in a group killed when closed;
// then ends this process with the child's exit code (1 when it has none).
// Returns only on failure: a marker already present, a child that cannot
// start, or a context that ended (the child then gets 3 s before its whole
// group is ended).
Error ReexecLifecycleProcess(const ctx::Context& ctx, const std::string& executable,
                             const std::vector<std::string>& command_line,
                             const std::vector<std::string>& env);

}  // namespace zv::selfupdatecmd
