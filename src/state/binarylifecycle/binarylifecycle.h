// The binary lifecycle service: the gate that makes sure the running zv is
// new enough before a kit lifecycle command touches a kit (updating it and
// running the same command line again under the new executable when it
// must), the probe the scheduled update asks, and the rollback hold, which
// keeps a home rolled back to v2 off releases of major version 3 and later.
// The self-update command, the kit update, the scheduled update and the
// window's updater all call it; the request and the answer are named in
// binaryupdate/lifecycle.h.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/binaryupdate/apply.h"
#include "state/binaryupdate/lifecycle.h"
#include "state/binaryupdate/target.h"

namespace zv::binarylifecycle {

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
std::string MajorUpgradeAdvice(const std::string& running, const std::string& found);

// The replaceable reads of the hold and the checkpoint lookup.
struct RollbackHooks {
  // NOLINTNEXTLINE(readability-identifier-naming)
  std::function<std::pair<bool, Error>()> rollbackHoldActive;
  // NOLINTNEXTLINE(readability-identifier-naming)
  std::function<std::pair<bool, Error>(const std::string& version)> majorCheckpointExists;
};
RollbackHooks& RollbackHooksSlot();

// ---- the lifecycle CLI gate --------------------------------------------------

Result<std::string> ResolveLifecycleChannel(const std::string& channel,
                                            const std::string& configured,
                                            const std::string& running);
Result<binaryupdate::LifecycleProbe> ProbeLifecycleCLI(const ctx::Context& ctx,
                                                       const binaryupdate::LifecycleOptions& o);
// Returns when the running zv may go on; after an update it runs the same
// command line again under the new executable and ends this process with
// that run's exit code. Every refusal matches binaryupdate::ErrLifecycleHardGate.
Error EnsureLifecycleCLI(const ctx::Context& ctx, const binaryupdate::LifecycleOptions& o);

// The printed rerun command: registry user information removed, each
// argument that needs it in POSIX single quotes.
std::string LifecycleRerunCommand(const std::vector<std::string>& args);

// The replaceable operations of the gate.
struct LifecycleHooks {
  std::function<Result<binaryupdate::ApplyResult>(const ctx::Context&,
                                                  const binaryupdate::ApplyOptions&)>
      apply;  // NOLINT(readability-identifier-naming)
  std::function<Result<binaryupdate::InstallManager>(const ctx::Context&, const std::string&)>
      detectInstallManager;  // NOLINT(readability-identifier-naming)
  // Whether a Windows replacement is still in flight (never elsewhere).
  std::function<Result<bool>(const std::string& home, const std::string& executable)>
      windowsReplacementPending;  // NOLINT(readability-identifier-naming)
  // Runs the command line again under the updated executable
  // (ReexecLifecycleProcess); on success it ends the process and does not
  // return.
  std::function<Error(const ctx::Context&, const std::string& executable,
                      const std::vector<std::string>& args, const std::vector<std::string>& env)>
      reexec;  // NOLINT(readability-identifier-naming)
};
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

}  // namespace zv::binarylifecycle
