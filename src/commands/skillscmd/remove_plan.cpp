/*
 * Previews the removal of a locally installed skill without deleting anything. The run parses the
 * reference, asks the service for a plan if it implements the planner interface, and hands the
 * plan to a view model. Plain and pretty output share one text builder, while JSON is built
 * directly from the plan.
 */
#include "commands/skillscmd/remove_plan.h"

#include <fmt/core.h>

#include "base/io/writer.h"
#include "cli/render/envelope.h"
#include "cli/term/theme.h"
#include "commands/skillscmd/vendra_run.h"

namespace zv::skillscmd {

namespace {

// The marker and reference arrive already styled, which lets both text forms share the same
// wording.
std::string PlanText(const skillcatalog::RemovePlan& plan, const std::string& marker,
                     const std::string& ref) {
  // Tested before the paths, so a plan marked as not installed lists none of them.
  if (plan.NotInstalled)
    return fmt::format("{} dry run: {} is not installed; nothing would be removed\n", marker, ref);
  std::string s = fmt::format("{} dry run: removing {} would delete:\n", marker, ref);
  for (const std::string& p : plan.Paths) s += fmt::format("  {}\n", p);
  s += "Nothing was changed. The shared package cache is kept. Run without --dry-run to remove.\n";
  return s;
}

}  // namespace

Result<json::Value> RemovePlanVM::ToJSON() const {
  json::Array paths;
  for (const std::string& p : Plan.Paths) paths.emplace_back(p);
  // dry_run and removed are constants, because this view only ever describes a plan; not_installed
  // tells an absent skill from one with an empty path list.
  json::Object data{{"asset", Plan.Ref.Asset},
                    {"dry_run", true},
                    {"kit", Plan.Ref.Kit},
                    {"not_installed", Plan.NotInstalled},
                    {"paths", json::Value(std::move(paths))},
                    {"ref", Plan.Ref.String()},
                    {"removed", false}};
  return render::WrapJSON("assets.remove", json::Value(std::move(data))).ToValue();
}

Error RemovePlanVM::ToPlain(io::Writer& out) const {
  return out.Write(PlanText(Plan, "[i]", Plan.Ref.String()));
}

Error RemovePlanVM::ToPretty(io::Writer& out, const term::Theme& theme) const {
  return out.Write(PlanText(Plan, theme.Marker("info"), theme.Bold.Render(Plan.Ref.String())));
}

Error RunLocalRemoveDryRun(cmdtree::Command& cmd,
                           const std::shared_ptr<kitassets::Service<skillcatalog::Skill>>& service,
                           const std::string& text) {
  VendraRun run = NewVendraRun(cmd);
  // Set before the first step that can fail, so it applies to a malformed reference too.
  cmd.SilenceUsage = true;
  auto ref = kitassets::ParseRef(text);
  if (!ref.ok()) return run.Fail(skilltransition::ValidationError(ref.error()));
  // Planning is an optional ability found by a runtime cast, so a service without it still works
  // elsewhere. The pointer must not be null, since a failed cast leads to a List call on it.
  if (auto* planner = dynamic_cast<skillcatalog::RemovePlanner*>(service.get())) {
    auto plan = planner->PlanRemove(cmd.Context(), *ref);
    if (!plan.ok()) return run.Fail(plan.error());
    return run.rdr->Render(RemovePlanVM(std::move(*plan)));
  }
  // The stand-in service of an unreadable catalog says why it cannot plan.
  if (auto listed = service->List(cmd.Context(), {}); !listed.ok()) return run.Fail(listed.error());
  // Reached only when listing works, which means the service has no failure of its own to explain
  // the missing plan.
  return run.Fail(Error::New("skills: --dry-run is not available for this skills source"));
}

}  // namespace zv::skillscmd
