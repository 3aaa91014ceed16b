/*
 * Gathers what the runtimes' behaviour rows contribute to an install: the coexistence warnings of
 * a run, and the reconcile of skill exclusions. Both functions walk framework::Runtimes(), skip a
 * row whose hook is null, and merge the other results into one. The runtime-specific work stays in
 * the hooks, and nothing is kept here between calls.
 */
#include "kits/kitengine/coexistence.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "adapters/framework/behaviour.h"
#include "adapters/framework/homes.h"
#include "adapters/framework/runtimes.h"
#include "adapters/framework/skills.h"
#include "base/pathx/pathx.h"

namespace zv::kitengine {

std::vector<std::string> InstallCoexistenceWarnings(const std::string& kit, bool global,
                                                    const std::string& base_dir,
                                                    const std::vector<std::string>& targets,
                                                    const std::vector<std::string>& companions,
                                                    const std::vector<std::string>& skills) {
  const framework::CoexistenceRun run{kit, global, base_dir, targets, companions, skills};
  std::vector<std::pair<int, framework::CoexistenceWarnings>> seen;
  for (const framework::Runtime& rt : framework::Runtimes()) {
    const framework::Behaviour& b = framework::BehaviourOf(rt.info.id);
    if (b.coexistence_warnings != nullptr)
      seen.emplace_back(b.coexistence_rank, b.coexistence_warnings(run));
  }
  // Runtimes of equal rank must keep their order from Runtimes(), hence the stable sort: ranks 2,
  // 1, 2 come out as the 1, then both 2s in their first order.
  std::stable_sort(seen.begin(), seen.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& runtime : seen)
    for (std::string& w : runtime.second.own) out.push_back(std::move(w));
  for (auto& runtime : seen)
    for (std::string& w : runtime.second.shadowed) out.push_back(std::move(w));
  return out;
}

}  // namespace zv::kitengine

namespace zv::kitengine {

PiExclusionReconcileResult ReconcilePiAgentsSkillExclusions(
    const framework::BeforeWrite& prepare, const framework::AfterWrite& register_write) {
  PiExclusionReconcileResult out;
  for (const framework::Runtime& rt : framework::Runtimes()) {
    const auto* exclusions = framework::BehaviourOf(rt.info.id).skill_exclusions;
    if (exclusions == nullptr) continue;
    PiExclusionReconcileResult r = exclusions->Reconcile(prepare, register_write);
    // There is room for one path: if several rows changed a settings file, the last nonempty path
    // wins, while notices and warnings add up.
    if (!r.changedSettingsPath.empty()) out.changedSettingsPath = r.changedSettingsPath;
    out.notices.insert(out.notices.end(), r.notices.begin(), r.notices.end());
    out.warnings.insert(out.warnings.end(), r.warnings.begin(), r.warnings.end());
  }
  return out;
}

}  // namespace zv::kitengine
