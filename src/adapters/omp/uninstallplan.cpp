// OMP's share of an uninstall plan: the kit's section out of each AGENTS.md
// its index claims, then the index, which stays while a section the user
// changed stays.
#include "adapters/omp/uninstallplan.h"

#include <fmt/format.h>

#include "adapters/framework/uninstallevidence.h"
#include "adapters/framework/uninstallrecords.h"
#include "adapters/omp/agentsmd.h"
#include "adapters/omp/agentsmdstrip.h"
#include "adapters/omp/ownership.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"

namespace zv::omp {

namespace {

constexpr const char* kIndex = "omp-ownership.json";

// The order matters: claims are excluded and sections are planned from the index before the index
// itself is scheduled for removal. Each failure returns early with the plan partly filled, so a
// caller must not carry out a plan that came with an error.
Error PlanOmp(framework::UninstallPlan& plan, const std::string& root) {
  framework::ReleaseListedRecords(plan, root, {kIndex});
  auto claims = omp::AgentsMDClaimPaths(root, plan.kitName);
  if (!claims.ok()) return Errorf("kit uninstall: read omp ownership index: {}", claims.error());
  framework::ExcludeClaimedAgentsMD(plan, *claims);

  auto strip = omp::PlanAgentsMDStrip(root, plan.kitName);
  if (!strip.ok()) return Errorf("kit uninstall: plan omp AGENTS.md strip: {}", strip.error());
  // One changed section is enough to stop here: the unchanged sections found in strip->plans are
  // not scheduled either, and the index stays listed as preserved.
  if (!strip->modified.empty()) {
    for (const std::string& modified : strip->modified)
      plan.warnings.push_back(fmt::format(
          "kit uninstall: omp AGENTS.md section in {} was modified after install; preserved with "
          "its ownership index",
          strutil::Quote(modified)));
    framework::KeepLifecycleRecords(plan, root);
    plan.preserved.push_back(pathx::Join({pathx::Clean(root), kIndex}));
    return {};
  }
  const std::string kit = plan.kitName;
  for (const auto& edit : strip->plans)
    framework::AddSectionStrip(
        plan, edit.Path, edit.Root, edit.Current, edit.Remove,
        [kit, want = edit.SectionSHA256](std::string_view text) {
          // Text without a definable section digest gives no value, which counts as not matching.
          auto section = omp::AgentsMDSectionHash(text, kit);
          return section && *section == want;
        },
        [kit](std::string_view text) { return omp::RemoveOMPAgentsMDSection(text, kit); });
  return framework::ScheduleRecordRemoval(plan, root, kIndex,
                                          "kit uninstall: read omp ownership index {}: {}");
}

// Finds the first claimed file that still exists as a regular file with its recorded content,
// leaving AGENTS.md claims out. An empty string means that no such file is left; an unreadable
// index or file is an error, not an empty answer.
Result<std::string> LiveFile(const std::string& root, const std::string& kit) {
  auto idx = LoadOwnership(root, kit);
  if (!idx.ok()) return Errorf("read ownership index: {}", idx.error());
  for (const OwnershipClaim& c : idx->Claims) {
    if (c.Kind == "agents_md") continue;
    if (!framework::RegularFileExists(c.Path)) continue;
    auto hash = framework::HashPath(c.Path);
    if (!hash.ok()) return Errorf("inspect claimed file {}: {}", strutil::Quote(c.Path), hash.error());
    // The recorded digest is lower-cased first, so the letter case of its hex digits does not
    // matter.
    if (*hash == strutil::ToLower(c.SHA256)) return c.Path;
  }
  return std::string();
}

}  // namespace

framework::KeptIndex KeptIndex(const framework::UninstallIntent&) {
  return {kIndex, "", LiveFile};
}

Error PlanUninstall(const ctx::Context&, framework::UninstallPlan& plan,
                    const framework::UninstallIntent&, const std::string& root,
                    const framework::UninstallScope&) {
  return PlanOmp(plan, root);
}

}  // namespace zv::omp
