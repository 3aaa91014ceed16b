// The kit side of `zv update`: the global update's plan, its preview and
// its run, over the kit update's engine (kits/kitupdate: the incoming kit
// content, the refresh of one kit turned into one result row, the kits'
// required zv versions and the kit-only lifecycle, the re-recording of
// skill projections in the skill store).
//
// What reaches outside (the kit refresh, the lifecycle gate and probe, the
// install inventory, the terminal and the question's answer) goes through
// the replaceable hooks at the end, so tests drive every path.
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

// What the user-level plan and its apply reach outside: the installs on
// disk, a kit's channel receipt, the runtimes the registry serves, the
// kits' required zv versions, the refresh of one kit, the skill store's
// re-recording and the released values' redactor. The command fills them;
// an unset one finds no install, reads no receipt, blocks no kit and
// refreshes nothing.
struct GlobalUpdateServices {
  std::function<std::vector<installtxn::GlobalKitInstall>()> DiscoverInstalls;
  std::function<kitchannel::KitChannelReceipt(const std::string& kit, const std::string& location)>
      KitChannelReceipt;
  std::function<std::vector<std::string>()> RemoteTargetIDs;
  std::function<Result<kitupdate::KitOnlyLifecycle>(const ctx::Context&, const std::string& running,
                                                    const std::string& cli_channel,
                                                    const std::vector<std::string>& ids,
                                                    const kitupdate::IncomingOptions&)>
      ResolveKitOnlyLifecycle;
  std::function<Result<kitengine::InstallOutcome>(const ctx::Context&,
                                                  const kitengine::RefreshInstalledKitParams&)>
      RefreshInstalledKit;
  kitupdate::SkillMigrator MigrateLegacySkills;
  std::function<secrets::LoadedRedactor()> LoadRedactor;
};

struct GlobalUpdateParams {
  std::vector<std::string> args;
  std::string kits;
  std::string kitsDir;
  bool remote = true;
  bool local = false;
  bool remoteSet = false;
  bool localSet = false;
  std::string registryURL;
  std::string channel = "stable";
  bool beta = false;
  bool channelSet = false;
  std::string preferredChannel;
  std::string version;
  std::string runtimeSpec;
  bool force = false;
  bool dryRun = false;
  bool showDiff = false;
  std::string cliVersion = "dev";
  bool noBackup = false;
  GlobalUpdateServices Services;

  bool ChannelExplicit() const { return channelSet || beta; }
  // The explicit channel as a channel name ("stable", "beta"), else "".
  std::string ExplicitChannel() const;
  // Channel, source and warning of the kit installed at location.
  kitchannel::KitChannelChoice ResolveKitChannelAt(const std::string& kit,
                                                   const std::string& location) const;
  // The common channel of the rows, else the run's own.
  std::pair<std::string, std::string> BatchKitChannel(
      const std::vector<kitupdate::GlobalKitUpdateResult>& rows) const;
};

struct globalKitInstall {
  std::string Target;
  std::string Location;
  bool operator==(const globalKitInstall&) const = default;
};
struct GlobalKitPlan {
  std::string KitID;
  std::vector<globalKitInstall> Installs;
};
struct GlobalPluginOnlyKit {
  std::string KitID;
  std::string Location;
};
struct GlobalRuntimePlan {
  std::string Runtime;
  std::vector<kitupdate::GlobalRuntimeKit> Kits;
};

// The request of one runtime's refresh in the run p describes.
kitupdate::GlobalRefreshRequest GlobalRefreshRequestFor(const GlobalUpdateParams& p,
                                             const std::string& runtime, bool remote,
                                             std::shared_ptr<const diagnostics::DynamicRedactor> redactor);

Result<bool> ResolveGlobalUpdateRemote(const GlobalUpdateParams& p);
Result<std::optional<std::set<std::string>>> ParseGlobalKitFilter(const std::string& kits);
struct TargetFilter {
  std::optional<std::set<std::string>> set;
  std::vector<std::string> ordered;
};
Result<TargetFilter> ResolveGlobalTargetFilter(const GlobalUpdateServices& s, const std::string& spec,
                                               bool remote);
std::pair<std::optional<std::set<std::string>>, std::vector<kitupdate::GlobalKitUpdateResult>>
ProjectGlobalTargetsForSource(const GlobalUpdateServices& s,
                              const std::optional<std::set<std::string>>& kit_filter,
                              const std::optional<std::set<std::string>>& targets, bool remote);
struct DiscoveredPlans {
  std::vector<GlobalKitPlan> kits;  // NOLINT(readability-identifier-naming)
  std::vector<GlobalPluginOnlyKit> pluginOnly;  // NOLINT(readability-identifier-naming)
  std::set<std::string> runtimes;
};
DiscoveredPlans DiscoverGlobalUpdatePlans(const GlobalUpdateServices& s,
                                          const std::optional<std::set<std::string>>& kit_filter,
                                          const std::optional<std::set<std::string>>& targets);
std::vector<GlobalRuntimePlan> BuildGlobalRuntimePlans(const std::vector<GlobalKitPlan>& kits);
std::vector<std::string> CollectGlobalPlanLocations(const std::vector<GlobalKitPlan>& kits);
Error PluginOnlyError(const std::vector<GlobalPluginOnlyKit>& kits);
Error NoGlobalTargetInstallsError(const std::string& spec);
Error NoGlobalInstallsError(const std::string& kits);
kitupdate::UpdateResult BuildGlobalPreviewResult(
    const std::vector<GlobalRuntimePlan>& plans,
    const std::vector<GlobalPluginOnlyKit>& plugin_only, const std::vector<std::string>& locations,
    const GlobalUpdateParams& p);

// A row of the kit at location with its channel: "plugin_only", or the
// given status ("preview", "skipped" for a declined runtime).
kitupdate::GlobalKitUpdateResult PluginOnlyRow(const GlobalUpdateParams& p,
                                               const GlobalPluginOnlyKit& k);
kitupdate::GlobalKitUpdateResult ChannelStatusRow(const GlobalUpdateParams& p,
                                                  const std::string& kit,
                                                  const std::string& runtime,
                                                  const std::string& location,
                                                  const std::string& status);

// "update --global: lifecycle CLI hard-gate".
const Error& ErrGlobalLifecycleHardGate();
Error EnsureGlobalLifecycleCLI(const ctx::Context& ctx, const std::string& required,
                               const std::string& mode, const GlobalUpdateParams& p);

// ---- the global update run -------------------------------------------------------------

struct GlobalLifecyclePartition {
  std::string required;
  std::map<std::string, kitupdate::KitCLIRequirement> unsatisfiable;  // channel \0 kit; NOLINT(readability-identifier-naming)

  std::optional<kitupdate::KitCLIRequirement> Blocked(const std::string& kit, const std::string& location,
                                           const GlobalUpdateParams& p) const;
  std::pair<std::vector<GlobalRuntimePlan>, std::vector<kitupdate::KitCLIRequirement>> Split(
      const std::vector<GlobalRuntimePlan>& plans, const GlobalUpdateParams& p) const;
};
GlobalLifecyclePartition PartitionGlobalLifecycle(const ctx::Context& ctx,
                                                  const std::vector<GlobalRuntimePlan>& plans,
                                                  const GlobalUpdateParams& p);

// The redactor of released values, and the note when it could not be read.
void LoadGlobalRedaction(const GlobalUpdateServices& s, kitupdate::AppliedRows& out);

kitupdate::AppliedRows ApplyGlobalUpdate(const ctx::Context& ctx, const std::vector<GlobalRuntimePlan>& plans,
                              const std::vector<GlobalPluginOnlyKit>& plugin_only, bool remote,
                              const GlobalUpdateParams& p, io::Writer* progress);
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
