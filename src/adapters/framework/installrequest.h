// The request of one kit install run, as the install command builds it
// from its flags and every step of the run reads it, the runtimes' own
// steps (their rows' hooks) among them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/framework/freshplan.h"
#include "adapters/framework/skills.h"
#include "core/remote_registry/materialize.h"
#include "secrets/auth/session.h"

namespace zv::kitsource {
class Source;
}

namespace zv::framework {

// The skill projections of one install, as a plan-only run returns them:
// every planned alias of every target, in target order.
struct SkillProjectionPlan {
  std::string Kit;
  std::string ProjectDir;  // empty for a user-level install
  std::vector<SkillProjection> Projections;
};

struct SkillSelection {
  std::vector<std::string> Include;
  std::vector<std::string> Exclude;
  bool SelectInteractive = false;
  bool AllowMissing = false;
  bool AllowEmpty = false;
};

// The options of one install that only a runtime offering a capability
// understands, grouped by that capability (PluginDeliveryCapability,
// LegacyLayoutCapability in behaviour.h) and read only where a row offers
// it; the rest of the request is what every runtime understands.
struct PluginDeliveryOptions {
  // Deliver the kit as the runtime's plugin at the chosen scope.
  bool SwitchToPlugin = false;
};
struct LegacyLayoutOptions {
  // A refresh may move the legacy product's skills aside.
  bool AllowMigration = false;
};
struct CapabilityOptions {
  PluginDeliveryOptions PluginDelivery;
  LegacyLayoutOptions LegacyLayouts;
};

// The request of one install run.
struct InstallRequest {
  std::string kitName;
  std::string kitsDir;
  std::vector<std::string> neutralPackages;
  bool buildOnly = false;
  std::string outDir;
  bool force = false;
  bool userForce = false;
  bool fresh = false;
  std::string freshAcceptedRiskToken;
  // The risks the user accepted with that token, and, at a terminal, how the
  // run asks again when the plan made under the lock needs a new
  // confirmation (reason "risks-changed" or "snapshot-unverified").
  std::vector<FreshRisk> freshAcceptedRisks;
  std::function<Error(const FreshPlan& plan, const std::string& reason)> confirmFreshRisks;
  // The digests of the plan the user confirmed: the plan made again under
  // the lock takes them for the files that did not change since.
  std::shared_ptr<const FreshInventory> freshConfirmedInventory;
  bool zipSkills = false;
  std::vector<std::string> targets;
  bool global = false;
  std::string baseDir;  // empty: the working directory
  bool noBackup = false;
  bool remote = false;
  std::string registryURL;
  std::string channel;
  std::string channelSource;
  std::string lifecycleChannel;
  std::string version;
  std::string currentVersion;
  bool yes = false;
  bool refresh = false;
  // Rebuild an unreadable native ownership record from the files on disk
  // (a forced refresh after a recovery snapshot).
  bool rebuildOwnership = false;
  // Every word of the original command line after the program name, so a
  // continuation after a self-update repeats the command as typed.
  std::vector<std::string> lifecycleArgs;
  SkillSelection skillSelection;
  std::function<void(const std::string&)> progress;
  // Warning lines raised before the report exists (the lifecycle lock's
  // patience notice, rollback conflicts of an interrupted install it rolled
  // back). Dropped when unset.
  std::function<void(const std::string&)> warn;
  // A pending native/plugin delivery change the caller already approved.
  bool modeTransitionApproved = false;
  // The kind of switch that was approved; empty accepts any.
  std::string approvedTransitionKind;
  // "" or e.g. "migration-owned", which exempts the install from the
  // legacy-project guard.
  std::string installLifecycleIntent;
  // Refuse a user-level Claude Code run on a Claude home holding content
  // this system did not write, instead of taking that home over.
  bool forbidTakeover = false;
  // What only the runtimes offering a capability read.
  CapabilityOptions capabilityOptions;  // NOLINT(readability-identifier-naming)
  // The sign-in for the registry; none: the stored one.
  std::optional<auth::Session> session;

  // Set by callers that drive several installs as one batch.
  // The other targets of the same kit and scope in the batch.
  std::vector<std::string> companionTargets;
  // kitsDir was not given and came from the default source.
  bool kitsDirAutoResolved = false;
  // The kit source to read instead of opening kitsDir (a frozen copy).
  std::shared_ptr<const kitsource::Source> source;
  // kitsDir holds a kit downloaded and verified from the registry.
  bool verifiedRemoteSource = false;
  // The kits folder that source is a frozen copy of.
  std::string kitsDirSnapshotOf;
  // The provenance of a verified download.
  std::optional<remote_registry::Provenance> sourceProvenance;
  // Leave the agent-model commit to the caller (InstallOutcome::commitAgentModels).
  bool deferAgentModelCommit = false;
  // Stop once the skill projection plan is known; nothing is written.
  bool skillProjectionPlanOnly = false;
  // A build only: stop once the plugin tree it writes is declared
  // (InstallOutcome::DeclaredPluginTree); nothing is written.
  bool PluginTreePlanOnly = false;
  // The planned skill projections of other kits at the same install
  // location that the caller refreshes together with this one: the skill
  // alias preflight weighs their new projections, not their installed ones.
  std::vector<SkillProjectionPlan> coRefreshPlans;
};

// The install's lifecycle intent: the one the request carries, else
// "build-only", "refresh" or "normal".
std::string InstallLifecycleIntent(const InstallRequest& p);

}  // namespace zv::framework
