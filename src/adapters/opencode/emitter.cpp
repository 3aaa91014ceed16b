/*
 * Turns a kit's exports into OpenCode's files. Prepare checks the request and wraps a snapshot of
 * it; the later run goes through EmitPrepared, which gives the shared emission loop three hooks:
 * HandleKey for each export, the MCP projection when no export did it, and the removal of stale
 * files. HandleKey sends each surface to native files, to AGENTS.md, to the configuration or to a
 * sidecar copy. The emission object carries the policy, warnings, notices and finished surfaces
 * between these steps. The remaining methods name the paths an install may change.
 */
#include "adapters/opencode/emitter.h"

#include <set>

#include "adapters/framework/abspath.h"
#include "adapters/opencode/agentsmd.h"
#include "adapters/opencode/entries.h"
#include "adapters/opencode/hookbridge.h"
#include "adapters/opencode/installable.h"
#include "adapters/opencode/mcp.h"
#include "adapters/opencode/program.h"
#include "adapters/opencode/writepolicy.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"

namespace zv::opencode {
namespace {

using strutil::Quote;

constexpr std::string_view kPrefix = "opencode emitter: ";

// These surfaces have no active form in OpenCode, so they are kept as sidecar copies with a
// notice.
bool IsSidecarOnlySurface(const std::string& s) {
  return s == "schemas" || s == "statusline" || s == "output_styles";
}

// Surfaces whose export must be a list. The "mcp" surface is left out because its value may take
// other shapes, which its own reader judges.
bool IsListSurface(const std::string& s) {
  return s == "hooks" || s == "rules" || s == "agents" || s == "commands" || s == "skills" ||
         s == "scripts" || IsSidecarOnlySurface(s);
}

constexpr std::string_view kRootToken = "${CLAUDE_PLUGIN_ROOT}";

// The kit's root in OpenCode: the folder of its hook bridge, where its
// hook files and its scripts export lie, absolute.
std::string KitRoot(const writefamily::Emission& em) {
  return pathx::Join({em.roots.nativeRoot, HookBridgeDir(em.req.Kit->Name)});
}

// The kit-relative paths of the files a scripts export installs; an
// entry's path outside the kit is refused.
Result<std::vector<writefamily::PlannedFile>> PlanScripts(
    const ctx::Context& ctx, const std::vector<writefamily::ExportEntry>& entries,
    const framework::EmitRequest& req) {
  std::vector<writefamily::PlannedFile> out;
  for (const writefamily::ExportEntry& e : entries) {
    auto files = writefamily::PlanEntryFiles(ctx, e.name, e.path, req);
    if (!files.ok())
      return Errorf("{}read scripts export {}: {}", kPrefix, Quote(e.path), files.error());
    for (writefamily::PlannedFile& f : *files) {
      // Cleaning comes before the test, so "a/../../x" is seen as "../x" and refused. Backslashes
      // become slashes, so "..\\x" is refused the same way.
      const std::string rel = strutil::ReplaceAll(pathx::Clean(f.source), "\\", "/");
      if (rel.empty() || rel == "." || pathx::IsAbs(rel) || rel == ".." ||
          strutil::HasPrefix(rel, "../"))
        return Error::New(std::string(kPrefix) + "scripts path " + Quote(f.source) +
                          " escapes the kit");
      // The normalised path is stored back, because it becomes both the destination below the
      // kit's root and the key that MCP commands are checked against.
      f.source = rel;
      out.push_back(std::move(f));
    }
  }
  return out;
}

// The scripts export lands below the kit's root, so the paths its hooks
// and MCP servers give as ${CLAUDE_PLUGIN_ROOT}/... are there.
Error EmitScripts(writefamily::Emission& em, const std::vector<writefamily::ExportEntry>& entries) {
  // All files are planned before the first write, so one path outside the kit fails the export
  // with no script written.
  auto files = PlanScripts(*em.ctx, entries, em.req);
  if (!files.ok()) return files.error();
  writefamily::GroupedWrites writes(*em.ctx, em.policy, OpenCodeWriteSteps());
  const std::string dir = HookBridgeDir(em.req.Kit->Name);
  for (writefamily::PlannedFile& f : *files)
    if (Error e = writes.Add(writefamily::OwnedWrite{em.roots.base, em.roots.nativeRoot,
                                                     dir + "/" + f.source, "script",
                                                     writefamily::kClassNative, std::move(f.data),
                                                     writefamily::kScriptMode}))
      return e;
  // Lands the last group, which may be smaller than the size at which Add flushes by itself.
  return writes.Flush();
}

std::string WithKitRoot(const std::string& text, const std::string& root) {
  return strutil::ReplaceAll(text, std::string(kRootToken), root);
}

// OpenCode substitutes only {env:...} in its configuration: the kit's root
// token becomes the folder the kit's files lie in. A server whose command
// then names a file the kit does not install is warned about by name.
Error RootMcpServers(writefamily::Emission& em, DesiredMCPServers& servers) {
  // Holds kit-relative paths with forward slashes, as PlanScripts returns them. It stays empty
  // when the kit has no scripts export, and then each file named below the root token is warned
  // about.
  std::set<std::string> installed;
  if (auto it = em.req.Kit->Exports.find("scripts"); it != em.req.Kit->Exports.end()) {
    writefamily::EntryListResult list = writefamily::EntryList(em.policy.member, it->second);
    // A scripts value that is not a list is passed over here; HandleKey refuses it when it reaches
    // that key.
    if (list.isList) {
      auto files = PlanScripts(*em.ctx, list.entries, em.req);
      if (!files.ok()) return files.error();
      for (const writefamily::PlannedFile& f : *files) installed.insert(f.source);
    }
  }
  const std::string root = KitRoot(em);
  for (auto& [name, server] : servers) {
    for (std::string& c : server.command) {
      // One argument may name the token several times, for example inside a shell command line, so
      // each occurrence is checked.
      for (size_t at = c.find(kRootToken); at != std::string::npos;
           at = c.find(kRootToken, at + kRootToken.size())) {
        // In "node ${CLAUDE_PLUGIN_ROOT}/mcp/server.js --x" the rest is "/mcp/server.js --x". It
        // is cut at the space and loses its leading slash, so "mcp/server.js" is looked up in the
        // installed set.
        std::string rest = c.substr(at + kRootToken.size());
        const size_t stop = rest.find_first_of(" \t\"'");
        if (stop != std::string::npos) rest.resize(stop);
        while (strutil::HasPrefix(rest, "/")) rest.erase(0, 1);
        const std::string rel = rest.empty() ? std::string() : pathx::Clean(rest);
        // The bare token, or the token with just a slash, names the root itself and gives no
        // warning. A missing file warns but does not stop the emission.
        if (!rel.empty() && rel != "." && installed.count(rel) == 0)
          em.warnings.push_back("opencode: MCP server " + Quote(name) + " will not start: its " +
                                "command names " + std::string(kRootToken) + "/" + rel +
                                ", which the kit's scripts export does not install");
      }
      // Replaced after the scan, because the scan finds its paths by the token that this line
      // takes away.
      c = WithKitRoot(c, root);
    }
    // Environment values, headers and the URL get the same replacement but no check, since they
    // need not name files.
    for (auto& [key, value] : server.environment) value = WithKitRoot(value, root);
    for (auto& [key, value] : server.headers) value = WithKitRoot(value, root);
    server.url = WithKitRoot(server.url, root);
  }
  return {};
}

// A delivery destination of its own (a build folder) is not OpenCode's:
// it is refused before anything is written.
Error CheckDestination(const framework::EmitRequest& req) {
  if (req.Destination != runtimeinfo::Destination::kNone)
    return Error::New(std::string(kPrefix) + "delivery destination " +
                      Quote(runtimeinfo::DestinationName(req.Destination)) +
                      " is not supported by this build");
  return {};
}

// Handles one export key. An error ends the emission, while a surface that is unknown or merely
// kept aside adds a warning or notice and returns success. The key is used in messages, and the
// surface decides what is done.
Error HandleKey(writefamily::Emission& em, const std::string& key, const std::string& surface,
                const kitloader::Value& value) {
  const ctx::Context& ctx = *em.ctx;
  writefamily::WritePolicy& wp = em.policy;
  const writefamily::Member& m = wp.member;
  writefamily::EntryListResult list = writefamily::EntryList(m, value);
  // Refused here, before any branch runs, so the branches below can use list.entries without
  // testing the shape again.
  if (IsListSurface(surface) && !list.isList)
    return Error::New(std::string(kPrefix) + "export " + Quote(key) + " must be a list");
  if (surface == "hooks") {
    // OpenCode loads file plugins; a staged package keeps a sidecar copy,
    // and so does a kit whose bridge has nothing to run.
    if (!em.req.SkipActivation) {
      // The bridge reports whether it wrote anything. False is not a failure: control falls
      // through to the sidecar copy, so the kit's hook files are still kept.
      auto bridged = EmitHookBridge(em);
      if (!bridged.ok()) return bridged.error();
      if (*bridged) return {};
    }
    if (Error e = EmitSidecar(ctx, wp, surface, list.entries, em.req)) return e;
    // Two ways lead here, and the notice tells them apart: a staged package skipped the bridge, or
    // the bridge had nothing to run.
    em.notices.push_back(em.req.SkipActivation
                             ? "opencode: hook assets sidecar-preserved; a staged package bridges "
                               "no hooks into OpenCode"
                             : "opencode: hook assets sidecar-preserved; the kit's hooks export "
                               "has no hooks.json to bridge into OpenCode");
    return {};
  }
  if (surface == "scripts") return EmitScripts(em, list.entries);
  if (surface == "rules")
    return EmitAgentsMDRules(ctx, em.roots.base, em.roots.nativeRoot, list.entries, em.req, wp);
  // Skills pass a fixed 2 where agents and commands pass the detected major version, so handling
  // skills does not call the detection.
  if (surface == "skills")
    return EmitNativeEntries(ctx, em.roots.base, em.roots.nativeRoot, surface, list.entries,
                             em.req, wp, 2);
  if (surface == "agents" || surface == "commands")
    return EmitNativeEntries(ctx, em.roots.base, em.roots.nativeRoot, surface, list.entries,
                             em.req, wp, DetectMajorVersion());
  if (IsSidecarOnlySurface(surface)) {
    if (Error e = EmitSidecar(ctx, wp, surface, list.entries, em.req)) return e;
    em.notices.push_back("opencode: " + surface +
                         " export sidecar-preserved; no active native OpenCode projection");
    return {};
  }
  if (surface == "mcp") {
    // The first MCP export wins. A second projection would work from its own servers alone, so a
    // later key is reported and ignored.
    if (em.done.count("mcp") != 0) {
      em.warnings.push_back("opencode: MCP export " + Quote(key) +
                            " ignored; the kit already exports MCP servers under another key");
      return {};
    }
    // The raw value is kept whatever its shape; the projection tests it.
    auto raw = writefamily::RawSidecarBytes(value);
    if (!raw.ok()) return raw.error();
    // The raw copy is written before the value is parsed, so a value that fails to parse has
    // already been kept.
    if (Error e = WriteSidecar(ctx, wp, writefamily::RawSidecarPath("mcp"), "mcp",
                               writefamily::kFileMode, *raw))
      return e;
    auto desired = ReadDesiredMCPServers(ctx, value, em.req);
    if (!desired.ok()) return desired.error();
    for (std::string& w : desired->warnings) em.warnings.push_back(std::move(w));
    // Must run before the projection, which would otherwise receive commands that still hold the
    // unreplaced root token.
    if (Error e = RootMcpServers(em, desired->servers)) return e;
    // The last argument is true only when servers were found; an export that yields none makes the
    // same kind of call as a kit without an MCP export.
    if (Error e = ApplyMCPProjection(em, desired->servers, !desired->servers.empty())) return e;
    // Set after success, so the hook that runs after the keys does not apply an empty projection
    // over these servers.
    em.done.insert("mcp");
    return {};
  }
  em.warnings.push_back("opencode: unknown export surface " + Quote(key) + " skipped");
  return {};
}

}  // namespace

// Bundles what the shared root resolution needs to know about OpenCode: its member record, the
// project folder name, how to find the global folder, and which files outside the native root an
// emission will touch.
writefamily::RootSpec OpenCodeRootSpec() {
  // A project's rules are a section of its AGENTS.md (a global install's
  // lie in the native root, declared with it).
  auto agents_md = [](const writefamily::Roots& roots, const framework::EmitRequest& req) {
    std::vector<std::string> out;
    // Nothing extra is declared for the global form or without a kit; the kit pointer is tested
    // before it is used below.
    if (writefamily::GlobalForm(req) || !req.Kit) return out;
    auto it = req.Kit->Exports.find("rules");
    if (it == req.Kit->Exports.end()) return out;
    // An empty rules list writes no section, so AGENTS.md is not declared for it.
    if (!writefamily::EntryList(OpenCodeMember(), it->second).entries.empty())
      out.push_back(pathx::Join({roots.base, "AGENTS.md"}));
    return out;
  };
  return writefamily::RootSpec{OpenCodeMember(), ".opencode", ResolveGlobalRoot, agents_md};
}

Result<framework::EmitReport> EmitPrepared(const ctx::Context& ctx,
                                           const framework::EmitRequest& req) {
  writefamily::EmissionHooks hooks;
  hooks.handleKey = HandleKey;
  // Without an MCP export the projection still runs, so servers an earlier
  // install added are taken out again.
  hooks.afterKeys = [](writefamily::Emission& em) -> Error {
    // The mark left by HandleKey shows that the projection has already run with the kit's servers;
    // running it again with none would take them out.
    if (em.done.count("mcp") != 0) return {};
    return ApplyMCPProjection(em, {}, false);
  };
  // Passed as a hook so that the emission loop, which knows when all writes are recorded, decides
  // when to call it.
  hooks.removeStale = [](writefamily::Emission& em) {
    return RemoveStale(*em.ctx, em.policy, em.roots.base);
  };
  return writefamily::RunEmission(ctx, OpenCodeRootSpec(), hooks, req);
}

// Tells which skills an emission would place without running the emission. A missing kit, a
// missing skills export, a value that is not a list and an empty list all give an empty result;
// failures in resolving the roots or planning the files are errors.
Result<std::vector<framework::SkillProjection>> OpenCodeSkillProjections(
    const ctx::Context& ctx, const framework::EmitRequest& req) {
  std::vector<framework::SkillProjection> none;
  if (!req.Kit) return none;
  auto it = req.Kit->Exports.find("skills");
  if (it == req.Kit->Exports.end()) return none;
  writefamily::EntryListResult list = writefamily::EntryList(OpenCodeMember(), it->second);
  if (!list.isList || list.entries.empty()) return none;
  auto roots = writefamily::ResolveRoots(OpenCodeRootSpec(), req);
  if (!roots.ok()) return roots.error();
  // Planned against the same root specification that the emission uses, so the projected paths and
  // the written ones have the same native root.
  auto planned = PlanNativeSkills(ctx, list.entries, req, roots->nativeRoot);
  if (!planned.ok()) return planned.error();
  return writefamily::ProjectPlannedSkills(*roots, std::move(planned).value());
}

Result<std::unique_ptr<framework::PreparedEmission>> Emitter::Prepare(
    const ctx::Context&, const framework::EmitRequest& req) {
  // Both checks come before the snapshot, so a refused request does no further work and no
  // prepared object exists for it.
  if (Error e = writefamily::CheckPrepareRequest(OpenCodeMember(), req)) return e;
  if (Error e = CheckDestination(req)) return e;
  // The prepared object takes a snapshot of the request instead of the caller's reference, and the
  // two functions it will call with it.
  std::unique_ptr<framework::PreparedEmission> p =
      std::make_unique<writefamily::PreparedFamilyEmission>(OpenCodeRootSpec(),
                                                            framework::SnapshotEmitRequest(req),
                                                            EmitPrepared, OpenCodeSkillProjections);
  return p;
}

// Lists paths whether or not they exist, since an install may create them. Both spellings of the
// configuration file are named because either may be the one in use.
Result<std::vector<std::string>> Emitter::GlobalMutationPaths() const {
  auto root = ResolveGlobalRoot();
  if (!root.ok()) return root.error();
  std::vector<std::string> out;
  // The plugins folder whole: a kit's bridge is a script and a folder in
  // it, there before the install or not, and the folder emptied by an
  // uninstall lies below it.
  for (const char* leaf : {"skills", "agents", "commands", "AGENTS.md", "opencode.json",
                           "opencode.jsonc", "plugins"})
    out.push_back(pathx::Join({*root, leaf}));
  return out;
}

Result<std::vector<std::string>> Emitter::GlobalMutationAnchors() const {
  auto root = ResolveGlobalRoot();
  if (!root.ok()) return root.error();
  // The parent is included as well, because the configuration folder itself may have to be created
  // in it.
  return std::vector<std::string>{*root, pathx::Dir(*root)};
}

Result<std::vector<std::string>> Emitter::ProjectMutationPaths(const std::string& project) const {
  std::vector<std::string> out;
  // A blank project gives an empty list, not the current folder, which an empty path could
  // otherwise resolve to.
  if (strutil::TrimSpace(project).empty()) return out;
  auto p = framework::AbsPath(project);
  if (!p.ok()) return Errorf("opencode: resolve project mutation paths: {}", p.error());
  // AGENTS.md and the configuration files lie beside .opencode in a project, so naming that folder
  // alone would not cover them.
  for (const char* leaf : {".opencode", "AGENTS.md", "opencode.json", "opencode.jsonc"})
    out.push_back(pathx::Join({*p, leaf}));
  return out;
}

// A project has one anchor, the folder itself, unlike the global form, which also names the
// parent. A blank project again gives none.
Result<std::vector<std::string>> Emitter::ProjectMutationAnchors(
    const std::string& project) const {
  std::vector<std::string> out;
  if (strutil::TrimSpace(project).empty()) return out;
  auto p = framework::AbsPath(project);
  if (!p.ok()) return Errorf("opencode: resolve project mutation anchor: {}", p.error());
  out.push_back(pathx::Clean(*p));
  return out;
}

}  // namespace zv::opencode
