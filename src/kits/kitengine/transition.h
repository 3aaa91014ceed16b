// Moving a kit between its two Claude Code delivery modes in one scope: the
// native files under the Claude home or the project's .claude folder, and
// the "zv-<kit>" plugin of the "zolvane-local" marketplace. When both are
// active, commands and rules load twice and hooks run twice, so the mode
// that is not wanted is taken out before (plugin) or after (native) the
// wanted one is written.
//
// A switch between Claude Code plugin and native delivery
// (transition.cpp) removes the mode it leaves with this planner and
// executor, both ways, inside the install-mode transaction: there is no second
// removal.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "adapters/framework/installmodes.h"
#include "adapters/framework/pluginactivation.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "kits/kitengine/run.h"
#include "install/installtxn/routepaths.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::installtxn {
class InstallModeTransaction;
}
namespace zv::io {
class Writer;
}

namespace zv::kitengine {

inline constexpr const char* kPluginToNative = "plugin-to-native";
inline constexpr const char* kNativeToPlugin = "native-to-plugin";

inline constexpr const char* kModeSwitchRestartWarning =
    "restart Claude Code to finish the install-mode switch; a running session still references "
    "the previous mode's hook scripts until it reloads";

struct PendingInstallModeTransition {
  std::string Kind;  // kPluginToNative, kNativeToPlugin or ""
  framework::InstallModes Modes;
  framework::InstallModes ProjectModes;
  std::string ProjectDir;
  std::vector<installtxn::PluginTransitionTarget> PluginTargets;
  bool Required() const { return !Kind.empty(); }
  // The view the install-mode transaction reads.
  installtxn::PendingInstallModeTransition ForTransaction() const;
};

// What carrying out a transition did: change lines for the install result
// and warning lines. Both hold what was gathered before a failure too.
struct TransitionLines {
  std::vector<std::string> changes;
  std::vector<std::string> warnings;
  Error err;
};

// The sentence the prompt and the refusals use for a transition kind.
std::string InstallModeTransitionDescription(const std::string& kit, const std::string& kind);

// The refusal of a native-to-plugin switch the user did not ask for.
Error NativeToPluginExplicitIntentError(const std::string& kit);

// Refuses a pending transition that was not approved, or a native-to-plugin
// switch without --switch-to-plugin.
Error ValidateInstallModeTransitionAuthorization(const InstallRequest& params,
                                                 const PendingInstallModeTransition& pending);

// Whether root/.zolvane/install-manifest.json is a manifest naming kit.
bool HasZolvaneInstallManifestForKit(const std::string& root, const std::string& kit);

// Takes the plugin out of Claude Code's configuration. A missing claude
// program is a warning naming the command to run by hand.
Result<std::vector<std::string>> DeactivateClaudePluginState(
    const ctx::Context& ctx, const std::string& kit, const framework::PluginActivation& cfg);

// Deactivates each target plugin and removes its source tree when the tree
// carries the kit's install manifest; files the user changed stay and are
// reported. A tree without that provenance is left on disk.
TransitionLines RemovePluginInstallForNativeTransition(const ctx::Context& ctx,
                                                       const std::string& claude_home,
                                                       const InstallRequest& params,
                                                       const PendingInstallModeTransition& pending);

// The native global install first clears stale plugin marketplace residue.
TransitionLines CleanupClaudePluginModeResidue(const std::string& claude_home,
                                               const InstallRequest& params,
                                               runtimeinfo::Destination destination);

// A transition must be restorable: when the caller has no snapshot yet (an
// empty or absent takeover result) one is taken of what the switch changes.
Error EnsureInstallModeTransitionSnapshot(const ctx::Context& ctx, const std::string& claude_home,
                                          framework::HomeTakeover* takeover,
                                          const InstallRequest& params,
                                          const PendingInstallModeTransition& pending);

// Authorisation, residue clean-up, the snapshot, and for plugin-to-native
// the removal of the plugin installs. A native-to-plugin switch removes the
// native install only after the plugin was activated, elsewhere.
TransitionLines ApplyInstallModeTransitionWithPending(const ctx::Context& ctx,
                                                      const std::string& claude_home,
                                                      framework::HomeTakeover* takeover,
                                                      const InstallRequest& params,
                                                      const PendingInstallModeTransition& pending,
                                                      runtimeinfo::Destination destination);

// ---- The install run's side. ----

// The pending transition of an install request bound for destination; none
// for build-only runs or without the "claude-code" target. The form without
// a destination resolves it from the request, for callers ahead of a run.
Result<PendingInstallModeTransition> DetectPendingInstallModeTransition(
    const InstallRequest& params, runtimeinfo::Destination destination);
Result<PendingInstallModeTransition> DetectPendingInstallModeTransition(
    const InstallRequest& params);

// At most one line: the same kit is also installed in the other scope.
std::vector<std::string> InstallModeCoexistenceWarnings(
    runtimeinfo::Destination destination, const PendingInstallModeTransition& pending);

struct InstallModeTransitionPrompt {
  std::string Kit;
  std::string Kind;
  io::Writer* Out = nullptr;  // the command's error stream
  std::istream* In = nullptr;
  bool StdinIsTerminal = false;
  bool Yes = false;
  bool SwitchToPlugin = false;
  bool NoInteractive = false;
  bool Quiet = false;
};
// None when the transition may go ahead; a refusal, or ErrInstallAborted when
// the user declined.
Error RunInstallModeTransitionPrompt(const InstallModeTransitionPrompt& req);

// The authorisation, then for a native-to-plugin switch the provenance of
// the native install that would be removed.
Error ValidateInstallModeTransitionPreconditions(const InstallRequest& params,
                                                 const PendingInstallModeTransition& pending,
                                                 runtimeinfo::Destination destination);

// The lifecycle root of the same-scope native install a plugin install
// replaces; not found for other destinations.
struct NativeRoot {
  std::string root;
  bool found = false;
};
Result<NativeRoot> NativeInstallRootForPluginTransition(const InstallRequest& params,
                                                        runtimeinfo::Destination destination);

// Removes the same-scope native install once the plugin is active: first
// the registrations in settings.json that run the kit's own hook scripts or
// status line (registrations changed by hand are named in the warnings),
// then the kit's unchanged files, then its lifecycle folder.
TransitionLines RemoveNativeInstallForPluginTransition(const ctx::Context& ctx,
                                                       const InstallRequest& params,
                                                       runtimeinfo::Destination destination);
TransitionLines FinalizeNativeToPluginTransition(const ctx::Context& ctx,
                                                 const InstallRequest& params,
                                                 runtimeinfo::Destination destination);

// A switch carried out around one install run, under the lifecycle lock:
// Begin detects again, checks, takes the install-mode transaction's snapshot
// and takes a plugin install out before the native files are written;
// Finish removes a replaced native install after the plugin install
// succeeded and commits, or rolls everything back when the run failed.
struct InstallModeSwitch {
  // The run's destination.
  runtimeinfo::Destination destination = runtimeinfo::Destination::kNone;  // NOLINT(readability-identifier-naming)
  PendingInstallModeTransition pending;
  std::unique_ptr<installtxn::InstallModeTransaction> txn;
  TransitionLines lines;
  ~InstallModeSwitch();
};
Result<std::unique_ptr<InstallModeSwitch>> BeginInstallModeSwitch(
    const ctx::Context& ctx, const InstallRequest& params, runtimeinfo::Destination destination);
// Returns run's result with the change and warning lines added, or the
// failure (with the snapshot to restore from when a rollback refused).
Result<InstallOutcome> FinishInstallModeSwitch(const ctx::Context& ctx, const InstallRequest& params,
                                          InstallModeSwitch* sw, Result<InstallOutcome> run);

}  // namespace zv::kitengine
