#include "adapters/dsh/emitter.h"

#include <set>
#include <utility>

#include "adapters/dsh/frontmatter.h"
#include "adapters/dsh/globalrules.h"
#include "adapters/dsh/roots.h"
#include "adapters/dsh/writepolicy.h"
#include "adapters/writefamily/driver.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"

namespace zv::dsh {
namespace {

using strutil::Quote;
using writefamily::Emission;
using writefamily::ExportEntry;

// Formerly `rootSpec`.
writefamily::RootSpec MakeRootSpec() { return writefamily::LayoutRootSpec(Layout()); }

Error WriteSidecarCopy(Emission& em, const std::string& surface,
                       const std::vector<ExportEntry>& entries) {
  auto files = writefamily::PlanKeyFiles(*em.ctx, DshMember(), surface, entries, em.req);
  if (!files.ok()) return Errorf("dsh emitter: read sidecar {}", files.error());
  std::vector<OwnedWrite> writes;
  for (writefamily::KeyFile& f : *files)
    writes.push_back(SidecarWrite(em.policy, "sidecars/" + surface + "/" + f.rel, surface,
                                  std::move(f.data), writefamily::kFileMode));
  return WriteOwnedBatch(*em.ctx, em.policy, std::move(writes));
}

Error WriteSkills(Emission& em, const std::vector<ExportEntry>& entries) {
  PlannedSkills planned = PlanNativeSkills(*em.ctx, entries, em.req);
  for (std::string& w : planned.warnings) em.policy.warnings.push_back(std::move(w));
  if (planned.error) return planned.error;
  return WriteOwnedBatch(*em.ctx, em.policy,
                         writefamily::NativeSkillWrites(em.roots, std::move(planned.files)));
}

Error HandleKey(Emission& em, const AfterSnapshotFn& after_snapshot, const std::string& key,
                const std::string& surface, const kitloader::Value& value) {
  if (surface == "mcp") {
    auto bytes = writefamily::RawSidecarBytes(value);
    if (!bytes.ok()) return bytes.error();
    if (Error e = WriteSidecar(*em.ctx, em.policy, writefamily::RawSidecarPath("mcp"), "mcp",
                               writefamily::kFileMode, *bytes);
        e)
      return e;
    em.notices.push_back(
        "dsh: MCP export preserved as inactive sidecar; no safe multi-owner DSH MCP config");
    ++em.report.CapabilityExclusions;
    em.report.CapabilityExclusionSummaries.push_back(
        "DSH MCP configuration was not activated because safe multi-owner config is unavailable");
    return {};
  }
  auto list = writefamily::EntryList(DshMember(), value);
  if (!list.isList) return Error::New("dsh emitter: export " + Quote(key) + " must be a list");
  if (surface == "skills") return WriteSkills(em, list.entries);
  if (surface == "rules") {
    if (writefamily::GlobalForm(em.req))
      return MergeGlobalRules(*em.ctx, em.roots.nativeRoot, list.entries, em.policy, em.req,
                              after_snapshot);
    // A project never gets an AGENTS.md from this adapter.
    if (Error e = WriteSidecarCopy(em, "rules", list.entries); e) return e;
    em.policy.notices.push_back(
        "dsh: rules sidecar-preserved (project scope); no native DSH AGENTS.md merge");
    return {};
  }
  if (Error e = WriteSidecarCopy(em, surface, list.entries); e) return e;
  em.notices.push_back("dsh: " + surface +
                       " export sidecar-preserved; no active native DSH projection");
  return {};
}

// Formerly `runEmission`.
Result<framework::EmitReport> RunHookedEmission(const ctx::Context& ctx,
                                                const framework::EmitRequest& req,
                                                const AfterSnapshotFn& after_snapshot) {
  writefamily::EmissionHooks hooks;
  hooks.handleKey = [&after_snapshot](Emission& em, const std::string& key,
                                      const std::string& surface, const kitloader::Value& value) {
    return HandleKey(em, after_snapshot, key, surface, value);
  };
  hooks.removeStale = [](Emission& em) {
    return RemoveStale(*em.ctx, em.policy, em.roots.base, em.roots.nativeRoot);
  };
  // The emission resolves the same roots again; a request whose roots do
  // not resolve fails there with the same error.
  auto roots = writefamily::ResolveRoots(MakeRootSpec(), req);
  if (roots.ok()) {
    hooks.rulesBlockCheck = [r = *roots](const writefamily::OwnershipClaim& c) {
      return ValidateRulesBlockPath(r.base, r.nativeRoot, c.path);
    };
  }
  return writefamily::RunEmission(ctx, MakeRootSpec(), hooks, req);
}

Result<std::vector<framework::PlannedSkillFile>> PlanSkillFiles(
    const ctx::Context& ctx, const std::vector<ExportEntry>& entries,
    const framework::EmitRequest& req) {
  PlannedSkills planned = PlanNativeSkills(ctx, entries, req);
  if (planned.error) return planned.error;
  return std::move(planned.files);
}

}  // namespace

std::string SkillDirName(const std::string& name, const std::string& path) {
  if (!name.empty()) return name;
  std::string p = strutil::ReplaceAll(path, "\\", "/");
  if (!p.empty() && p.back() == '/') p.pop_back();
  if (strutil::HasPrefix(p, "skills/")) p = p.substr(7);
  for (const std::string& element : strutil::Split(p, "/"))
    if (!element.empty()) return element;
  return writefamily::EntryName(DshMember(), name, path);
}

PlannedSkills PlanNativeSkills(const ctx::Context& ctx, const std::vector<ExportEntry>& entries,
                               const framework::EmitRequest& req) {
  PlannedSkills out;
  std::set<std::string> seen;
  const std::string kit = req.Kit ? req.Kit->Name : std::string();
  for (const ExportEntry& e : entries) {
    const std::string dir = SkillDirName(e.name, e.path);
    const std::string q = Quote(dir);
    if (!writefamily::SafeLeafName(dir)) {
      out.error = Error::New("dsh emitter: unsafe skill name " + q);
      return out;
    }
    if (!IsKebab(dir)) {
      out.warnings.push_back("dsh: skill " + q + " name is not valid kebab; skipped");
      continue;
    }
    if (req.DisabledKeys && !req.DisabledKeys->empty() && !kit.empty() &&
        req.DisabledKeys->count(kit + "/skills/" + dir) != 0)
      continue;
    auto files = writefamily::PlanEntryFiles(ctx, e.name, e.path, req);
    if (!files.ok()) {
      out.error = Errorf("dsh emitter: read skill export {}: {}", Quote(e.path), files.error());
      return out;
    }
    const writefamily::PlannedFile* skill_md = nullptr;
    for (const writefamily::PlannedFile& f : *files) {
      if (f.relPath == "SKILL.md" || (f.relPath.empty() && files->size() == 1)) {
        skill_md = &f;
        break;
      }
    }
    if (skill_md == nullptr) {
      out.warnings.push_back("dsh: skill " + q + " has no SKILL.md; skipped");
      continue;
    }
    const std::string normalized = NormalizeSkillFrontmatter(skill_md->data);
    const std::string fm_name = SkillFrontmatterName(normalized);
    if (fm_name.empty()) {
      out.warnings.push_back("dsh: skill " + q + " missing required frontmatter name; skipped");
      continue;
    }
    if (!IsKebab(fm_name)) {
      out.warnings.push_back("dsh: skill " + q + " frontmatter name " + Quote(fm_name) +
                             " is not valid kebab; skipped");
      continue;
    }
    if (!seen.insert(fm_name).second) {
      out.warnings.push_back("dsh: skill " + q + " frontmatter name " + Quote(fm_name) +
                             " collides with another skill; skipped");
      continue;
    }
    for (writefamily::PlannedFile& f : *files) {
      std::string path = f.relPath.empty() ? "SKILL.md" : strutil::ReplaceAll(f.relPath, "\\", "/");
      out.files.push_back({dir, std::move(path), &f == skill_md ? normalized : std::move(f.data)});
    }
  }
  return out;
}

Emitter::Emitter() : LayoutEmitter(dsh::Layout(), PlanSkillFiles) {}

Result<writefamily::PreparedFamilyEmission::ApplyFn> Emitter::PrepareApply(
    const ctx::Context&, const framework::EmitRequest&) const {
  return writefamily::PreparedFamilyEmission::ApplyFn(
      [hook = afterSnapshot](const ctx::Context& c, const framework::EmitRequest& r) {
        return RunHookedEmission(c, r, hook);
      });
}

}  // namespace zv::dsh
