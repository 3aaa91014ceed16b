// The kit side of `zv update --global`: the run (preview, per-runtime
// questions or the batch apply, the rows and exit codes) over the kit
// update's engine (kits/kitupdate: the user-level plan and its apply, the
// incoming kit content, the refresh of one kit turned into one result row,
// the kits' required zv versions, the re-recording of skill projections).
//
// What reaches outside (the kit refresh, the lifecycle gate and probe, the
// install inventory, the terminal and the question's answer) goes through
// the replaceable hooks at the end, so tests drive every path; the engine
// gets them as the plan's services.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "cli/flags/universal.h"
#include "cli/render/renderer.h"
#include "core/kitsource/kitsource.h"
#include "core/remote_registry/client.h"
#include "install/installtxn/inventory.h"
#include "kits/kitchannel/kitchannel.h"
#include "kits/kitengine/kitengine.h"
#include "kits/kitupdate/kitupdate.h"
#include "platform/diagnostics/redact.h"
#include "secrets/auth/store.h"
#include "secrets/secrets/manifest.h"
#include "state/binaryupdate/lifecycle.h"

namespace zv::updatecmd {

// ---- the global update's parameters and plan ------------------------------------------

// The user-level plan and its apply live in kits/kitupdate (globalplan.h).
using kitupdate::ApplyGlobalUpdate;
using kitupdate::BuildGlobalPreviewResult;
using kitupdate::BuildGlobalRuntimePlans;
using kitupdate::ChannelStatusRow;
using kitupdate::CollectGlobalPlanLocations;
using kitupdate::DiscoveredPlans;
using kitupdate::DiscoverGlobalUpdatePlans;
using kitupdate::GlobalKitPlan;
using kitupdate::GlobalLifecyclePartition;
using kitupdate::GlobalPluginOnlyKit;
using kitupdate::GlobalRefreshRequestFor;
using kitupdate::GlobalRuntimePlan;
using kitupdate::GlobalUpdateParams;
using kitupdate::GlobalUpdateServices;
using kitupdate::LoadGlobalRedaction;
using kitupdate::NoGlobalInstallsError;
using kitupdate::NoGlobalTargetInstallsError;
using kitupdate::ParseGlobalKitFilter;
using kitupdate::PartitionGlobalLifecycle;
using kitupdate::PluginOnlyError;
using kitupdate::PluginOnlyRow;
using kitupdate::ProjectGlobalTargetsForSource;
using kitupdate::ResolveGlobalTargetFilter;
using kitupdate::ResolveGlobalUpdateRemote;
using kitupdate::TargetFilter;

// "update --global: lifecycle CLI hard-gate".
const Error& ErrGlobalLifecycleHardGate();
Error EnsureGlobalLifecycleCLI(const ctx::Context& ctx, const std::string& required,
                               const std::string& mode, const GlobalUpdateParams& p);

// ---- the global update run -------------------------------------------------------------

Result<kitupdate::AppliedRows> ApplyGlobalUpdateInteractive(
    const ctx::Context& ctx, io::Writer& out, io::Writer& err,
    const std::vector<GlobalRuntimePlan>& plans,
    const std::vector<GlobalPluginOnlyKit>& plugin_only, const GlobalUpdateParams& p,
    bool remote);
Result<bool> ConfirmGlobalRuntime(io::Writer& out, io::Writer& err, const GlobalRuntimePlan& plan);

// "update: operation not confirmed; re-run with --yes or confirm interactively".
const Error& ErrNotConfirmed();

Error RunGlobalUpdate(const ctx::Context& ctx, io::Writer& out, io::Writer& err,
                      render::Renderer& renderer, const flags::UniversalFlags& uf,
                      const GlobalUpdateParams& p);

// ---- replaceable hooks -------------------------------------------------------------

// What the support report of a failed run gets.
struct FailureReportRequest {
  flags::UniversalFlags flags;
  std::string cliVersion;
  std::string channel;
  std::vector<kitupdate::GlobalKitUpdateResult> rows;  // NOLINT(readability-identifier-naming)
  Error err;
  std::shared_ptr<const diagnostics::DynamicRedactor> redactor;
  std::string redactionNote;
};

struct Hooks {
  std::function<Result<kitengine::InstallOutcome>(const ctx::Context&,
                                          const kitengine::RefreshInstalledKitParams&)>
      refreshInstalledKit;
  std::function<std::vector<installtxn::GlobalKitInstall>()> discoverGlobalKitInstalls;
  std::function<kitchannel::KitChannelReceipt(const std::string& kit, const std::string& location)>
      kitChannelReceipt;
  std::function<std::vector<std::string>()> globalRemoteTargetIDs;
  std::function<Result<kitupdate::KitOnlyLifecycle>(const ctx::Context&, const std::string& running,
                                         const std::string& cli_channel,
                                         const std::vector<std::string>& ids,
                                         const kitupdate::IncomingOptions&)>
      resolveKitOnlyLifecycle;
  std::function<Result<std::vector<kitupdate::KitCLIRequirement>>(
      const ctx::Context&, const std::vector<std::string>&, const kitupdate::IncomingOptions&)>
      remoteKitCLIRequirements;
  std::function<Result<binaryupdate::LifecycleProbe>(const ctx::Context&,
                                                     const binaryupdate::LifecycleOptions&)>
      probeLifecycleCLI;
  std::function<Error(const ctx::Context&, const binaryupdate::LifecycleOptions&)>
      ensureLifecycleCLI;
  // The skill-store migration (not built in this build: its absence is
  // reported as the repair line).
  kitupdate::SkillMigrator migrateLegacySkills;  // NOLINT(readability-identifier-naming)
  std::function<secrets::LoadedRedactor()> loadRedactor;
  std::function<bool()> stdoutIsTTY;
  // One line of the user's answer, up to and including the line feed; the
  // end of the input gives what was read.
  std::function<Result<std::string>()> readAnswer;
  // The support report of a failed run (the project scope's report writer
  // fills it); unset writes none.
  std::function<void(const FailureReportRequest&)> writeFailureReport;
  // This process's argument list, program first.
  std::function<std::vector<std::string>()> processArgs;
};
// Formerly `hooks`.
Hooks& HooksSlot();

// The user-level plan's services: the hooks as they are when a run starts.
GlobalUpdateServices GlobalServicesFromHooks();
// p with the services the command binds.
GlobalUpdateParams WithHookServices(GlobalUpdateParams p);

}  // namespace zv::updatecmd
