// The user-level update's plan and its apply: the source, the kit and
// runtime filters, the owned user-level installs grouped per kit and per
// runtime, the channel of each kit, the refusals, the preview, the
// partition by the kits' required zv versions, and the refresh of every
// planned kit. What it reaches outside comes in GlobalUpdateServices,
// which the command fills.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "install/installtxn/inventory.h"
#include "kits/kitchannel/kitchannel.h"
#include "kits/kitengine/kitengine.h"
#include "kits/kitupdate/clirequirements.h"
#include "kits/kitupdate/globalrefresh.h"
#include "kits/kitupdate/incoming.h"
#include "kits/kitupdate/kitrefresh.h"
#include "kits/kitupdate/result.h"
#include "kits/kitupdate/skillreceipts.h"
#include "platform/diagnostics/redact.h"
#include "secrets/secrets/manifest.h"

namespace zv::kitupdate {

// What the user-level plan and its apply reach outside: the installs on
// disk, a kit's channel receipt, the runtimes the registry serves, the
// kits' required zv versions, the refresh of one kit, the skill store's
// re-recording and the released values' redactor. The command fills them;
// an unset one finds no install, reads no receipt and blocks no kit, and an
// unset refresh is the kit engine's own.
struct GlobalUpdateServices {
  std::function<std::vector<installtxn::GlobalKitInstall>()> DiscoverInstalls;
  std::function<kitchannel::KitChannelReceipt(const std::string& kit, const std::string& location)>
      KitChannelReceipt;
  std::function<std::vector<std::string>()> RemoteTargetIDs;
  std::function<Result<KitOnlyLifecycle>(const ctx::Context&, const std::string& running,
                                                    const std::string& cli_channel,
                                                    const std::vector<std::string>& ids,
                                                    const IncomingOptions&)>
      ResolveKitOnlyLifecycle;
  std::function<Result<kitengine::InstallOutcome>(const ctx::Context&,
                                                  const kitengine::RefreshInstalledKitParams&)>
      RefreshInstalledKit;
  SkillMigrator MigrateLegacySkills;
  std::function<secrets::LoadedRedactor()> LoadRedactor;
};

struct GlobalUpdateParams {
  std::vector<std::string> args;  // NOLINT(readability-identifier-naming)
  std::string kits;  // NOLINT(readability-identifier-naming)
  std::string kitsDir;  // NOLINT(readability-identifier-naming)
  bool remote = true;  // NOLINT(readability-identifier-naming)
  bool local = false;  // NOLINT(readability-identifier-naming)
  bool remoteSet = false;  // NOLINT(readability-identifier-naming)
  bool localSet = false;  // NOLINT(readability-identifier-naming)
  std::string registryURL;  // NOLINT(readability-identifier-naming)
  std::string channel = "stable";  // NOLINT(readability-identifier-naming)
  bool beta = false;  // NOLINT(readability-identifier-naming)
  bool channelSet = false;  // NOLINT(readability-identifier-naming)
  std::string preferredChannel;  // NOLINT(readability-identifier-naming)
  std::string version;  // NOLINT(readability-identifier-naming)
  std::string runtimeSpec;  // NOLINT(readability-identifier-naming)
  bool force = false;  // NOLINT(readability-identifier-naming)
  bool dryRun = false;  // NOLINT(readability-identifier-naming)
  bool showDiff = false;  // NOLINT(readability-identifier-naming)
  std::string cliVersion = "dev";  // NOLINT(readability-identifier-naming)
  bool noBackup = false;  // NOLINT(readability-identifier-naming)
  GlobalUpdateServices Services;

  bool ChannelExplicit() const { return channelSet || beta; }
  // The explicit channel as a channel name ("stable", "beta"), else "".
  std::string ExplicitChannel() const;
  // Channel, source and warning of the kit installed at location.
  kitchannel::KitChannelChoice ResolveKitChannelAt(const std::string& kit,
                                                   const std::string& location) const;
  // The common channel of the rows, else the run's own.
  std::pair<std::string, std::string> BatchKitChannel(
      const std::vector<GlobalKitUpdateResult>& rows) const;
};

struct globalKitInstall {  // NOLINT(readability-identifier-naming)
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
  std::vector<GlobalRuntimeKit> Kits;
};

// The request of one runtime's refresh in the run p describes.
GlobalRefreshRequest GlobalRefreshRequestFor(const GlobalUpdateParams& p,
                                             const std::string& runtime, bool remote,
                                             std::shared_ptr<const diagnostics::DynamicRedactor> redactor);

Result<bool> ResolveGlobalUpdateRemote(const GlobalUpdateParams& p);
Result<std::optional<std::set<std::string>>> ParseGlobalKitFilter(const std::string& kits);
struct TargetFilter {
  std::optional<std::set<std::string>> set;  // NOLINT(readability-identifier-naming)
  std::vector<std::string> ordered;  // NOLINT(readability-identifier-naming)
};
Result<TargetFilter> ResolveGlobalTargetFilter(const GlobalUpdateServices& s, const std::string& spec,
                                               bool remote);
std::pair<std::optional<std::set<std::string>>, std::vector<GlobalKitUpdateResult>>
ProjectGlobalTargetsForSource(const GlobalUpdateServices& s,
                              const std::optional<std::set<std::string>>& kit_filter,
                              const std::optional<std::set<std::string>>& targets, bool remote);
struct DiscoveredPlans {
  std::vector<GlobalKitPlan> kits;  // NOLINT(readability-identifier-naming)
  std::vector<GlobalPluginOnlyKit> pluginOnly;  // NOLINT(readability-identifier-naming)
  std::set<std::string> runtimes;  // NOLINT(readability-identifier-naming)
};
DiscoveredPlans DiscoverGlobalUpdatePlans(const GlobalUpdateServices& s,
                                          const std::optional<std::set<std::string>>& kit_filter,
                                          const std::optional<std::set<std::string>>& targets);
std::vector<GlobalRuntimePlan> BuildGlobalRuntimePlans(const std::vector<GlobalKitPlan>& kits);
std::vector<std::string> CollectGlobalPlanLocations(const std::vector<GlobalKitPlan>& kits);
Error PluginOnlyError(const std::vector<GlobalPluginOnlyKit>& kits);
Error NoGlobalTargetInstallsError(const std::string& spec);
Error NoGlobalInstallsError(const std::string& kits);
UpdateResult BuildGlobalPreviewResult(
    const std::vector<GlobalRuntimePlan>& plans,
    const std::vector<GlobalPluginOnlyKit>& plugin_only, const std::vector<std::string>& locations,
    const GlobalUpdateParams& p);

// A row of the kit at location with its channel: "plugin_only", or the
// given status ("preview", "skipped" for a declined runtime).
GlobalKitUpdateResult PluginOnlyRow(const GlobalUpdateParams& p,
                                               const GlobalPluginOnlyKit& k);
GlobalKitUpdateResult ChannelStatusRow(const GlobalUpdateParams& p,
                                                  const std::string& kit,
                                                  const std::string& runtime,
                                                  const std::string& location,
                                                  const std::string& status);

struct GlobalLifecyclePartition {
  std::string required;  // NOLINT(readability-identifier-naming)
  std::map<std::string, KitCLIRequirement> unsatisfiable;  // channel \0 kit; NOLINT(readability-identifier-naming)

  std::optional<KitCLIRequirement> Blocked(const std::string& kit, const std::string& location,
                                           const GlobalUpdateParams& p) const;
  std::pair<std::vector<GlobalRuntimePlan>, std::vector<KitCLIRequirement>> Split(
      const std::vector<GlobalRuntimePlan>& plans, const GlobalUpdateParams& p) const;
};
GlobalLifecyclePartition PartitionGlobalLifecycle(const ctx::Context& ctx,
                                                  const std::vector<GlobalRuntimePlan>& plans,
                                                  const GlobalUpdateParams& p);

// The run's plan over the runtimes spec names: the rows of the installs
// the source cannot refresh, what was found, the kits per runtime, the
// locations, and the named runtimes with no install. The filter's refusal
// is the error.
struct GlobalUpdatePlan {
  std::optional<std::set<std::string>> NamedTargets;
  std::vector<GlobalKitUpdateResult> SourceRows;
  DiscoveredPlans Found;
  std::vector<GlobalRuntimePlan> Plans;
  std::vector<std::string> Locations;
  std::vector<std::string> SkippedTargets;
};
Result<GlobalUpdatePlan> PlanGlobalUpdate(const GlobalUpdateParams& p,
                                          const std::optional<std::set<std::string>>& kit_filter,
                                          const std::string& spec, bool remote);
// The result of an applied plan: rows, locations, skipped runtimes, the
// backup note and the batch's channel.
UpdateResult GlobalAppliedResult(const GlobalUpdateParams& p, const GlobalUpdatePlan& plan,
                                 std::vector<GlobalKitUpdateResult> rows);

// The redactor of released values, and the note when it could not be read.
void LoadGlobalRedaction(const GlobalUpdateServices& s, AppliedRows& out);

AppliedRows ApplyGlobalUpdate(const ctx::Context& ctx, const std::vector<GlobalRuntimePlan>& plans,
                              const std::vector<GlobalPluginOnlyKit>& plugin_only, bool remote,
                              const GlobalUpdateParams& p, io::Writer* progress);

}  // namespace zv::kitupdate
