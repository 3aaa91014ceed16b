// Moving a kit between its two Claude Code delivery modes in one scope: the
// native files under the Claude home or the project's .claude folder, and
// the "zv-<kit>" plugin of the "zolvane-local" marketplace. When both are
// active, commands and rules load twice and hooks run twice, so the mode
// that is not wanted is taken out before (plugin) or after (native) the
// wanted one is written.
#pragma once

#include <string>
#include <vector>

#include "adapters/claude_code/homes.h"
#include "adapters/claude_code/plugin_settings.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "commands/kitcmd/run.h"
#include "runtime/installtxn/routepaths.h"

namespace zv::claude_code {
struct ClaudeTakeoverResult;
}

namespace zv::kitcmd {

inline constexpr const char* kPluginToNative = "plugin-to-native";
inline constexpr const char* kNativeToPlugin = "native-to-plugin";

inline constexpr const char* kModeSwitchRestartWarning =
    "restart Claude Code to finish the install-mode switch; a running session still references "
    "the previous mode's hook scripts until it reloads";

struct PendingInstallModeTransition {
  std::string Kind;  // kPluginToNative, kNativeToPlugin or ""
  claude_code::InstallModes Modes;
  claude_code::InstallModes ProjectModes;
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
Error ValidateInstallModeTransitionAuthorization(const InitParams& params,
                                                 const PendingInstallModeTransition& pending);

// Whether root/.zolvane/install-manifest.json is a manifest naming kit.
bool HasZolvaneInstallManifestForKit(const std::string& root, const std::string& kit);

// Takes the plugin out of Claude Code's configuration. A missing claude
// program is a warning naming the command to run by hand.
Result<std::vector<std::string>> DeactivateClaudePluginState(
    const ctx::Context& ctx, const std::string& kit, const claude_code::ActivationConfig& cfg);

// Deactivates each target plugin and removes its source tree when the tree
// carries the kit's install manifest; files the user changed stay and are
// reported. A tree without that provenance is left on disk.
TransitionLines RemovePluginInstallForNativeTransition(const ctx::Context& ctx,
                                                       const std::string& claude_home,
                                                       const InitParams& params,
                                                       const PendingInstallModeTransition& pending);

// The native global install first clears stale plugin marketplace residue.
TransitionLines CleanupClaudePluginModeResidue(const std::string& claude_home,
                                               const InitParams& params);

// A transition must be restorable: when the caller has no snapshot yet (an
// empty or absent takeover result) one is taken of what the switch changes.
Error EnsureInstallModeTransitionSnapshot(const ctx::Context& ctx, const std::string& claude_home,
                                          claude_code::ClaudeTakeoverResult* takeover,
                                          const InitParams& params,
                                          const PendingInstallModeTransition& pending);

// Authorisation, residue clean-up, the snapshot, and for plugin-to-native
// the removal of the plugin installs. A native-to-plugin switch removes the
// native install only after the plugin was activated, elsewhere.
TransitionLines ApplyInstallModeTransitionWithPending(const ctx::Context& ctx,
                                                      const std::string& claude_home,
                                                      claude_code::ClaudeTakeoverResult* takeover,
                                                      const InitParams& params,
                                                      const PendingInstallModeTransition& pending);

}  // namespace zv::kitcmd
