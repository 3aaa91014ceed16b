/*
 * Collects what an install should tell the user about skills that a runtime would find in more
 * than one place. The warnings come from the runtimes' own behaviour entries, which are called
 * with one shared description of the run and then put in report order. The Pi reconcile goes
 * further and has the Pi adapter update its skill exclusions, then turns the counts it gets back
 * into notices.
 */
#include "commands/kitcmd/coexistence.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "adapters/codex/outputs.h"
#include "adapters/framework/behaviour.h"
#include "adapters/framework/homes.h"
#include "adapters/framework/runtimes.h"
#include "adapters/framework/skills.h"
#include "adapters/pi/exclusions.h"
#include "base/pathx/pathx.h"

namespace zv::kitcmd {

std::vector<std::string> InstallCoexistenceWarnings(const std::string& kit, bool global,
                                                    const std::string& base_dir,
                                                    const std::vector<std::string>& targets,
                                                    const std::vector<std::string>& companions,
                                                    const std::vector<std::string>& skills) {
  const framework::CoexistenceRun run{kit, global, base_dir, targets, companions, skills};
  std::vector<std::pair<int, framework::CoexistenceWarnings>> seen;
  for (const framework::Runtime& rt : framework::Runtimes()) {
    const framework::Behaviour& b = framework::BehaviourOf(rt.info.id);
    // A runtime without a coexistence check is skipped, so adding one to the report means setting
    // its function and its rank, with no change here.
    if (b.coexistence_warnings != nullptr)
      seen.emplace_back(b.coexistence_rank, b.coexistence_warnings(run));
  }
  // The rank sets the report order, not the position in the runtime list; the stable sort keeps
  // list order for equal ranks.
  std::stable_sort(seen.begin(), seen.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  // Two passes, so every runtime's own warnings come before the first shadowed one: ranks 1 and 2
  // give own 1, own 2, shadowed 1, shadowed 2.
  for (auto& runtime : seen)
    for (std::string& w : runtime.second.own) out.push_back(std::move(w));
  for (auto& runtime : seen)
    for (std::string& w : runtime.second.shadowed) out.push_back(std::move(w));
  return out;
}

}  // namespace zv::kitcmd

namespace zv::kitcmd {

PiExclusionReconcileResult ReconcilePiAgentsSkillExclusions(
    const pi::BeforeMutation& prepare, const pi::AfterMutation& register_write) {
  PiExclusionReconcileResult out;
  // Each step that fails returns a result with just this warning, no notices and no changed path,
  // so the caller has no error to handle.
  auto not_reconciled = [](const Error& e) {
    return "pi: duplicate skill exclusions not reconciled: " + e.Message();
  };
  auto root = codex::ResolveNativeSkillsRoot(true, "", false);
  if (!root.ok()) return {"", {}, {not_reconciled(root.error())}};
  auto home = framework::ResolveZolvaneHome("");
  if (!home.ok()) return {"", {}, {not_reconciled(home.error())}};
  // The root and the home are both resolved before this call, so a failure of either returns
  // before prepare or register_write is handed on.
  auto r = pi::ReconcileAgentsSkillExclusions(
      root.value(), pathx::Join({home.value(), "pi-agents-skill-exclusions.json"}), prepare,
      register_write);
  if (!r.ok()) return {"", {}, {not_reconciled(r.error())}};
  out.warnings = r->warnings;
  // Added and removed are tested apart, since one reconcile can do both and then gives two
  // notices.
  if (r->added > 0) {
    out.notices.push_back(fmt::format(
        "pi: excluded {} duplicate Zolvane skill(s) under {} in {}; Pi keeps its own copies and no "
        "longer reports them as skill conflicts",
        r->added, root.value(), r->settingsPath));
  }
  if (r->removed > 0) {
    out.notices.push_back(
        fmt::format("pi: removed {} Zolvane skill exclusion(s) that no longer apply from {}",
                    r->removed, r->settingsPath));
  }
  if (r->added > 0 || r->removed > 0) out.changedSettingsPath = r->settingsPath;
  return out;
}

}  // namespace zv::kitcmd
