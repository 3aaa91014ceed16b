// The replacement installs a legacy transition performs after it has
// archived the legacy kit: the exact remote installs the user reviewed,
// kept beside the plan. The defaults of a full plan must cover its install
// operations exactly; a client's own intents for one selected kit rewrite
// the plan's install operations (and so its id); and just before execution
// an install that appeared since review makes the plan stale.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "state/migrate/legacyplan.h"

namespace zv::migrate {

// One remote install of one kit into one runtime and scope.
struct LegacyRemoteInstallIntent {
  std::string Kit;
  std::string Runtime;
  std::string Scope;
  std::string ProjectDir;
  std::string RegistryURL;
  std::string Channel;
  std::string Version;
  bool Force = false;
  bool PluginMode = false;
  // Missing and empty lists stay apart through copies.
  std::optional<std::vector<std::string>> Skills;
  std::optional<std::vector<std::string>> ExcludeSkills;
};

json::Value LegacyRemoteInstallIntentToJSON(const LegacyRemoteInstallIntent& i);

inline constexpr size_t kLegacyIntentTextLimit = 4096;
inline constexpr size_t kLegacyIntentSkillLimit = 512;
inline constexpr size_t kLegacyIntentLimit = 8;

Error ValidateLegacyIntentBounds(const LegacyRemoteInstallIntent& i);
// One intent per install operation of the plan, from the registry address
// and channel the caller uses.
Result<std::vector<LegacyRemoteInstallIntent>> DefaultLegacyRemoteInstallIntents(
    const std::string& registry_url, const std::string& channel, const LegacyPlan& plan);
// The intents and the plan's install operations are the same multiset.
Error ValidateLegacyInstallIntents(const std::vector<LegacyRemoteInstallIntent>& intents,
                                   const LegacyPlan& plan);
struct LegacyBoundIntents {
  std::vector<LegacyRemoteInstallIntent> Intents;
  LegacyPlan Plan;
};
// Replaces the plan's install operations by the client's intents for the
// selected kit; the summary and id are recomputed.
Result<LegacyBoundIntents> BindSelectedLegacyInstallIntents(
    const std::string& selected_kit, const std::vector<LegacyRemoteInstallIntent>& intents,
    const LegacyPlan& plan);
// Refuses (plan stale) when a planned install's lifecycle root now exists.
Error RevalidateLegacyInstallTargets(const std::string& home, const LegacyPlan& plan);

}  // namespace zv::migrate
