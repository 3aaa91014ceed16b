#include "adapters/grok/emitter.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "adapters/grok/agentfront.h"
#include "adapters/grok/hooks.h"
#include "adapters/grok/roots.h"
#include "adapters/grok/writepolicy.h"
#include "adapters/hookrefs/kitmodel.h"
#include "adapters/hookrefs/plan.h"
#include "adapters/writefamily/driver.h"
#include "adapters/writefamily/exports.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"

namespace zv::grok {
namespace {

using strutil::Quote;
using writefamily::Emission;
using writefamily::ExportEntry;

using PlanPtr = std::shared_ptr<const hookrefs::Plan>;

// Formerly `rootSpec`.
writefamily::RootSpec MakeRootSpec() { return writefamily::LayoutRootSpec(Layout()); }

bool EndsWithMarkdown(std::string_view name) {
  if (name.size() < 3) return false;
  std::string tail(name.substr(name.size() - 3));
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return tail == ".md";
}

Result<PlanPtr> PrepareHookPlan(const ctx::Context& ctx, const framework::EmitRequest& req) {
  if (req.Kit->Exports.find("hooks") == req.Kit->Exports.end()) return PlanPtr();
  hookrefs::DocumentPtr manifest;
  std::vector<std::string> owners;
  if (req.HooksPrepared) {
    manifest = req.HookManifest;
    for (const kitsource::KitID& o : req.HookOwners) owners.push_back(o.str());
  } else {
    auto eff = hookrefs::LoadEffectiveForKit(ctx, *req.Source, *req.Kit);
    if (!eff.ok()) return Errorf("grok emitter: prepare hooks: {}", eff.error());
    manifest = eff->Document;
    owners = eff->Owners;
  }
  if (!manifest) return PlanPtr();
  auto ref = hookrefs::KitRefFromKit(*req.Kit);
  if (!ref.ok()) return Errorf("grok emitter: prepare hooks: {}", ref.error());
  auto view = hookrefs::AdaptKitSource(*req.Source);
  auto plan = hookrefs::BuildPlan(ctx, *view, owners, manifest, RetainsHookHandler,
                                  ref->HooksExport);
  if (!plan.ok()) return Errorf("grok emitter: prepare hooks: {}", plan.error());
  return std::make_shared<const hookrefs::Plan>(std::move(plan).value());
}

Error WriteSidecarFiles(Emission& em, const std::string& surface,
                        const std::vector<ExportEntry>& entries) {
  auto files = writefamily::PlanKeyFiles(*em.ctx, GrokMember(), surface, entries, em.req);
  if (!files.ok()) return Errorf("grok emitter: read sidecar {}", files.error());
  writefamily::GroupedWrites writes(*em.ctx, em.policy, GrokWriteSteps());
  for (writefamily::KeyFile& f : *files) {
    if (Error e = writes.Add(SidecarWrite(em.policy, "sidecars/" + surface + "/" + f.rel, surface,
                                          std::move(f.data), writefamily::kFileMode));
        e)
      return e;
  }
  return writes.Flush();
}

Error WriteRawSidecar(Emission& em, const std::string& surface, const kitloader::Value& value) {
  auto bytes = writefamily::RawSidecarBytes(value);
  if (!bytes.ok()) return bytes.error();
  return WriteSidecar(*em.ctx, em.policy, writefamily::RawSidecarPath(surface), surface,
                      writefamily::kFileMode, *bytes);
}

// Rules and agents: one Markdown file per entry.
Error WriteMarkdownEntries(Emission& em, const std::string& surface,
                           const std::vector<ExportEntry>& entries) {
  const bool agents = surface == "agents";
  writefamily::GroupedWrites writes(*em.ctx, em.policy, GrokWriteSteps());
  // An entry refused lands the writes decided before it first, as each
  // entry's file is written before the next entry is read.
  auto fail = [&](Error e) -> Error {
    if (Error f = writes.Flush(); f) return f;
    return e;
  };
  for (const ExportEntry& e : entries) {
    std::string name = writefamily::EntryName(GrokMember(), e.name, e.path);
    if (!writefamily::SafeLeafName(name))
      return fail(Error::New(fmt::format("grok emitter: unsafe {} name {}", surface, Quote(name))));
    auto files = writefamily::PlanEntryFiles(*em.ctx, e.name, e.path, em.req);
    if (!files.ok())
      return fail(
          Errorf("grok emitter: read {} export {}: {}", surface, Quote(e.path), files.error()));
    if (e.path.ends_with("/") || files->size() != 1)
      return fail(Error::New(fmt::format("grok emitter: {} must be individual Markdown files: {}",
                                         surface, Quote(e.path))));
    std::string file = EndsWithMarkdown(name) ? name : name + ".md";
    std::string data =
        agents ? StripAgentFrontmatter((*files)[0].data) : std::move((*files)[0].data);
    if (Error err = writes.Add(writefamily::OwnedWrite{
            em.roots.base, em.roots.nativeRoot, surface + "/" + file, agents ? "agent" : "rule",
            writefamily::kClassNative, std::move(data), writefamily::kFileMode});
        err)
      return err;
  }
  return writes.Flush();
}

Result<std::vector<framework::PlannedSkillFile>> PlanNativeSkills(
    const ctx::Context& ctx, const std::vector<ExportEntry>& entries,
    const framework::EmitRequest& req) {
  std::vector<framework::PlannedSkillFile> out;
  for (const ExportEntry& e : entries) {
    std::string name = writefamily::EntryName(GrokMember(), e.name, e.path);
    if (!writefamily::SafeLeafName(name))
      return Error::New("grok emitter: unsafe skills name " + Quote(name));
    if (req.DisabledKeys && !req.DisabledKeys->empty() &&
        req.DisabledKeys->count(req.Kit->Name + "/skills/" + name) != 0)
      continue;
    auto files = writefamily::PlanEntryFiles(ctx, e.name, e.path, req);
    if (!files.ok())
      return Errorf("grok emitter: read skills export {}: {}", Quote(e.path), files.error());
    for (writefamily::PlannedFile& f : *files) {
      std::string path = f.relPath.empty() ? "SKILL.md" : strutil::ReplaceAll(f.relPath, "\\", "/");
      out.push_back({name, std::move(path), std::move(f.data)});
    }
  }
  return out;
}

Error WriteSkills(Emission& em, const std::vector<ExportEntry>& entries) {
  auto files = PlanNativeSkills(*em.ctx, entries, em.req);
  if (!files.ok()) return files.error();
  writefamily::GroupedWrites writes(*em.ctx, em.policy, GrokWriteSteps());
  if (Error e = writes.AddAll(writefamily::NativeSkillWrites(em.roots, std::move(files).value()));
      e)
    return e;
  return writes.Flush();
}

Error WriteRunnableScripts(Emission& em, const std::vector<ExportEntry>& entries) {
  auto files = writefamily::PlanKeyFiles(*em.ctx, GrokMember(), "scripts", entries, em.req);
  if (!files.ok()) return Errorf("grok emitter: read runnable script {}", files.error());
  writefamily::GroupedWrites writes(*em.ctx, em.policy, GrokWriteSteps());
  for (writefamily::KeyFile& f : *files) {
    if (Error e = writes.Add(writefamily::OwnedWrite{
            em.roots.base, em.roots.nativeRoot, "hooks/scripts/" + f.rel, "hook_script",
            writefamily::kClassNative, std::move(f.data), writefamily::kScriptMode});
        e)
      return e;
  }
  return writes.Flush();
}

// The kit's hook file, its support files and, when a handler was wrapped,
// the envelope shim.
Error EmitHooks(Emission& em, const PlanPtr& plan) {
  if (!plan || !plan->Document) return {};
  const framework::EmitRequest& req = em.req;
  const std::string& kit = req.Kit->Name;
  // In a project Grok Build runs the hooks in place and expands its
  // workspace variable; a build's output is moved before it is installed,
  // so its commands name the absolute folder the package step rewrites.
  const bool project = !writefamily::GlobalForm(req);
  const bool workspace = project && !req.SkipActivation;
  const std::string root = HooksRoot(workspace, em.roots.nativeRoot, kit);
  auto translated = TranslateHookManifest(plan->Document->Bytes(), root);
  if (!translated.ok()) return Errorf("grok emitter: translate hooks: {}", translated.error());
  const ctx::Context& ctx = *em.ctx;
  if (Error e = WriteOwned(ctx, em.policy, em.roots.base, em.roots.nativeRoot,
                           "hooks/" + kit + ".json", "hook_manifest", writefamily::kClassNative,
                           translated->Bytes, writefamily::kFileMode);
      e)
    return e;
  for (const hookrefs::File& f : plan->Files) {
    std::string p = strutil::ReplaceAll(pathx::Clean(f.Path), "\\", "/");
    if (!strutil::HasPrefix(p, "hooks/"))
      return Error::New("grok emitter: hook support path " + Quote(f.Path) +
                        " escapes hooks root");
    if (Error e = WriteOwned(ctx, em.policy, em.roots.base, em.roots.nativeRoot,
                             "hooks/" + kit + "/" + p.substr(6), "hook_script",
                             writefamily::kClassNative, f.Data, writefamily::kScriptMode);
        e)
      return e;
  }
  if (translated->HandlersWrapped > 0) {
    if (Error e = WriteOwned(ctx, em.policy, em.roots.base, em.roots.nativeRoot,
                             "hooks/" + kit + "/" + std::string(kShimFileName), "hook_shim",
                             writefamily::kClassNative, ShimScript(), writefamily::kScriptMode);
        e)
      return e;
  }
  em.report.HookGroupsDropped += translated->GroupsDropped;
  for (const std::string& s : translated->Summaries) em.report.DroppedHookSummaries.push_back(s);
  for (const std::string& s : translated->Summaries) em.warnings.push_back(s);
  em.warnings.push_back(
      "grok: hooks fail open on timeout, crash, or malformed output; pair safety hooks with Grok "
      "permissions");
  if (translated->HandlersWrapped > 0)
    em.warnings.push_back(
        "grok: hook event payloads are transcoded from Grok's camelCase envelope to Claude's "
        "snake_case form by an Zolvane shim; context-injection on passive events "
        "(UserPromptSubmit, PostToolUse, SubagentStart) stays inert because Grok ignores their "
        "stdout, and transcript_path is not provided");
  em.warnings.push_back(
      "grok: handlers without an explicit timeout get Grok's 5s default (600s for "
      "Stop/SubagentStop), shorter than Claude's; set timeout on handlers that do real work");
  if (project)
    em.warnings.push_back(
        "grok: project hooks remain inactive until the user explicitly trusts the project with "
        "/hooks-trust or --trust");
  return {};
}

std::string NoActiveProjection(const std::string& surface) {
  return "grok: " + surface + " export sidecar-preserved; no active native Grok projection";
}

Error HandleKey(Emission& em, const PlanPtr& plan, const std::string& key,
                const std::string& surface, const kitloader::Value& value) {
  if (surface == "mcp") {
    if (Error e = WriteRawSidecar(em, "mcp", value); e) return e;
    if (value.is_list() && !value.as_list().empty()) {
      auto list = writefamily::EntryList(GrokMember(), value);
      if (Error e = WriteSidecarFiles(em, "mcp_files", list.entries); e) return e;
    }
    em.notices.push_back(
        "grok: MCP export preserved as inactive sidecar; config.toml remains user-owned and "
        "unchanged");
    ++em.report.CapabilityExclusions;
    em.report.CapabilityExclusionSummaries.push_back(
        "Grok MCP configuration was not activated because safe multi-owner TOML ownership is "
        "unavailable");
    return {};
  }
  auto list = writefamily::EntryList(GrokMember(), value);
  if (!list.isList) return Error::New("grok emitter: export " + Quote(key) + " must be a list");
  const std::vector<ExportEntry>& entries = list.entries;
  if (surface == "hooks") {
    if (Error e = WriteSidecarFiles(em, "hooks", entries); e) return e;
    if (Error e = EmitHooks(em, plan); e) return e;
    em.notices.push_back(
        "grok: raw hook assets sidecar-preserved; only evidenced Grok events and referenced files "
        "were activated");
    return {};
  }
  if (surface == "rules" || surface == "agents") return WriteMarkdownEntries(em, surface, entries);
  if (surface == "skills") return WriteSkills(em, entries);
  if (surface == "scripts") {
    if (Error e = WriteSidecarFiles(em, "scripts", entries); e) return e;
    if (em.req.Kit->Exports.find("hooks") != em.req.Kit->Exports.end())
      return WriteRunnableScripts(em, entries);
    em.notices.push_back(NoActiveProjection("scripts"));
    return {};
  }
  if (surface == "schemas" || surface == "commands" || surface == "statusline" ||
      surface == "output_styles") {
    if (Error e = WriteSidecarFiles(em, surface, entries); e) return e;
    em.notices.push_back(NoActiveProjection(surface));
    return {};
  }
  em.warnings.push_back("grok: unknown export surface " + Quote(key) + " skipped");
  return {};
}

// Formerly `runEmission`.
Result<framework::EmitReport> RunHookedEmission(const ctx::Context& ctx,
                                                const framework::EmitRequest& req,
                                                const PlanPtr& plan) {
  writefamily::EmissionHooks hooks;
  hooks.handleKey = [&plan](Emission& em, const std::string& key, const std::string& surface,
                            const kitloader::Value& value) {
    return HandleKey(em, plan, key, surface, value);
  };
  hooks.removeStale = [](Emission& em) {
    return RemoveStale(*em.ctx, em.policy, em.roots.base, em.roots.nativeRoot);
  };
  return writefamily::RunEmission(ctx, MakeRootSpec(), hooks, req);
}

}  // namespace

Emitter::Emitter() : LayoutEmitter(grok::Layout(), PlanNativeSkills) {}

Result<writefamily::PreparedFamilyEmission::ApplyFn> Emitter::PrepareApply(
    const ctx::Context& ctx, const framework::EmitRequest& snapshot) const {
  auto plan = PrepareHookPlan(ctx, snapshot);
  if (!plan.ok()) return plan.error();
  return writefamily::PreparedFamilyEmission::ApplyFn(
      [hook_plan = std::move(plan).value()](const ctx::Context& c,
                                            const framework::EmitRequest& r) {
        return RunHookedEmission(c, r, hook_plan);
      });
}

}  // namespace zv::grok
