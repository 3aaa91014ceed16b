/*
 * Decides whether unfinished store transactions forbid an install or an uninstall from touching
 * skill folders. Both checks answer with an empty Error when the caller may go on, and both pass
 * at once when the home has no store state. The install side lists the journals once and works out
 * its paths only if one of them blocks; the uninstall side is handed its paths and passes them
 * straight to the store.
 */
#include "kits/kitengine/skill_store_journal_guard.h"

#include <fmt/format.h>

#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "install/skillstore/errors.h"
#include "install/skillstore/mode.h"
#include "install/skillstore/recover.h"
#include "kits/kitengine/errors.h"

namespace zv::kitengine {

Error RefuseSkillJournalWrites(const ctx::Context& ctx, const std::string& home,
                               const std::string& kit, const std::vector<std::string>& skill_names,
                               const std::string& project_dir,
                               const std::vector<SkillPlanSource>& targets, bool store_enabled,
                               const WarningSink& warn) {
  if (home.empty() || !skillstore::HasStoreState(home)) return {};
  auto journals = skillstore::OpenJournals(home);
  if (!journals.ok()) {
    if (store_enabled) return journals.error();
    if (warn)
      warn(fmt::format("skill store journals could not be listed ({}); see {}",
                       journals.error().Message(), skillstore::kRecoveryRequiredRunbook));
    return {};
  }
  bool blocking = false;
  // One blocking journal is enough. With none, the install passes before its projection plan is
  // collected, so a failure to collect that plan cannot stop it.
  for (const skillstore::JournalStatus& st : *journals) blocking = blocking || st.BlocksLegacyWrites();
  if (!blocking) return {};
  ZV_ASSIGN_OR_RETURN(SkillProjectionPlan plan,
                      CollectSkillProjectionPlan(ctx, kit, skill_names, project_dir, targets));
  std::vector<std::string> paths;
  paths.reserve(plan.Projections.size());
  for (const framework::SkillProjection& p : plan.Projections)
    paths.push_back(pathx::Join({p.Root, p.Alias}));
  if (paths.empty()) return {};
  // Reuses the list opened above, so the blocking test and this refusal judge the same journals.
  return skillstore::RefuseBlockedWritesIn(*journals, home, paths);
}

Error RefuseSkillJournalRemovals(const ctx::Context& ctx, const std::vector<std::string>& paths,
                                 io::Writer& warnings) {
  if (paths.empty()) return {};
  Result<std::string> home = framework::ResolveZolvaneHome("");
  if (!home.ok()) return Errorf("kit uninstall: resolve Zolvane home: {}", home.error());
  if (!skillstore::HasStoreState(*home)) return {};
  Error err = skillstore::RefuseBlockedWrites(*home, paths);
  if (!err) return {};
  // Tested before the store switch: a journal that needs recovery refuses the uninstall even with
  // the store off. Other errors mean the check itself failed, and those depend on the switch.
  if (skillstore::HasCode(err, skillstore::kCodeRecoveryRequired))
    return kitengine::CommandError(6, err);
  if (skillstore::EnabledContext(ctx)) return err;
  (void)warnings.Write(fmt::format(
      "warning: kit uninstall: could not check skill store journals: {}\n", err.Message()));
  return {};
}

}  // namespace zv::kitengine
