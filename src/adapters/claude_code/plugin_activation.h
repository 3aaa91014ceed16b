// Making Claude Code load a kit delivered as a plugin of the local
// marketplace: the plugin is listed in marketplace.json, the claude program
// registers the marketplace, installs the plugin and updates an older copy,
// and the plugin is switched on in the scope's settings.json.
//
// One activation is one transaction over every Claude file it may touch.
// All of them, and the provider cache folder of the plugin, are captured
// before anything is written, their images are recorded after every own
// write and every claude command, and a failure takes back what this
// activation did, file by file, but never over content somebody else
// changed meanwhile (a rollback conflict, reported and left alone).
//
// Two results are not failures but records returned as errors: a program
// that cannot be run leaves the settings edited by hand and returns
// ManualActivationRequired; an update Claude Code did not take returns
// PluginUpdateRequired. Both name the commands the user must run.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "adapters/claude_code/plugin_settings.h"
#include "adapters/claude_code/pluginstate.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::framework {
struct EmitRequest;
}

namespace zv::claude_code {

struct ActivationFileSnapshot;

// "emitted plugin source boundary changed": part of every failure of the
// emitted source check; tested by identity.
const Error& ErrEmittedPluginSourceBoundary();

// --- Result records, each carried by an error (see As* below). ---

struct ManualActivationRequired {
  std::string MarketplaceArg;
  std::string PluginRef;
  ActivationScope Scope;
  std::string Message() const;
  Error ToError() const;
};

struct PluginUpdateRequired {
  std::string PluginRef;
  ActivationScope Scope;
  std::string Detail;
  std::string Message() const;
  Error ToError() const;
};

struct ManualDeactivationRequired {
  std::string PluginRef;
  ActivationScope Scope;
  std::string Message() const;
  Error ToError() const;
};

// The record carried anywhere in err, or null.
const ManualActivationRequired* AsManualActivationRequired(const Error& err);
const PluginUpdateRequired* AsPluginUpdateRequired(const Error& err);
const ManualDeactivationRequired* AsManualDeactivationRequired(const Error& err);

// --- Activation. ---

// None when the plugin is active; a ManualActivationRequired or
// PluginUpdateRequired record; otherwise a failure, after rollback.
Error ActivatePlugin(const ctx::Context& ctx, const std::string& plugin,
                     const ActivationConfig& cfg);

// The `version` of <plugin folder>/.claude-plugin/plugin.json, trimmed;
// empty when the file cannot be read or holds no text version.
std::string ReadEmittedPluginVersion(const std::string& plugin_dir);

// The top-level names of the provider cache folder whose content an
// activation captures: the recorded install folder and version (when
// installed before) and the emitted version, each version also with "+"
// replaced by "-".
std::set<std::string> ProviderCacheContentChildren(
    const std::optional<InstalledPluginRecord>& record, const std::string& emitted_version);

// Whether the manifest's pre-image existed, parsed and listed a plugin.
bool ActivationSnapshotHasAnyPlugin(const ActivationFileSnapshot& manifest);

// The check, the settings enablement through the snapshot, the check again;
// the first failure unchanged.
Status StageManualActivationSettings(const std::string& settings_path, const std::string& plugin,
                                     ActivationFileSnapshot* settings,
                                     const std::function<Error()>& check,
                                     const ActivationConfig& cfg);

// --- The emitted source check. ---

// Success without PreMutationCheck; otherwise the check's failure as
// ErrEmittedPluginSourceBoundary joined with
// "plugin activation: emitted source boundary changed: <cause>".
Error ValidateActivationSourceBoundary(const ActivationConfig& cfg);
// Runs the source check right before (a failure stops the run) and right
// after (joined to the run's answer) every command. cfg must outlive it.
ClaudeCLIRunner ActivationSourceBoundaryRunner(const ActivationConfig* cfg, ClaudeCLIRunner inner);

// --- Activation right after a plugin emission. ---

// Takes back what a manual activation wrote (plugin deactivation).
using PluginDeactivator = std::function<Error(const ctx::Context&, const std::string& plugin,
                                              const ActivationConfig& cfg)>;

struct EmittedPluginActivation {
  std::string PluginName;  // "zv-<kit>"
  bool UserScope = false;  // the plugin global destination
  // Proves the emitted plugin folder is still the one written.
  std::function<Error()> RootCheck;
  // The emitter's commit of its plugin writes, run at the commit point.
  std::function<Error()> Commit;
  ClaudeCLIRunner Runner;  // none: the default runner
  PluginDeactivator Deactivate;  // none: DeactivatePlugin
};

// Activates an emitted plugin, writing the project runtime ownership record
// at the commit point in the project scope. Answers a warning (possibly
// empty) for the two results that ask the user to run commands, else the
// failure.
Result<std::string> ActivateEmittedPlugin(const ctx::Context& ctx, const EmittedPluginActivation& a,
                                          const framework::EmitRequest& req);

}  // namespace zv::claude_code
