// KitUpdateAPI: the page's two-step update of a project's kits. The first
// call previews a per-file plan, the second applies it with the user's
// choice per file; both are the kit update service's own plan and apply,
// with the desktop's fixed settings (its kits directory, its version, the
// creator "zv desktop") filled in and the records renamed for the page.
//
// Applies that may have written are recorded in the activity feed as
// "kit.update"; a refusal before any write (a stale plan among them)
// leaves no record. Both run under a fresh background context so closing
// the page does not cut an update short. The kit-recovery object stores a
// plan request in its intent file to repeat an interrupted update.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "kits/kitupdate/kitupdate.h"
#include "gui/api/dispatch.h"

namespace zv::api {

struct KitUpdatePlanRequestDTO {
  std::string ProjectDir;
  std::vector<std::string> KitIDs;
  bool Remote = false;
  std::string RegistryURL, Channel, Version, Runtime;
  bool ShowDiff = false;
};
struct KitUpdatePlanChoiceDTO {
  std::string RelPath, Action;
};
struct KitUpdatePlanApplyRequestDTO {
  KitUpdatePlanRequestDTO Plan;  // ShowDiff is not used
  std::string PlanID;
  std::vector<KitUpdatePlanChoiceDTO> Choices;
};

Result<KitUpdatePlanRequestDTO> PlanRequestFromJSON(const json::Value& v);
json::Value PlanRequestToJSON(const KitUpdatePlanRequestDTO& r);
Result<KitUpdatePlanApplyRequestDTO> ApplyRequestFromJSON(const json::Value& v);
json::Value PlanToJSON(const kitupdate::UpdatePlan& p);
json::Value ApplyResultToJSON(const kitupdate::UpdatePlanApplyResult& r);

// The service calls; unset members are the kit update service's.
struct KitUpdateDeps {
  std::function<Result<kitupdate::UpdatePlan>(const ctx::Context&,
                                              const kitupdate::KitUpdatePlanRequest&)>
      Build;
  std::function<Result<kitupdate::UpdatePlanApplyResult>(
      const ctx::Context&, const kitupdate::KitUpdatePlanApplyRequest&)>
      Apply;
};

class KitUpdateAPI {
 public:
  // An empty version is "dev".
  KitUpdateAPI(std::string kits_dir, std::string version, std::string home,
               KitUpdateDeps deps = {});

  Result<kitupdate::UpdatePlan> BuildUpdatePlan(const KitUpdatePlanRequestDTO& req) const;
  Result<kitupdate::UpdatePlanApplyResult> ApplyUpdatePlan(
      const KitUpdatePlanApplyRequestDTO& req) const;

 private:
  kitupdate::IncomingOptions Incoming(const KitUpdatePlanRequestDTO& req) const;

  std::string kitsDir_, currentVersion_, home_;
  KitUpdateDeps deps_;
};

std::shared_ptr<BoundObject> BindKitUpdateAPI(std::shared_ptr<KitUpdateAPI> api);

}  // namespace zv::api
