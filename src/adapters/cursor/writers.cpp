// The content writers: skills, rules, agents, sidecar copies and runnable
// scripts. Native files go through the owned-write guard; sidecars go into
// the kit's own lifecycle folder, which belongs to the kit as a whole.
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "adapters/cursor/agents.h"
#include "adapters/cursor/emission.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitsource/kitsource.h"
#include "adapters/agentmodel/models.h"
#include "install/agentmodel/vocabulary.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"

namespace zv::cursor {
namespace {

using strutil::HasPrefix;
using strutil::HasSuffix;
using strutil::Quote;

bool IsFolderEntry(const std::string& path) { return HasSuffix(path, "/"); }

std::string WithoutExt(const std::string& base) {
  std::string ext = pathx::Ext(base);
  return base.substr(0, base.size() - ext.size());
}

std::string Slashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// Walks a folder entry in the kit that holds it, calling visit with each
// file's kit-relative path and its holder.
Error WalkEntry(const ctx::Context& ctx, const framework::EmitRequest& req, const std::string& path,
                const std::function<Error(const std::string& kit, const std::string& rel)>& visit) {
  const kitsource::DirWalker* walker = kitsource::AsDirWalker(*req.Source);
  std::string folder = path.substr(0, path.size() - 1);
  std::string kit = SourceKitForEntry(ctx, req, folder);
  return walker->WalkDir(ctx, kitsource::KitID(kit), path,
                         [&](const std::string& rel) { return visit(kit, rel); });
}

}  // namespace

std::string SkillNameFromEntry(const std::string& name, const std::string& path) {
  if (!name.empty()) return name;
  std::string p = path;
  if (HasSuffix(p, "/")) p.pop_back();
  if (HasPrefix(p, "skills/")) p = p.substr(7);
  size_t slash = p.find('/');
  if (slash != std::string::npos) return p.substr(0, slash);
  return WithoutExt(p);
}

std::string RuleDestName(const std::string& name, const std::string& path) {
  std::string base = !name.empty() ? name : WithoutExt(pathx::Base(path));
  if (base.size() > 3 && HasSuffix(base, ".mdc")) return base;
  return base + ".mdc";
}

std::string AgentNameFromEntry(const std::string& name, const std::string& path) {
  return !name.empty() ? name : WithoutExt(pathx::Base(path));
}

std::string ExportRelToKey(const std::string& key, const std::string& path) {
  std::string p = Slashes(pathx::Clean(Slashes(path)));
  std::string prefix = key + "/";
  if (HasPrefix(p, prefix) && p.size() > prefix.size()) return p.substr(prefix.size());
  return pathx::Base(p);
}

Result<std::vector<CursorSkillFile>> PlanSkills(const ctx::Context& ctx,
                                                const framework::EmitRequest& req,
                                                const std::vector<ExportEntry>& entries,
                                                std::vector<std::string>* warnings,
                                                bool with_data) {
  std::vector<CursorSkillFile> out;
  const std::string& kitName = req.Kit->Name;
  for (const ExportEntry& entry : entries) {
    std::string skill = SkillNameFromEntry(entry.Name, entry.Path);
    if (req.DisabledKeys && !req.DisabledKeys->empty() && !kitName.empty() && !skill.empty() &&
        req.DisabledKeys->count(kitName + "/skills/" + skill) != 0)
      continue;
    if (!IsFolderEntry(entry.Path)) {
      if (!with_data) {
        out.push_back({skill, "SKILL.md", "", entry.Path});
        continue;
      }
      auto data = ReadFromChain(ctx, req, kitName, entry.Path);
      if (!data.ok())
        return Errorf("cursor emitter: read skill {}: {}", Quote(entry.Path), data.error());
      out.push_back({skill, "SKILL.md", std::move(data).value(), entry.Path});
      continue;
    }
    if (kitsource::AsDirWalker(*req.Source) == nullptr) {
      warnings->push_back(fmt::format(
          "cursor: skipped directory skill {} \u2014 source does not support WalkDir",
          Quote(entry.Path)));
      continue;
    }
    std::string folder = entry.Path.substr(0, entry.Path.size() - 1);
    std::vector<CursorSkillFile> files;
    Error walk = WalkEntry(ctx, req, entry.Path, [&](const std::string& kit, const std::string& rel) {
      std::string bytes;
      if (with_data) {
        auto data = req.Source->Read(ctx, kitsource::KitID(kit), rel);
        if (!data.ok())
          return Errorf("cursor emitter: read skill file {}: {}", Quote(rel), data.error());
        bytes = std::move(data).value();
      }
      std::string inner = Slashes(rel);
      if (HasPrefix(inner, folder)) inner = inner.substr(folder.size());
      if (HasPrefix(inner, "/")) inner = inner.substr(1);
      files.push_back({skill, inner, std::move(bytes), rel});
      return Error();
    });
    if (walk) return Errorf("cursor emitter: walk skill {}: {}", Quote(entry.Path), walk);
    for (CursorSkillFile& f : files) out.push_back(std::move(f));
  }
  return out;
}

Error WriteSkills(Emission& em, const std::vector<ExportEntry>& entries, StepResult& out) {
  auto planned = PlanSkills(em.Ctx, em.Req, entries, &out.Warnings);
  if (!planned.ok()) return planned.error();
  for (const CursorSkillFile& f : *planned) {
    auto dest = SafeDest(em.Anchor, em.Root, "skills/" + f.Alias + "/" + f.Path);
    if (!dest.ok()) return dest.error();
    if (Error e = GuardedWrite(em, *dest, f.ScrubPath, f.Data, out)) return e;
  }
  return {};
}

Error WriteRules(Emission& em, const std::vector<ExportEntry>& entries, StepResult& out) {
  for (const ExportEntry& entry : entries) {
    if (IsFolderEntry(entry.Path)) {
      out.Warnings.push_back(fmt::format(
          "cursor: directory rule entry {} skipped (rules are individual .mdc files)",
          Quote(entry.Path)));
      continue;
    }
    auto data = ReadFromChain(em, em.KitName(), entry.Path);
    if (!data.ok())
      return Errorf("cursor emitter: read rule {} from kit {}: {}", Quote(entry.Path),
                    Quote(em.KitName()), data.error());
    auto dest = SafeDest(em.Anchor, em.Root, "rules/" + RuleDestName(entry.Name, entry.Path));
    if (!dest.ok()) return dest.error();
    if (Error e = GuardedWrite(em, *dest, entry.Path, *data, out)) return e;
  }
  return {};
}

namespace {

struct AgentModelPlan {
  agentmodel::AgentRecord record;
  std::optional<agentmodel::Fields> driftEmitted;
};

// The agent file on disk: its bytes and whether it is a regular file; a
// missing path, a folder or a link count as none.
Result<std::optional<std::string>> ReadCursorAgentLocal(const std::string& path) {
  auto look = fsutil::Lstat(path);
  if (!look.ok()) {
    if (fsutil::IsNotExist(look.error())) return std::optional<std::string>();
    return Errorf("cursor emitter: read agent {}: {}", Quote(path), look.error());
  }
  if (!look->IsRegular()) return std::optional<std::string>();
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) return Errorf("cursor emitter: read agent {}: {}", Quote(path), data.error());
  return std::optional<std::string>(std::move(data).value());
}

// The model of the file on disk against the configured one: a model the
// user set in Cursor's own file survives refreshes, and the outcome is
// recorded. Without reconcile baselines in the request the desired content
// is written as it is.
Result<std::pair<std::string, std::optional<AgentModelPlan>>> ReconcileCursorAgentModel(
    const Emission& em, const std::string& key, const std::string& dest,
    const std::string& kit_content, const std::string& desired, const agentmodel::Owner& owner) {
  using Out = std::pair<std::string, std::optional<AgentModelPlan>>;
  if (!em.Req.AgentModelReconcile) return Out{desired, std::nullopt};
  auto local = ReadCursorAgentLocal(dest);
  if (!local.ok()) return local.error();
  const bool exists = local->has_value();
  const std::string localBytes = exists ? **local : std::string();
  const std::string prior = em.Prior.PathHash(dest);
  const bool unchanged = exists && !prior.empty() && HashCursorBytes(localBytes) == prior;

  const std::string kitTier = agentmodel::FrontmatterValue(kit_content, "model");
  const std::string adapterDefault = agentmodel::FrontmatterValue(
      ApplyCursorAgentModel(kit_content, {}, key, "", "").Content, "model");
  const agentmodel::Fields desiredFields = agentmodel::ReadFields("cursor", desired).Fields;

  std::optional<agentmodel::Fields> emitted;
  std::optional<agentmodel::Fields> driftEmitted;
  if (unchanged) {
    agentmodel::ReadResult own = agentmodel::ReadFields("cursor", localBytes);
    if (own.Ok) emitted = own.Fields;
  } else if (exists && !prior.empty()) {
    std::vector<agentmodel::Fields> candidates;
    auto base = em.Req.AgentModelReconcile->Base.find(agentmodel::PathKey(dest));
    if (base != em.Req.AgentModelReconcile->Base.end()) {
      candidates.push_back(base->second.Emitted);
    } else {
      candidates.push_back(desiredFields);
      candidates.push_back({adapterDefault, ""});
    }
    for (const agentmodel::Fields& c : candidates) {
      if (agentmodel::OwnedUnderFields("cursor", localBytes, c.Model, c.ReasoningEffort, prior)) {
        driftEmitted = c;
        emitted = c;
        break;
      }
    }
  }
  agentmodel::AgentFile file{em.KitName(), key, agentmodel::AbsPath(dest), kitTier,
                             agentmodel::Fields{adapterDefault, ""}, desiredFields};
  AgentModelPlan plan;
  plan.record =
      agentmodel::PlanAgent(em.Req.AgentModelReconcile, "cursor", localBytes, exists, emitted, file);
  plan.record.Owner = owner;
  plan.driftEmitted = driftEmitted;
  std::string bytes = desired;
  auto final = agentmodel::WriteFields("cursor", desired, plan.record.Final.Model,
                                       plan.record.Final.ReasoningEffort);
  if (final.ok()) {
    bytes = std::move(final).value();
  } else {
    plan.record.Final = desiredFields;
    plan.record.Fields = desiredFields;
  }
  return Out{std::move(bytes), std::move(plan)};
}

}  // namespace

Error WriteAgents(Emission& em, const std::vector<ExportEntry>& entries, StepResult& out) {
  std::set<std::string> configWarnings;
  const std::map<std::string, std::string> noTiers;
  const auto& tiers = em.Req.ModelTierOverrides ? *em.Req.ModelTierOverrides : noTiers;
  for (const ExportEntry& entry : entries) {
    if (IsFolderEntry(entry.Path)) {
      out.Warnings.push_back(fmt::format(
          "cursor: directory agent entry {} skipped (agents are individual files)",
          Quote(entry.Path)));
      continue;
    }
    auto data = ReadFromChain(em, em.KitName(), entry.Path);
    if (!data.ok())
      return Errorf("cursor emitter: read agent {}: {}", Quote(entry.Path), data.error());
    std::string content = StripUnsupportedAgentFrontmatter(*data);
    std::string name = AgentNameFromEntry(entry.Name, entry.Path);
    std::string key = agentmodel::AgentKey(name);
    std::string overrideModel, overrideEffort;
    if (em.Req.AgentModelOverrides) {
      auto it = em.Req.AgentModelOverrides->find(key);
      if (it != em.Req.AgentModelOverrides->end()) {
        overrideModel = it->second.Model;
        overrideEffort = it->second.ReasoningEffort;
      }
    }
    AppliedModel applied = ApplyCursorAgentModel(content, tiers, key, overrideModel, overrideEffort);
    if (!applied.Warning.empty()) {
      if (!applied.ConfigWarning) {
        out.Warnings.push_back(
            fmt::format("cursor: agent {}: {}", Quote(entry.Path), applied.Warning));
      } else if (configWarnings.insert(applied.Warning).second) {
        out.Warnings.push_back("cursor: " + applied.Warning);
      }
    }
    auto dest = SafeDest(em.Anchor, em.Root, "agents/" + name + ".md");
    if (!dest.ok()) return dest.error();
    agentmodel::Owner owner{pathx::Clean(em.Root), em.IndexPath, pathx::Clean(*dest)};
    auto reconciled = ReconcileCursorAgentModel(em, key, *dest, content, applied.Content, owner);
    if (!reconciled.ok()) return reconciled.error();
    auto& [bytes, plan] = *reconciled;
    WriteOutcome outcome;
    if (Error e = GuardedWrite(em, *dest, entry.Path, bytes, out,
                               plan ? plan->driftEmitted : std::nullopt, 0600, &outcome))
      return e;
    if (!plan) continue;
    agentmodel::AgentRecord record = plan->record;
    record.Materialized = !outcome.Preserved && (outcome.Written || outcome.Owned);
    if (!record.Materialized) record.Owner.reset();
    if (record.Materialized && record.Overwrote)
      out.Warnings.push_back(agentmodel::OverwriteWarning(record, "cursor"));
    if (std::string kept = agentmodel::KeptDriftWarning(record, "cursor"); !kept.empty())
      out.Warnings.push_back(kept);
    em.AgentRecords.push_back(std::move(record));
  }
  return {};
}

Error WriteSidecar(Emission& em, const std::string& key, const std::vector<ExportEntry>& entries,
                   StepResult& out) {
  for (const ExportEntry& entry : entries) {
    if (IsFolderEntry(entry.Path)) continue;
    auto data = ReadFromChain(em, em.KitName(), entry.Path);
    if (!data.ok()) continue;
    std::string bytes = ScrubContent(*data, entry.Path);
    std::string dest = pathx::Join({em.Lifecycle, key, ExportRelToKey(key, entry.Path)});
    if (!fsutil::IsUnderBase(pathx::Join({em.Lifecycle, key}), dest))
      return Errorf("cursor emitter: prepare sidecar {}: it leaves the lifecycle folder",
                    Quote(dest));
    if (Error e = EnsureCursorLifecycleDir(em.Lifecycle, pathx::Dir(dest)))
      return Errorf("cursor emitter: prepare sidecar {}: {}", Quote(dest), e);
    std::string cleaned;
    if (Error e = ValidateCursorLifecycleFilePath(em.Lifecycle, dest, true, &cleaned);
        e && !fsutil::IsNotExist(e))
      return Errorf("cursor emitter: validate sidecar {}: {}", Quote(dest), e);
    if (Error e = NotifyBeforeMutation(em.Ctx, cleaned))
      return Errorf("cursor emitter: prepare sidecar mutation {}: {}", Quote(dest), e);
    if (Error e = ValidateCursorLifecycleFilePath(em.Lifecycle, dest, true, &cleaned);
        e && !fsutil::IsNotExist(e))
      return Errorf("cursor emitter: sidecar path changed before write {}: {}", Quote(dest), e);
    if (Error e = fsutil::WriteFileAtomicNoFollow(cleaned, bytes, 0600))
      return Errorf("cursor emitter: write sidecar {}: {}", Quote(dest), e);
    if (Error e = NotifyAfterMutation(em.Ctx, cleaned, bytes, 0600))
      return Errorf("cursor emitter: record sidecar mutation {}: {}", Quote(dest), e);
    out.Paths.push_back(cleaned);
    ++out.Written;
  }
  return {};
}

Error WriteRunnableScripts(Emission& em, const std::vector<ExportEntry>& entries,
                           StepResult& out) {
  struct Script {
    std::string path, data;
  };
  std::vector<Script> planned;
  for (const ExportEntry& entry : entries) {
    if (!IsFolderEntry(entry.Path)) {
      auto data = ReadFromChain(em, em.KitName(), entry.Path);
      if (!data.ok())
        return Errorf("cursor scripts: read export {}: {}", Quote(entry.Path), data.error());
      planned.push_back({entry.Path, std::move(data).value()});
      continue;
    }
    if (kitsource::AsDirWalker(*em.Req.Source) == nullptr) {
      out.Warnings.push_back(fmt::format(
          "cursor: skipped directory script {} \u2014 source does not support WalkDir",
          Quote(entry.Path)));
      continue;
    }
    Error walk = WalkEntry(em.Ctx, em.Req, entry.Path,
                           [&](const std::string& kit, const std::string& rel) {
                             auto data = em.Req.Source->Read(em.Ctx, kitsource::KitID(kit), rel);
                             if (!data.ok())
                               return Errorf("cursor scripts: read export file {}: {}",
                                             Quote(rel), data.error());
                             planned.push_back({rel, std::move(data).value()});
                             return Error();
                           });
    if (walk) return Errorf("cursor scripts: walk export {}: {}", Quote(entry.Path), walk);
  }
  for (const Script& s : planned) {
    auto dest = SafeDest(em.Anchor, em.Root, "scripts/" + ExportRelToKey("scripts", s.path));
    if (!dest.ok()) return dest.error();
    if (Error e = GuardedWrite(em, *dest, s.path, s.data, out, std::nullopt, 0700)) return e;
  }
  return {};
}

}  // namespace zv::cursor
