#include "adapters/opencode/emitter.h"

#include "adapters/opencode/agentsmd.h"
#include "adapters/opencode/entries.h"
#include "adapters/opencode/program.h"
#include "adapters/opencode/writepolicy.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"

namespace zv::opencode {
namespace {

using strutil::Quote;

const std::string kPrefix = "opencode emitter: ";

bool isSidecarOnlySurface(const std::string& s) {
  return s == "schemas" || s == "scripts" || s == "statusline" || s == "output_styles";
}

bool isListSurface(const std::string& s) {
  return s == "hooks" || s == "rules" || s == "agents" || s == "commands" || s == "skills" ||
         isSidecarOnlySurface(s);
}

// What this build cannot do yet is refused before anything is written.
Error checkBuiltScope(const adapter::EmitRequest& req) {
  if (!req.Destination.empty())
    return Error::New(kPrefix + "delivery destination " + Quote(req.Destination) +
                      " is not supported by this build");
  if (GlobalForm(req)) return Error::New(kPrefix + "global install is not supported by this build");
  for (const auto& [key, value] : req.Kit->Exports) {
    const std::string surface = FoldSurface(key);
    if (surface == "mcp")
      return Error::New(kPrefix + "MCP export " + Quote(key) +
                        " is not supported by this build (no opencode.json projection)");
    if (surface == "hooks" && value.is_list() && !req.SkipActivation && DetectMajorVersion() >= 2)
      return Error::New(kPrefix + "hooks export needs the OpenCode hook bridge plugin, which this "
                                  "build lacks; emit with activation skipped to keep a sidecar copy");
  }
  return {};
}

Error handleKey(Emission& em, const std::string& key, const std::string& surface,
                const kitloader::Value& value) {
  const ctx::Context& ctx = *em.ctx;
  WritePolicy& wp = em.policy;
  const Member& m = wp.member;
  EntryListResult list = EntryList(m, value);
  if (isListSurface(surface) && !list.isList)
    return Error::New(kPrefix + "export " + Quote(key) + " must be a list");
  if (surface == "hooks") {
    // The bridge was refused up front unless activation is skipped or
    // OpenCode is older than 2, which both keep a sidecar copy.
    if (Error e = EmitSidecar(ctx, wp, surface, list.entries, em.req)) return e;
    em.notices.push_back(
        "opencode: hook assets sidecar-preserved; kit hooks are bridged only on OpenCode 2.x, "
        "through an Zolvane plugin");
    return {};
  }
  if (surface == "rules")
    return EmitAgentsMDRules(ctx, em.roots.base, em.roots.nativeRoot, list.entries, em.req, wp);
  if (surface == "skills")
    return EmitNativeEntries(ctx, em.roots.base, em.roots.nativeRoot, surface, list.entries,
                             em.req, wp, 2);
  if (surface == "agents" || surface == "commands")
    return EmitNativeEntries(ctx, em.roots.base, em.roots.nativeRoot, surface, list.entries,
                             em.req, wp, DetectMajorVersion());
  if (isSidecarOnlySurface(surface)) {
    if (Error e = EmitSidecar(ctx, wp, surface, list.entries, em.req)) return e;
    em.notices.push_back("opencode: " + surface +
                         " export sidecar-preserved; no active native OpenCode projection");
    return {};
  }
  if (surface == "mcp")  // refused by checkBuiltScope; kept for a request that skipped Prepare
    return Error::New(kPrefix + "MCP export " + Quote(key) + " is not supported by this build");
  em.warnings.push_back("opencode: unknown export surface " + Quote(key) + " skipped");
  return {};
}

}  // namespace

RootSpec OpenCodeRootSpec() { return RootSpec{OpenCodeMember(), ".opencode", {}}; }

Result<adapter::EmitReport> EmitPrepared(const ctx::Context& ctx,
                                         const adapter::EmitRequest& req) {
  EmissionHooks hooks;
  hooks.handleKey = handleKey;
  hooks.removeStale = [](Emission& em) { return RemoveStale(*em.ctx, em.policy, em.roots.base); };
  return RunEmission(ctx, OpenCodeRootSpec(), hooks, req);
}

Result<std::vector<adapter::SkillProjection>> OpenCodeSkillProjections(
    const ctx::Context& ctx, const adapter::EmitRequest& req) {
  std::vector<adapter::SkillProjection> none;
  if (!req.Kit) return none;
  auto it = req.Kit->Exports.find("skills");
  if (it == req.Kit->Exports.end()) return none;
  EntryListResult list = EntryList(OpenCodeMember(), it->second);
  if (!list.isList || list.entries.empty()) return none;
  auto roots = ResolveRoots(OpenCodeRootSpec(), req);
  if (!roots.ok()) return roots.error();
  auto planned = PlanNativeSkills(ctx, list.entries, req);
  if (!planned.ok()) return planned.error();
  return ProjectPlannedSkills(*roots, std::move(planned).value());
}

Result<std::unique_ptr<adapter::PreparedEmission>> Emitter::Prepare(
    const ctx::Context&, const adapter::EmitRequest& req) {
  if (Error e = CheckPrepareRequest(OpenCodeMember(), req)) return e;
  if (Error e = checkBuiltScope(req)) return e;
  std::unique_ptr<adapter::PreparedEmission> p = std::make_unique<PreparedFamilyEmission>(
      OpenCodeRootSpec(), adapter::SnapshotEmitRequest(req), EmitPrepared,
      OpenCodeSkillProjections);
  return p;
}

Result<adapter::EmitReport> Emitter::Emit(const ctx::Context& ctx,
                                          const adapter::EmitRequest& req) {
  auto prepared = Prepare(ctx, req);
  if (!prepared.ok()) return prepared.error();
  adapter::ApplyOptions opts;
  opts.Force = req.Force;
  opts.Merge = req.Merge;
  return (*prepared)->Apply(ctx, opts);
}

}  // namespace zv::opencode
