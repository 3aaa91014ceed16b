// The refresh of a project's runtime installs: one pass per kit and
// runtime, planned from what is installed, each applied through the same
// per-kit refresh as `zv kit refresh`, and a row for every install that
// must not or cannot be touched. What it reaches outside (the install
// probes, the collision test, the channel receipts, the lifecycle, the
// refresh itself) comes in ProjectRuntimeServices.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "kits/kitchannel/kitchannel.h"
#include "kits/kitengine/kitengine.h"
#include "kits/kitupdate/clirequirements.h"
#include "kits/kitupdate/incoming.h"
#include "kits/kitupdate/kitrefresh.h"
#include "kits/kitupdate/result.h"
#include "kits/kitupdate/skillreceipts.h"
#include "secrets/secrets/manifest.h"

namespace zv::kitupdate {

struct ProjectRuntimeSelection {
  std::set<std::string> set;         // NOLINT(readability-identifier-naming)
  std::vector<std::string> ordered;  // NOLINT(readability-identifier-naming)
  bool Any() const { return !ordered.empty(); }
  bool Has(const std::string& id) const { return set.empty() || set.count(id) > 0; }
};

struct ProjectRuntimePass {
  std::string Kit;
  std::string Runtime;
};

struct ProjectRuntimePlan {
  std::vector<ProjectRuntimePass> passes;      // NOLINT(readability-identifier-naming)
  std::vector<GlobalKitUpdateResult> rows;     // NOLINT(readability-identifier-naming)
  std::vector<std::string> installed;          // NOLINT(readability-identifier-naming)
  std::vector<std::string> selectedInstalled;  // NOLINT(readability-identifier-naming)
};

// What the refresh of a project's runtime installs reaches outside; the
// command fills it from its hooks. A
// missing install probe or collision test fails the kit's rows; the others
// unset read as nothing known.
struct ProjectRuntimeServices {
  // NOLINTNEXTLINE(readability-identifier-naming)
  std::function<std::vector<std::string>(const std::string& project)> installedKitIDs;
  std::function<Result<std::vector<std::string>>(const std::string& project,
                                                 const std::string& kit)>
      detectRuntimeInstalls;  // NOLINT(readability-identifier-naming)
  std::function<Result<std::string>(const std::string& project, const std::string& kit,
                                    const std::string& runtime)>
      routeGlobalCollision;  // NOLINT(readability-identifier-naming)
  // NOLINTNEXTLINE(readability-identifier-naming)
  std::function<bool(const std::string& project, const std::string& kit)> pluginOnly;
  std::function<std::string(const std::string& kit, const std::string& runtime,
                            const std::string& project, const std::string& channel)>
      installedRegistryVersion;  // NOLINT(readability-identifier-naming)
  std::function<kitchannel::KitChannelReceipt(const std::string& kit, const std::string& runtime,
                                              const std::string& project)>
      projectChannelReceipt;  // NOLINT(readability-identifier-naming)
  std::function<Result<KitOnlyLifecycle>(
      const ctx::Context&, const std::string& running, const std::string& cli_channel,
      const std::vector<std::string>& ids, const IncomingOptions&)>
      resolveKitOnlyLifecycle;                            // NOLINT(readability-identifier-naming)
  std::function<secrets::LoadedRedactor()> loadRedactor;  // NOLINT(readability-identifier-naming)
  // Unset runs the kit engine's refresh.
  std::function<Result<kitengine::InstallOutcome>(const ctx::Context&,
                                                  const kitengine::RefreshInstalledKitParams&)>
      refreshInstalledKit;            // NOLINT(readability-identifier-naming)
  SkillMigrator migrateLegacySkills;  // NOLINT(readability-identifier-naming)
};

struct ProjectRuntimeParams {
  ProjectRuntimeServices services;                      // NOLINT(readability-identifier-naming)
  std::string projectDir;                               // NOLINT(readability-identifier-naming)
  std::string kitsDir;                                  // NOLINT(readability-identifier-naming)
  bool remote = false;                                  // NOLINT(readability-identifier-naming)
  std::string registryURL;                              // NOLINT(readability-identifier-naming)
  std::string requestedChannel;                         // NOLINT(readability-identifier-naming)
  bool channelExplicit = false;                         // NOLINT(readability-identifier-naming)
  std::string version;                                  // NOLINT(readability-identifier-naming)
  std::string cliVersion;                               // NOLINT(readability-identifier-naming)
  bool noBackup = false;                                // NOLINT(readability-identifier-naming)
  std::map<std::string, std::string> incomingVersions;  // NOLINT(readability-identifier-naming)
  std::string incomingChannel;                          // NOLINT(readability-identifier-naming)

  kitchannel::KitChannelChoice ResolveChannel(const std::string& kit,
                                              const std::string& runtime) const;
  // The version and whether it is the project's incoming one.
  std::pair<std::string, bool> PassVersion(const std::string& kit,
                                           const std::string& channel) const;
};

bool IsBackgroundUpdateChild();
Result<ProjectRuntimeSelection> ParseProjectRuntimeSelection(const std::string& spec);
std::string TreeRuntime(const ProjectRuntimeSelection& sel,
                        const std::vector<std::string>& installed);
std::vector<std::string> ProjectRuntimeCandidateKits(const std::string& project_dir,
                                                     const std::vector<std::string>& explicit_kits,
                                                     const std::vector<std::string>& inferred,
                                                     const ProjectRuntimeServices& svc);
ProjectRuntimePlan PlanProjectRuntimeRefresh(const std::string& project_dir,
                                             const std::vector<std::string>& kits,
                                             const ProjectRuntimeSelection& sel, bool remote,
                                             const ProjectRuntimeServices& svc);
std::vector<GlobalKitUpdateResult> PreviewRows(const ProjectRuntimePlan& plan,
                                               const ProjectRuntimeParams& p);
std::vector<GlobalKitUpdateResult> BackgroundRows(const ProjectRuntimePlan& plan,
                                                  const ProjectRuntimeParams& p);
struct LifecycleSplit {
  std::string required;                     // NOLINT(readability-identifier-naming)
  std::vector<GlobalKitUpdateResult> rows;  // NOLINT(readability-identifier-naming)
  ProjectRuntimePlan plan;                  // NOLINT(readability-identifier-naming)
};
LifecycleSplit SplitLifecycle(const ctx::Context& ctx, const ProjectRuntimePlan& plan,
                              const ProjectRuntimeParams& p);
std::string MaxCLIVersion(const std::string& current, const std::string& candidate);
AppliedRows ApplyProjectRuntimeRefresh(const ctx::Context& ctx, io::Writer* progress,
                                       const ProjectRuntimePlan& plan,
                                       const ProjectRuntimeParams& p);
std::string ProjectRuntimeFailureMessage(const std::vector<GlobalKitUpdateResult>& rows);
std::function<std::string(const std::string&)> ProjectKitBaseline(
    const std::vector<std::string>& runtimes, const std::string& project_dir,
    const std::string& channel, const ProjectRuntimeServices& svc);
std::string PassLabel(const ProjectRuntimePass& p);

}  // namespace zv::kitupdate
