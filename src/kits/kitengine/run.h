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

#include "adapters/framework/installrequest.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "kits/kitengine/fresh.h"
#include "kits/kitengine/installoutcome.h"
#include "kits/kitengine/targets.h"

namespace zv::kitchannel {
struct InstalledKitLookup;
}

namespace zv::kitengine {

using framework::CodexLegacyMigrationReport;
using framework::CodexRuntimeReport;
using framework::InstallRequest;
using framework::InstallResult;
using framework::SkillProjectionPlan;
using kitengine::InstallOutcome;
using framework::SkillSelection;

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
kitchannel::InstalledKitLookup InstalledKitLookupFor(const kitengine::EmitterLookup& lookup);

// The kit the skill picker lists, read from the source the install will
// read: a registry download is made here, and p then names the verified
// copy so the install does not fetch it again.
Result<std::shared_ptr<const kitloader::Kit>> LoadKitForSkillSelection(
    const ctx::Context& ctx, InstallRequest& p, const kitengine::EmitterLookup& lookup);

// The plan of the fresh reset p asks for, made before the lock: what the
// user confirms, with its inventory for the run to take again.
Result<FreshPlan> PlanFreshResetFor(
    const InstallRequest& p,
    const kitengine::EmitterLookup& lookup = kitengine::DefaultEmitterLookup());

Result<InstallOutcome> RunInstall(
    const ctx::Context& ctx, InstallRequest p,
    const kitengine::EmitterLookup& lookup = kitengine::DefaultEmitterLookup());

}  // namespace zv::kitengine
