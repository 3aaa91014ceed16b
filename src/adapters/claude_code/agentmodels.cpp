/*
 * Decides which model line goes into each agent file and keeps the record of that decision until
 * the write is finished. ApplyClaudeAgentModel produces the desired content from the kit's file
 * and the configuration; ReconcileAgentModel weighs it against the live file and the recorded
 * hash, and parks the outcome in the policy's agentModels state under the cleaned path.
 * FinishAgentModel takes it out again and appends it to the final records. Both delivery forms
 * share this path: policy.enabled selects native files with their recorded hashes, otherwise the
 * plugin tree with the manifest's hashes.
 */
#include "adapters/claude_code/agentmodels.h"

#include <fcntl.h>

#include <algorithm>

#include <fmt/format.h>

#include "adapters/agentmodel/models.h"
#include "adapters/claude_code/plugin_package.h"
#include "adapters/claude_code/policy.h"
#include "adapters/framework/abspath.h"
#include "adapters/framework/manifest.h"
#include "adapters/framework/nativeownership.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/agentmodel/vocabulary.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::claude_code {
namespace {

// The text after the last "/" or "\".
std::string_view BaseName(std::string_view p) {
  // Both separators count, so "agents\a.md" and "agents/a.md" give the same base name.
  size_t sep = p.find_last_of("/\\");
  return sep == std::string_view::npos ? p : p.substr(sep + 1);
}

// The extension of the base name, from its last "."; "" without one.
std::string_view Extension(std::string_view p) {
  std::string_view base = BaseName(p);
  // The last dot decides: "a.b.md" has the extension ".md". A base name of just ".md" is all
  // extension.
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

std::string Trim(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

// The warning for a configured model the runtime cannot take; setting is
// the key below agent_models.claude-code that holds it.
std::string UnusableModelWarning(std::string_view setting, std::string_view model,
                                 const Error& why) {
  return fmt::format("{}: config agent_models.{}.{} = {} is unusable ({}); ignoring it",
                     kAgentModelRuntime, kAgentModelRuntime, setting, strutil::Quote(model),
                     why.Message());
}

// A configured model as the front matter takes it: trimmed, and refused
// with the warning when the runtime cannot use it.
std::optional<std::string> UsableModel(std::string_view setting, std::string_view model,
                                       std::vector<std::string>& warnings) {
  // The trimmed text is validated and returned, while the warning quotes the setting as the user
  // wrote it.
  std::string trimmed = Trim(model);
  if (Error why = agentmodel::ValidateModel(kAgentModelRuntime, trimmed)) {
    warnings.push_back(UnusableModelWarning(setting, model, why));
    return std::nullopt;
  }
  return trimmed;
}

// The destination below the lifecycle root with forward slashes, or none
// when it does not lie strictly inside it.
std::optional<std::string> LifecycleRel(const NativeWritePolicy& policy, const std::string& dest) {
  // Both paths are made absolute first, so that a relative root and an absolute destination can
  // still be compared.
  auto root = framework::AbsPath(policy.lifecycleRoot);
  auto abs = framework::AbsPath(dest);
  if (!root.ok() || !abs.ok()) return std::nullopt;
  auto rel = pathx::Rel(*root, *abs);
  // "." is the root itself and a leading ".." lies outside it; neither can name a file in the
  // manifest.
  if (!rel.ok() || *rel == "." || *rel == ".." || rel->rfind("../", 0) == 0 || pathx::IsAbs(*rel))
    return std::nullopt;
  std::string out = pathx::Clean(*rel);
  // The result is looked up in the manifest hashes, so the separators must have one form.
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

Result<AgentModelLocal> ReadNativeLocal(const std::string& clean) {
  // Lstat does not follow a link, so a symbolic link at the destination fails the regular-file
  // test below and reads as absent.
  auto info = fsutil::Lstat(clean);
  if (!info.ok()) {
    if (fsutil::IsNotExist(info.error())) return AgentModelLocal{};
    return info.error();
  }
  if (!info->IsRegular()) return AgentModelLocal{};
  ZV_ASSIGN_OR_RETURN(std::string data, fsutil::ReadFile(clean));
  return AgentModelLocal{std::move(data), true};
}

// Reads through the anchored plugin folder, so that no link below it is
// followed.
Result<AgentModelLocal> ReadPluginLocal(const NativeWritePolicy& policy, const std::string& clean) {
  ZV_ASSIGN_OR_RETURN(PluginTree tree, PluginTree::Open(policy.lifecycleRoot));
  ZV_ASSIGN_OR_RETURN(std::string rel, tree.RelativePath(clean));
  ZV_TRY_STATUS(tree.ValidateRelativePath(rel));
  auto file = tree.AnchoredRoot().OpenFile(rel, O_RDONLY, 0);
  if (!file.ok()) {
    // Only a missing file is reported as absent. Other failures, including a path the tree refuses
    // above, are returned and stop the reconciliation.
    if (fsutil::IsNotExist(file.error())) return AgentModelLocal{};
    return file.error();
  }
  ZV_ASSIGN_OR_RETURN(std::string data, file->ReadAll());
  return AgentModelLocal{std::move(data), true};
}

}  // namespace

bool IsAgentMarkdown(std::string_view category, std::string_view kit_rel_path) {
  // The category must match exactly; only the extension ignores case, so "Reviewer.MD" qualifies.
  return category == "agents" && strutil::ToLower(Extension(kit_rel_path)) == ".md";
}

std::string MissingAgentDescriptionWarning(std::string_view kit_rel_path,
                                           std::string_view content) {
  // A description made only of blanks counts as missing.
  if (!strutil::TrimSpace(agentmodel::FrontmatterValue(content, "description")).empty()) return {};
  return fmt::format(
      "claude-code agents: {} has no description in its front matter; Claude Code does not load "
      "an agent without one (add a description: line naming when to use it)",
      strutil::Quote(kit_rel_path));
}

std::string ClaudeAgentName(std::string_view entry_name, std::string_view kit_rel_path) {
  if (!entry_name.empty()) return std::string(entry_name);
  std::string_view base = BaseName(kit_rel_path);
  // "agents/reviewer.md" gives "reviewer". Extension returns a tail of the same base name, so the
  // subtraction cannot go below zero.
  return std::string(base.substr(0, base.size() - Extension(base).size()));
}

// A per-agent override wins over a tier mapping. If the override is unusable, its warning is kept
// and the tier mapping still gets its turn, so one call can return two warnings.
AppliedAgentModel ApplyClaudeAgentModel(std::string_view agent_name, std::string_view kit_content,
                                        const framework::EmitRequest& req) {
  AppliedAgentModel out{std::string(kit_content), {}};
  // A null map and an empty one mean the same; with neither kind of setting the kit's bytes are
  // returned unchanged.
  const bool no_tiers = !req.ModelTierOverrides || req.ModelTierOverrides->empty();
  const bool no_agents = !req.AgentModelOverrides || req.AgentModelOverrides->empty();
  if (no_tiers && no_agents) return out;

  // The map is searched with the normalised key, so its entries have to be stored in the form
  // AgentKey gives.
  const std::string key = agentmodel::AgentKey(agent_name);
  if (!no_agents) {
    auto it = req.AgentModelOverrides->find(key);
    if (it != req.AgentModelOverrides->end() && !it->second.Model.empty()) {
      if (auto model = UsableModel("agents." + key + ".model", it->second.Model, out.warnings)) {
        // The last argument lets the line be added when the kit names no model, unlike the tier
        // case below.
        out.content = agentmodel::SetFrontmatterValueAt(kit_content, "model", *model, true);
        return out;
      }
    }
  }

  if (no_tiers) return out;
  const std::string tier =
      strutil::ToLower(Trim(agentmodel::FrontmatterValue(kit_content, "model")));
  const auto& tiers = agentmodel::CapabilityTiers();
  auto mapped = req.ModelTierOverrides->find(tier);
  // The kit's model must be both mapped and a known capability tier. A kit that names a concrete
  // model therefore keeps it, even if the configuration has a mapping under that name.
  if (mapped == req.ModelTierOverrides->end() ||
      std::find(tiers.begin(), tiers.end(), tier) == tiers.end())
    return out;
  // A tier mapping only replaces a model the kit names; it never adds one.
  if (auto model = UsableModel(tier, mapped->second, out.warnings))
    out.content = agentmodel::SetFrontmatterValueAt(kit_content, "model", *model, false);
  return out;
}

std::optional<agentmodel::Owner> AgentOwner(const NativeWritePolicy& policy,
                                            const std::string& clean_dest) {
  // Native ownership is keyed by the cleaned destination under the runtime root; plugin ownership
  // by the path relative to the lifecycle root, as in the manifest.
  if (policy.enabled) {
    return agentmodel::Owner{
        policy.runtimeRoot,
        pathx::Join({policy.lifecycleRoot, std::string(framework::kNativeHashesRelPath)}),
        clean_dest};
  }
  auto rel = LifecycleRel(policy, clean_dest);
  if (!rel) return std::nullopt;
  return agentmodel::Owner{
      policy.lifecycleRoot,
      pathx::Join({policy.lifecycleRoot, std::string(framework::kInstallManifestRelPath)}), *rel};
}

Result<AgentModelLocal> ReadAgentModelLocal(const NativeWritePolicy& policy,
                                            const std::string& clean_dest) {
  if (policy.enabled) return ReadNativeLocal(clean_dest);
  return ReadPluginLocal(policy, clean_dest);
}

std::optional<std::string> AgentOwnerHash(const NativeWritePolicy& policy,
                                          const std::string& clean_dest) {
  // Uses the same split as AgentOwner, so the hash comes from the record that the owner points to.
  if (policy.enabled) return policy.PriorHashFor(clean_dest);
  auto rel = LifecycleRel(policy, clean_dest);
  if (!rel) return std::nullopt;
  auto it = policy.priorManifestHashes.find(*rel);
  if (it == policy.priorManifestHashes.end()) return std::nullopt;
  return it->second;
}

// Works in three steps: find out under which fields the live file still counts as the kit's, let
// PlanAgent choose the final fields, and write those into the desired content. It must run before
// the write, because it reads the file that the write replaces.
Result<std::string> ReconcileAgentModel(NativeWritePolicy& policy, std::string_view agent_name,
                                        const std::string& dest, std::string_view kit_content,
                                        const framework::EmitRequest& req,
                                        std::string_view desired) {
  if (!req.AgentModelReconcile) return std::string(desired);
  // Created on first use and then shared by the agent files that follow, so records build up over
  // the emission.
  if (!policy.agentModels) policy.agentModels.emplace();
  AgentModelState& state = *policy.agentModels;

  const std::string clean = pathx::Clean(dest);
  auto local = ReadAgentModelLocal(policy, clean);
  if (!local.ok())
    return Errorf("claude-code emitter: read agent {}: {}", strutil::Quote(dest), local.error());
  const std::string& live = local->content;

  const std::optional<std::string> recorded = AgentOwnerHash(policy, clean);
  // A copy whose line endings were turned into CRLF by a checkout is brought back to LF before
  // hashing, so that alone does not count as an edit. A missing file or a missing recorded hash
  // gives false.
  const bool unchanged =
      local->exists && recorded &&
      framework::HashBytes(framework::LFIfCRLFCheckout(live, recorded.value_or(""))) == *recorded;

  const std::string kit_tier = agentmodel::FrontmatterValue(kit_content, "model");
  const agentmodel::Fields desired_fields =
      agentmodel::ReadFields(kAgentModelRuntime, desired).Fields;

  std::optional<agentmodel::Fields> owned;
  if (unchanged) {
    auto fields = agentmodel::ReadFields(kAgentModelRuntime, live);
    // An unchanged file whose fields cannot be read leaves owned empty.
    if (fields.Ok) owned = fields.Fields;
  } else if (local->exists && recorded) {
    // The live file changed since the last write. It still counts as the
    // kit's when the change is its model line alone: against the model
    // that was last emitted, or, without a record of that, against the
    // models the kit could have written.
    std::vector<agentmodel::Fields> candidates;
    const auto& base = req.AgentModelReconcile->Base;
    // A record of the last emitted fields is the sole candidate; the two guesses below are used
    // only without one.
    if (auto it = base.find(agentmodel::PathKey(clean)); it != base.end()) {
      candidates.push_back(it->second.Emitted);
    } else {
      candidates.push_back(desired_fields);
      candidates.push_back(agentmodel::Fields{kit_tier, ""});
    }
    for (const auto& c : candidates) {
      // Say the last emission wrote model A and the user changed that line to B. Candidate A then
      // accounts for the recorded hash, and the file is owned under A. If the body was edited too,
      // no candidate fits and owned stays empty, so PlanAgent sees a file that is not the kit's.
      if (agentmodel::OwnedUnderFields(kAgentModelRuntime, live, c.Model, c.ReasoningEffort,
                                       *recorded)) {
        owned = c;
        // Left for the policy's Write, which comes next and would otherwise find content that does
        // not match the recorded hash.
        state.driftOwned[clean] = c;
        break;
      }
    }
  }

  agentmodel::AgentFile file;
  file.Kit = req.Kit ? req.Kit->Name : policy.kitName;
  file.Agent = agentmodel::AgentKey(agent_name);
  file.Path = agentmodel::AbsPath(clean);
  file.KitTier = kit_tier;
  // The default is what the kit itself names, while Desired also holds the configured override or
  // mapping; the planner needs both to tell them apart.
  file.AdapterDefault = agentmodel::Fields{kit_tier, ""};
  file.Desired = desired_fields;
  agentmodel::AgentRecord record = agentmodel::PlanAgent(
      req.AgentModelReconcile, kAgentModelRuntime, live, local->exists, owned, file);
  record.Owner = AgentOwner(policy, clean);

  std::string content(desired);
  // The chosen fields go into the desired content, not into the live file, so a kept model edit
  // does not bring other local edits along.
  auto written = agentmodel::WriteFields(kAgentModelRuntime, desired, record.Final.Model,
                                         record.Final.ReasoningEffort);
  if (written.ok()) {
    content = std::move(written).value();
  } else {
    // Without front matter there is no model to manage: the desired
    // content goes out as it is and the record says so.
    record.Final = desired_fields;
    record.Fields = desired_fields;
  }
  // Waits here until FinishAgentModel is called for the same destination; a second reconciliation
  // of that path replaces it.
  state.pending[clean] = std::move(record);
  return content;
}

std::vector<std::string> FinishAgentModel(NativeWritePolicy& policy, const std::string& dest,
                                          bool accepted) {
  if (!policy.agentModels) return {};
  AgentModelState& state = *policy.agentModels;
  // Cleaned in the same way as when it was stored, or the entry would not be found. Without a
  // pending entry there is nothing to report.
  auto it = state.pending.find(pathx::Clean(dest));
  if (it == state.pending.end()) return {};
  agentmodel::AgentRecord record = std::move(it->second);
  // Removing the entry makes a repeated call for the same destination return no warnings and add
  // no second record.
  state.pending.erase(it);
  record.Materialized = accepted;
  // A refused write did not make the file the kit's, so the record names no owner.
  if (!accepted) record.Owner.reset();

  std::vector<std::string> warnings;
  // An overwrite is reported only if the write was accepted; the check for a kept edit below runs
  // either way.
  if (accepted && record.Overwrote)
    warnings.push_back(agentmodel::OverwriteWarning(record, kAgentModelRuntime));
  if (std::string kept = agentmodel::KeptDriftWarning(record, kAgentModelRuntime); !kept.empty())
    warnings.push_back(std::move(kept));
  state.records.push_back(std::move(record));
  return warnings;
}

// Returns a copy. An outcome that is still pending is not included, so each reconciled file has to
// be finished before this is called.
std::vector<agentmodel::AgentRecord> AgentModelRecords(const NativeWritePolicy& policy) {
  if (!policy.agentModels) return {};
  return policy.agentModels->records;
}

}  // namespace zv::claude_code
