// DSH's share of an uninstall plan: the kit's rules block out of the
// user-wide AGENTS.md, then the kit's index, which stays while the block
// stays. A project install has no block: its index goes with the folder.
#include "adapters/dsh/uninstallplan.h"

#include <fmt/format.h>

#include <algorithm>

#include "adapters/dsh/roots.h"
#include "adapters/dsh/rulesblock.h"
#include "adapters/dsh/rulesstrip.h"
#include "adapters/dsh/writepolicy.h"
#include "adapters/writefamily/ownership.h"
#include "adapters/framework/marker.h"
#include "adapters/framework/uninstallrecords.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::dsh {

namespace {

using strutil::Quote;

constexpr const char* kIndex = "dsh-ownership.json";

Error ScheduleIndexRemoval(framework::UninstallPlan& plan, const std::string& root) {
  return framework::ScheduleRecordRemoval(plan, root, kIndex,
                                          "kit uninstall: read dsh ownership index {}: {}");
}

// Lists the index under the same cleaned and joined path that PlanDsh searches for in
// plan.preserved; the two forms must stay equal, as the search compares strings.
void KeepIndex(framework::UninstallPlan& plan, const std::string& root) {
  framework::KeepLifecycleRecords(plan, root);
  plan.preserved.push_back(pathx::Join({pathx::Clean(root), kIndex}));
}

// Either schedules the index for removal or keeps it, and adds the rewrite of AGENTS.md when the
// block can go. Errors are returned before the rewrite is added to the plan, except one from the
// final index removal.
Error PlanDsh(framework::UninstallPlan& plan, const framework::UninstallIntent& intent,
              const std::string& root) {
  // Without the DSH config bit AGENTS.md is not looked at, and the index is touched only if the
  // plan had listed it as preserved.
  if ((intent.configProviders & framework::kDshConfig) == 0) {
    // The index is the kit's own record: it goes with the folder whatever
    // the install manifest last recorded of it.
    const std::string index = pathx::Join({pathx::Clean(root), kIndex});
    auto kept = std::find(plan.preserved.begin(), plan.preserved.end(), index);
    if (kept != plan.preserved.end()) {
      plan.preserved.erase(kept);
      framework::ReleaseListedRecords(plan, root, {kIndex});
      return ScheduleIndexRemoval(plan, root);
    }
    return {};
  }
  // Released up front; the branches below that keep the index list it again through KeepIndex.
  framework::ReleaseListedRecords(plan, root, {kIndex});
  const std::string agents = dsh::GlobalAgentsMDPath();
  // With no path to look in, nothing can be said about the block, so its record stays.
  if (agents.empty()) {
    KeepIndex(plan, root);
    return {};
  }
  // For agents at /a/b/AGENTS.md, dsh_root is /a/b and base is /a.
  const std::string dsh_root = pathx::Dir(agents);
  const std::string base = pathx::Dir(dsh_root);
  // Covers the folder but not the file itself: a linked AGENTS.md gets its own branch below, with
  // a warning instead of an error.
  if (Error e = fsutil::ValidateNoLinkPath(base, dsh_root, false))
    return Errorf("kit uninstall: unsafe dsh AGENTS.md path {}: {}", Quote(agents), e);

  auto [target, linked] = framework::LinkedLeaf(agents);
  (void)target;
  // A linked file is not rewritten. The index stays when the kit has a claim and its start marker
  // is found through the link; a link to a missing target counts as holding no block.
  if (linked) {
    auto claim = dsh::HasRulesBlockClaim(root, plan.kitName);
    if (!claim.ok()) return Errorf("kit uninstall: read dsh ownership index: {}", claim.error());
    if (*claim) {
      auto text = fsutil::ReadFile(agents);
      if (!text.ok() && !fsutil::IsNotExist(text.error()))
        return Errorf("kit uninstall: read linked dsh AGENTS.md {}: {}", Quote(agents),
                      text.error());
      const std::string start = dsh::RulesStartMarker(plan.kitName);
      if (text.ok() && text->find(start) != std::string::npos) {
        plan.warnings.push_back(framework::LinkedAgentsMDUninstallWarning(
            "dsh", agents, start, dsh::RulesEndMarker(plan.kitName)));
        KeepIndex(plan, root);
        return {};
      }
    }
    return ScheduleIndexRemoval(plan, root);
  }

  // Now the whole path is checked, which could not be done earlier without turning the linked case
  // into an error.
  if (Error e = fsutil::ValidateNoLinkPath(pathx::Clean(base), pathx::Clean(agents), false))
    return Errorf("kit uninstall: unsafe dsh AGENTS.md path {}: {}", Quote(agents), e);
  auto look = fsutil::Lstat(agents);
  if (!look.ok()) {
    // No file, so no block: the index is all that is left to remove.
    if (fsutil::IsNotExist(look.error())) return ScheduleIndexRemoval(plan, root);
    return look.error();
  }
  if (look->IsSymlink() || !look->IsRegular())
    return Error::New(
        fmt::format("kit uninstall: dsh AGENTS.md path {} is not a regular file", Quote(agents)));

  auto strip = dsh::PlanRulesBlockStrip(agents, root, plan.kitName);
  if (!strip.ok()) return Errorf("kit uninstall: plan dsh rules strip: {}", strip.error());
  for (const std::string& w : strip->Warnings) plan.warnings.push_back(w);
  // The warnings were copied just above, so the user learns why the block and the index stay.
  if (strip->KeepIndex) {
    KeepIndex(plan, root);
    return {};
  }
  if (strip->Remove && strip->Strip) {
    auto read = fsutil::ReadFile(agents);
    if (!read.ok())
      return Errorf("kit uninstall: read dsh AGENTS.md for uninstall: {}", read.error());
    // A file that held only the block stays, as one line break.
    framework::AddConfigOp(plan,
                           framework::SectionRewriteOp(agents, base, *read, strip->Content, true));
  }
  // Reached after a planned rewrite and also when there was no claim or no block to strip.
  return ScheduleIndexRemoval(plan, root);
}

Result<std::string> LiveFile(const std::string& root, const std::string& kit) {
  return writefamily::LiveOwnedFile(DshMember(), root, kit);
}

}  // namespace

// Without the DSH config bit the result is a default value, with no file name and no callback;
// otherwise LiveFile is handed over to be called later.
framework::KeptIndex KeptIndex(const framework::UninstallIntent& intent) {
  if ((intent.configProviders & framework::kDshConfig) == 0) return {};
  return {DshMember().OwnershipFileName(), "", LiveFile};
}

// The context and the scope have no influence on the plan.
Error PlanUninstall(const ctx::Context&, framework::UninstallPlan& plan,
                    const framework::UninstallIntent& intent, const std::string& root,
                    const framework::UninstallScope&) {
  return PlanDsh(plan, intent, root);
}

}  // namespace zv::dsh
