// The dashboard's kit update and kit skill install routes. A kit update is
// two requests: a plan of one project's kit files (update, create or skip,
// with diffs), then an apply with the user's choice per file and the
// plan's id, which the update service re-checks so a stale plan writes
// nothing. The skill install adds one skill of a kit to the kit's native
// Claude Code install; the kit subroute dispatcher of kitroutes.h hands it
// the kit id.
//
// The records are snake-case here, the page's own for these screens, so the
// routes keep request structs of their own instead of the desktop's.
// Applies that may have written land in the activity feed ("kit.update")
// on a context the request cannot cancel. The three services sit behind
// KitUpdateServiceSlot so each can be replaced whole.
#pragma once

#include <functional>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "kits/kitupdate/kitupdate.h"
#include "gui/dashboardroutes/kitroutes.h"
#include "kits/kitengine/skill_add_service.h"
#include "state/dashboardserver/http.h"
#include "state/dashboardserver/server.h"

namespace zv::dashboardroutes {

struct KitUpdateServices {
  std::function<Result<kitupdate::UpdatePlan>(const ctx::Context&,
                                              const kitupdate::KitUpdatePlanRequest&)>
      Build;
  std::function<Result<kitupdate::UpdatePlanApplyResult>(
      const ctx::Context&, const kitupdate::KitUpdatePlanApplyRequest&)>
      Apply;
  // (context, kit, skill, kits directory).
  std::function<Result<kitengine::AddSkillResult>(const ctx::Context&, const std::string&,
                                                  const std::string&, const std::string&)>
      AddSkill;
};

// The services the routes call; the kit update and add-skill services at
// start.
KitUpdateServices& KitUpdateServiceSlot();

// Adds /api/kit-update/plan and /api/kit-update/apply.
void RegisterKitUpdateRoutes(dashboardserver::Mux& mux, const dashboardserver::Config& cfg);

// The skill-install action of the kit subroutes.
KitActionHandler KitSkillInstallHandler();

// Whether a skill name may be installed: [a-z0-9] first, then [a-z0-9_:-].
bool IsValidSkillName(std::string_view name);

}  // namespace zv::dashboardroutes
