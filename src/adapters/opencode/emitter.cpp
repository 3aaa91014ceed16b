#include "adapters/opencode/emitter.h"

#include "adapters/opencode/agentsmd.h"
#include "adapters/opencode/entries.h"
#include "adapters/opencode/hookbridge.h"
#include "adapters/opencode/installable.h"
#include "adapters/opencode/mcp.h"
#include "adapters/opencode/program.h"
#include "adapters/opencode/writepolicy.h"
#include "adapters/adapter/abspath.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"

namespace zv::opencode {
namespace {

using strutil::Quote;

constexpr std::string_view kPrefix = "opencode emitter: ";

bool isSidecarOnlySurface(const std::string& s) {
  return s == "schemas" || s == "scripts" || s == "statusline" || s == "output_styles";
}

bool isListSurface(const std::string& s) {
  return s == "hooks" || s == "rules" || s == "agents" || s == "commands" || s == "skills" ||
         isSidecarOnlySurface(s);
}

// A delivery destination of its own (a build folder) is not OpenCode's:
// it is refused before anything is written.
Error checkDestination(const adapter::EmitRequest& req) {
  if (req.Destination != runtimeinfo::Destination::kNone)
    return Error::New(std::string(kPrefix) + "delivery destination " +
                      Quote(runtimeinfo::DestinationName(req.Destination)) +
                      " is not supported by this build");
  return {};
}

Error handleKey(writefamily::Emission& em, const std::string& key, const std::string& surface,
                const kitloader::Value& value) {
  const ctx::Context& ctx = *em.ctx;
  writefamily::WritePolicy& wp = em.policy;
  const writefamily::Member& m = wp.member;
  writefamily::EntryListResult list = writefamily::EntryList(m, value);
  if (isListSurface(surface) && !list.isList)
    return Error::New(std::string(kPrefix) + "export " + Quote(key) + " must be a list");
  if (surface == "hooks") {
    // OpenCode 2 loads plugins; older releases and staged packages keep a
    // sidecar copy, and so does a kit whose bridge has nothing to run.
    if (!em.req.SkipActivation && DetectMajorVersion() >= 2) {
      auto bridged = EmitHookBridge(em);
      if (!bridged.ok()) return bridged.error();
      if (*bridged) return {};
    }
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
  if (surface == "mcp") {
    if (em.done.count("mcp") != 0) {
      em.warnings.push_back("opencode: MCP export " + Quote(key) +
                            " ignored; the kit already exports MCP servers under another key");
      return {};
    }
    // The raw value is kept whatever its shape; the projection tests it.
    auto raw = writefamily::RawSidecarBytes(value);
    if (!raw.ok()) return raw.error();
    if (Error e = WriteSidecar(ctx, wp, writefamily::RawSidecarPath("mcp"), "mcp",
                               writefamily::kFileMode, *raw))
      return e;
    auto desired = ReadDesiredMCPServers(ctx, value, em.req);
    if (!desired.ok()) return desired.error();
    for (std::string& w : desired->warnings) em.warnings.push_back(std::move(w));
    if (Error e = ApplyMCPProjection(em, desired->servers, !desired->servers.empty())) return e;
    em.done.insert("mcp");
    return {};
  }
  em.warnings.push_back("opencode: unknown export surface " + Quote(key) + " skipped");
  return {};
}

}  // namespace

writefamily::RootSpec OpenCodeRootSpec() {
  return writefamily::RootSpec{writefamily::OpenCodeMember(), ".opencode", ResolveGlobalRoot};
}

Result<adapter::EmitReport> EmitPrepared(const ctx::Context& ctx,
                                         const adapter::EmitRequest& req) {
  writefamily::EmissionHooks hooks;
  hooks.handleKey = handleKey;
  // Without an MCP export the projection still runs, so servers an earlier
  // install added are taken out again.
  hooks.afterKeys = [](writefamily::Emission& em) -> Error {
    if (em.done.count("mcp") != 0) return {};
    return ApplyMCPProjection(em, {}, false);
  };
  hooks.removeStale = [](writefamily::Emission& em) {
    return RemoveStale(*em.ctx, em.policy, em.roots.base);
  };
  return writefamily::RunEmission(ctx, OpenCodeRootSpec(), hooks, req);
}

Result<std::vector<adapter::SkillProjection>> OpenCodeSkillProjections(
    const ctx::Context& ctx, const adapter::EmitRequest& req) {
  std::vector<adapter::SkillProjection> none;
  if (!req.Kit) return none;
  auto it = req.Kit->Exports.find("skills");
  if (it == req.Kit->Exports.end()) return none;
  writefamily::EntryListResult list =
      writefamily::EntryList(writefamily::OpenCodeMember(), it->second);
  if (!list.isList || list.entries.empty()) return none;
  auto roots = writefamily::ResolveRoots(OpenCodeRootSpec(), req);
  if (!roots.ok()) return roots.error();
  auto planned = PlanNativeSkills(ctx, list.entries, req, roots->nativeRoot);
  if (!planned.ok()) return planned.error();
  return writefamily::ProjectPlannedSkills(*roots, std::move(planned).value());
}

Result<std::unique_ptr<adapter::PreparedEmission>> Emitter::Prepare(
    const ctx::Context&, const adapter::EmitRequest& req) {
  if (Error e = writefamily::CheckPrepareRequest(writefamily::OpenCodeMember(), req)) return e;
  if (Error e = checkDestination(req)) return e;
  std::unique_ptr<adapter::PreparedEmission> p =
      std::make_unique<writefamily::PreparedFamilyEmission>(OpenCodeRootSpec(),
                                                            adapter::SnapshotEmitRequest(req),
                                                            EmitPrepared, OpenCodeSkillProjections);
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

Result<std::vector<std::string>> Emitter::GlobalMutationPaths() const {
  auto root = ResolveGlobalRoot();
  if (!root.ok()) return root.error();
  std::vector<std::string> out;
  for (const char* leaf :
       {"skills", "agents", "commands", "AGENTS.md", "opencode.json", "opencode.jsonc"})
    out.push_back(pathx::Join({*root, leaf}));
  auto bridges = OwnedGlobalHookBridgeDirs(pathx::Join({*root, "plugins"}));
  if (!bridges.ok()) return bridges.error();
  for (std::string& b : *bridges) out.push_back(std::move(b));
  return out;
}

Result<std::vector<std::string>> Emitter::GlobalMutationAnchors() const {
  auto root = ResolveGlobalRoot();
  if (!root.ok()) return root.error();
  return std::vector<std::string>{*root, pathx::Dir(*root)};
}

Result<std::vector<std::string>> Emitter::ProjectMutationPaths(const std::string& project) const {
  std::vector<std::string> out;
  if (strutil::TrimSpace(project).empty()) return out;
  auto p = adapter::AbsPath(project);
  if (!p.ok()) return Errorf("opencode: resolve project mutation paths: {}", p.error());
  for (const char* leaf : {".opencode", "AGENTS.md", "opencode.json", "opencode.jsonc"})
    out.push_back(pathx::Join({*p, leaf}));
  return out;
}

Result<std::vector<std::string>> Emitter::ProjectMutationAnchors(
    const std::string& project) const {
  std::vector<std::string> out;
  if (strutil::TrimSpace(project).empty()) return out;
  auto p = adapter::AbsPath(project);
  if (!p.ok()) return Errorf("opencode: resolve project mutation anchor: {}", p.error());
  out.push_back(pathx::Clean(*p));
  return out;
}

}  // namespace zv::opencode
