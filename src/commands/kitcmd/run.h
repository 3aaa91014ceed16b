// The install run: one request record in, one install report or one error
// out. Every refusal before the first write matches ErrInstallNotAttempted.
//
// The install run is a sequence of named steps over one request and one plan
// resolved once (InstallPlan: routes, folders, prior states, the install
// paths): run.cpp resolves, takes the lifecycle lock (LifecycleLockGuard) and
// prepares the targets; apply.cpp's ApplyRun takes the snapshots, opens the
// transaction, emits each target, reconciles, records and commits, and a step
// that fails after the transaction opened rolls back through its one Fail.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "commands/kitcmd/fresh.h"
#include "commands/kitcmd/report.h"
#include "commands/kitcmd/targets.h"
#include "core/remote_registry/materialize.h"
#include "secrets/auth/session.h"

namespace zv::kitsource {
class Source;
}
namespace zv::kitchannel {
struct InstalledKitLookup;
}

namespace zv::kitcmd {

struct SkillSelection {
  std::vector<std::string> Include;
  std::vector<std::string> Exclude;
  bool SelectInteractive = false;
  bool AllowMissing = false;
  bool AllowEmpty = false;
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
  bool switchToPlugin = false;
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
  // A refresh that may move the legacy product's Codex skills aside.
  bool allowLegacyCodexMigration = false;
  // Refuse a user-level Claude Code run on a Claude home holding content
  // this system did not write, instead of taking that home over.
  bool forbidTakeover = false;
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
  // Leave the agent-model commit to the caller (InstallVM::commitAgentModels).
  bool deferAgentModelCommit = false;
  // Stop once the skill projection plan is known; nothing is written.
  bool skillProjectionPlanOnly = false;
  // The planned skill projections of other kits at the same install
  // location that the caller refreshes together with this one: the skill
  // alias preflight weighs their new projections, not their installed ones.
  std::vector<SkillProjectionPlan> coRefreshPlans;
};

// Without fresh no error; otherwise the combinations a fresh reset refuses
// (exit 2): --force, --no-backup, a build, more or fewer than one target.
Error ValidateFreshFlags(bool fresh, bool force, bool no_backup, bool build_only,
                         const std::string& out_dir, const std::vector<std::string>& targets);

// The kits directory of a local install: the given one, ZOLVANE_KITS_DIR,
// then ./kits.
std::string LocalKitsDir(const std::string& given);

// The target ids of this system's runtimes; a known id whose emitter is not
// in this build fails when its install would be prepared.
const std::vector<std::string>& KnownTargetIDs();

// How the install finds the destinations a kit is installed in now: their
// install manifests hold the channel and version of its remote installs.
kitchannel::InstalledKitLookup InstalledKitLookupFor(const EmitterLookup& lookup);

// The kit the skill picker lists, read from the source the install will
// read: a registry download is made here, and p then names the verified
// copy so the install does not fetch it again.
Result<std::shared_ptr<const kitloader::Kit>> LoadKitForSkillSelection(const ctx::Context& ctx,
                                                                       InstallRequest& p,
                                                                       const EmitterLookup& lookup);

// The plan of the fresh reset p asks for, made before the lock: what the
// user confirms, with its inventory for the run to take again.
Result<FreshPlan> PlanFreshResetFor(const InstallRequest& p,
                                    const EmitterLookup& lookup = DefaultEmitterLookup());

Result<InstallVM> RunInstall(const ctx::Context& ctx, InstallRequest p,
                             const EmitterLookup& lookup = DefaultEmitterLookup());

}  // namespace zv::kitcmd
