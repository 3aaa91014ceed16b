// OpenCode's share of an uninstall plan: the kit's section out of each
// AGENTS.md its index claims, its MCP servers out of OpenCode's
// configuration, then its two records, each only while nothing it still
// protects is left behind.
#include "adapters/opencode/uninstallplan.h"

#include <fmt/format.h>

#include "adapters/framework/marker.h"
#include "adapters/framework/uninstallrecords.h"
#include "adapters/opencode/agentsmd.h"
#include "adapters/opencode/mcp.h"
#include "adapters/opencode/writepolicy.h"
#include "adapters/writefamily/ownership.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"

namespace zv::opencode {

namespace {

using strutil::Quote;

constexpr const char* kIndex = "opencode-ownership.json";
constexpr const char* kMCPRecord = "opencode-mcp-ownership.json";
constexpr const char* kReadRecord = "kit uninstall: read opencode lifecycle record {}: {}";

// The kit's servers: true when any stays in the configuration, so that
// their record must stay too.
Result<bool> PlanOpenCodeMCP(framework::UninstallPlan& plan, const std::string& root) {
  // Planning reads the configuration once and sorts the kit's servers: a plan for those that can
  // go, and the linked, unreadable and kept results for those that must stay. One call can yield
  // both an edit and kept servers.
  auto strip = opencode::PlanMCPConfigStrip(root, plan.kitName);
  if (!strip.ok())
    return Errorf("kit uninstall: plan opencode MCP config strip: {}", strip.error());
  // Without a record there is nothing to strip and no record to remove, so nothing is held back.
  if (strip->recordPath.empty()) return false;
  if (strip->plan) {
    const auto& edit = *strip->plan;
    // An edit that removes the file is passed on with empty next bytes; otherwise the rewritten
    // configuration goes with it. The current bytes travel along in both cases.
    framework::AddConfigOp(
        plan, framework::SectionRewriteOp(edit.Path, edit.Root, edit.Current,
                                          edit.Remove ? std::string() : edit.NextBytes, true));
  }
  bool kept = false;
  if (!strip->linked.empty()) {
    kept = true;
    plan.warnings.push_back(fmt::format(
        "kit uninstall: opencode config {} is a link, so the kit's MCP servers were left in it; "
        "remove them with `opencode mcp` or by hand, then rerun `zv kit uninstall`",
        Quote(strip->linked)));
  }
  if (!strip->unreadable.empty()) {
    kept = true;
    plan.warnings.push_back(fmt::format(
        "kit uninstall: opencode config {} could not be parsed, so the kit's MCP servers were left "
        "in it; fix the file and rerun `zv kit uninstall`",
        Quote(strip->unreadable)));
  }
  for (const std::string& name : strip->kept) {
    kept = true;
    plan.warnings.push_back(fmt::format(
        "kit uninstall: opencode MCP server {} was edited after install; preserved with its "
        "ownership record",
        Quote(name)));
  }
  // One server left behind is enough to keep the record, since the record is what ties that server
  // to the kit on a rerun.
  if (kept) return true;
  if (Error e = framework::ScheduleRecordRemoval(plan, root, kMCPRecord, kReadRecord)) return e;
  return false;
}

// Works in two halves, AGENTS.md sections and then MCP servers, and decides about the ownership
// index only when both results are known. Errors in either half end the planning, while links and
// edited content only add warnings and keep records.
Error PlanOpenCode(framework::UninstallPlan& plan, const std::string& root) {
  framework::ReleaseListedRecords(plan, root, {kIndex, kMCPRecord});
  auto claims = opencode::AgentsMDClaimPaths(root, plan.kitName);
  if (!claims.ok())
    return Errorf("kit uninstall: read opencode ownership index: {}", claims.error());
  framework::ExcludeClaimedAgentsMD(plan, *claims);

  auto strip = opencode::PlanAgentsMDStrip(root, plan.kitName);
  if (!strip.ok()) return Errorf("kit uninstall: plan opencode AGENTS.md strip: {}", strip.error());
  if (!strip->plans.empty()) {
    // The index is loaded only when a section is to be stripped, because the claims serve the
    // ownership check of each strip.
    auto index = writefamily::LoadOwnership(OpenCodeMember(), root, plan.kitName);
    if (!index.ok())
      return Errorf("kit uninstall: read opencode ownership index: {}", index.error());
    for (const auto& edit : strip->plans) {
      // Each planned strip must match a claim in the index; without one there is nothing to prove
      // the section is the kit's, so the whole plan fails.
      const writefamily::OwnershipClaim* found = writefamily::FindClaim(*index, edit.Path);
      if (found == nullptr)
        return Error::New(fmt::format(
            "kit uninstall: plan opencode AGENTS.md strip: no claim for {}", Quote(edit.Path)));
      const std::string kit = plan.kitName;
      // Both callbacks capture the kit name and the claim by value. The index is local to this
      // block, so a captured pointer into it would dangle once the block ends.
      framework::AddSectionStrip(
          plan, edit.Path, edit.Root, edit.Current, edit.Remove,
          [kit, claim = *found](std::string_view text) {
            return opencode::AgentsMDSectionOwned(text, kit, &claim);
          },
          [kit](std::string_view text) {
            return opencode::RemoveOpenCodeAgentsMDSection(text, kit);
          });
    }
  }
  const auto [start, end] = opencode::AgentsMDSectionMarkers(plan.kitName);
  for (const std::string& linked : strip->linked)
    plan.warnings.push_back(
        framework::LinkedAgentsMDUninstallWarning("opencode", linked, start, end));
  for (const std::string& modified : strip->modified)
    plan.warnings.push_back(fmt::format(
        "kit uninstall: opencode AGENTS.md section in {} was modified after install; preserved "
        "with its ownership index",
        Quote(modified)));

  auto mcp_kept = PlanOpenCodeMCP(plan, root);
  if (!mcp_kept.ok()) return mcp_kept.error();
  // The index stays if any section or server stays, even when the only leftover is an MCP server.
  // The MCP record is listed as preserved only for leftover servers: one modified section with all
  // servers stripped lists the index alone.
  if (!strip->linked.empty() || !strip->modified.empty() || *mcp_kept) {
    framework::KeepLifecycleRecords(plan, root);
    plan.preserved.push_back(pathx::Join({pathx::Clean(root), kIndex}));
    if (*mcp_kept) plan.preserved.push_back(pathx::Join({pathx::Clean(root), kMCPRecord}));
    return {};
  }
  return framework::ScheduleRecordRemoval(plan, root, kIndex, kReadRecord);
}

Result<std::string> LiveFile(const std::string& root, const std::string& kit) {
  return writefamily::LiveOwnedFile(OpenCodeMember(), root, kit);
}

}  // namespace

// The intent plays no part: the index name comes from the family member, and LiveFile answers from
// the root and kit it is given.
framework::KeptIndex KeptIndex(const framework::UninstallIntent&) {
  return {OpenCodeMember().OwnershipFileName(), kMCPRecord, LiveFile};
}

Error PlanUninstall(const ctx::Context&, framework::UninstallPlan& plan,
                    const framework::UninstallIntent&, const std::string& root,
                    const framework::UninstallScope&) {
  return PlanOpenCode(plan, root);
}

}  // namespace zv::opencode
