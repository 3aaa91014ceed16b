#include <memory>

#include "adapters/framework/emit.h"
#include "adapters/framework/marker.h"
#include "adapters/hookrefs/plan.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"

namespace zv::framework {

EmitRequest SnapshotEmitRequest(const EmitRequest& req) {
  // Maps, sequences and optional records are values here, so the copy owns
  // them; kit export values never change once loaded. The kit and the hook
  // plan are shared by pointer and get copies of their own.
  EmitRequest copy = req;
  if (req.Kit) copy.Kit = std::make_shared<const kitloader::Kit>(*req.Kit);
  if (req.HookPlan) copy.HookPlan = std::make_shared<const hookrefs::Plan>(*req.HookPlan);
  return copy;
}

Status ValidateReservedRuntimeMarkerSource(const ctx::Context& ctx, std::string_view runtime,
                                           const EmitRequest& req) {
  Result<std::string> marker = RuntimeMarkerData(runtime);
  if (!marker.ok()) return marker.error();
  if (!req.Kit) return {};
  if (!req.Source) {
    return Error::New("check reserved runtime marker: the emission request has no kit source");
  }
  std::vector<kitsource::KitID> kits = {kitsource::KitID(req.Kit->Name)};
  if (!strutil::TrimSpace(req.Kit->Extends).empty()) kits.emplace_back(req.Kit->Extends);
  return ValidateReservedRuntimeMarkerKits(ctx, runtime, kits, req.VerifiedSourceRuntime,
                                           *req.Source);
}

std::string UnprojectedMCPServersWarning(std::string_view target, const EmitRequest& req) {
  if (!req.Kit) return {};
  auto it = req.Kit->Exports.find("mcp_servers");
  if (it == req.Kit->Exports.end() || !it->second.is_list()) return {};
  return UnprojectedMCPServersText(target, req.Kit->Name, it->second.as_list().size());
}

}  // namespace zv::framework
