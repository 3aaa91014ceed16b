// The local removal preview of `zv skills remove --dry-run`.
#pragma once

#include <memory>
#include <string>

#include "cli/cmdtree/command.h"
#include "cli/render/renderer.h"
#include "kits/skillcatalog/skillcatalog.h"

namespace zv::skillscmd {

class RemovePlanVM : public render::ViewModel {
 public:
  explicit RemovePlanVM(skillcatalog::RemovePlan plan) : Plan(std::move(plan)) {}
  Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;

  skillcatalog::RemovePlan Plan;
};

// Parses the reference, plans the removal with a service that can, and
// renders the plan; a service that cannot reports its own failure first.
Error RunLocalRemoveDryRun(cmdtree::Command& cmd,
                           const std::shared_ptr<kitassets::Service<skillcatalog::Skill>>& service,
                           const std::string& text);

}  // namespace zv::skillscmd
