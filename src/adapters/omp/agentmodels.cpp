/*
 * Settles which model and thinking level an agent file carries, in three steps. CompileOMPAgent
 * maps the kit's tier, reads the resulting fields as the default, gets the wanted ones from
 * DesiredOMPAgentFields and writes them into the text. ReconcileOMPAgentModel then compares the
 * file on disk with the prior ownership claim, to tell fields the system emitted from fields the
 * user set, and writes the planned result into the compiled text. RecordAgentModel comes last,
 * once preserved_ and yielded_ are settled for the path, and turns the plan into a record and
 * warnings.
 */
#include "adapters/omp/agentmodels.h"

#include <fmt/format.h>

#include <algorithm>

#include "adapters/omp/frontmatter.h"
#include "adapters/omp/guards.h"
#include "adapters/omp/policy.h"
#include "adapters/omp/roots.h"
#include "base/errors/error.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/agentmodel/vocabulary.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::omp {
namespace {

constexpr std::string_view kRuntime = "omp";

// Formerly `trimmed`.
std::string TrimmedCopy(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

bool IsInherit(std::string_view v) { return strutil::ToLower(strutil::TrimSpace(v)) == "inherit"; }

// A configured model as the front matter takes it: trimmed, "inherit" as no
// model; none when OMP cannot take it.
std::optional<std::string> UsableModel(std::string_view value) {
  // There are three outcomes: no value means skip this source, an empty string is a real answer
  // (no model), and other text is the model. Callers must test the optional, not the string.
  std::string v = TrimmedCopy(value);
  if (IsInherit(v)) return std::string();
  // The validator returns something truthy when it objects, so a true result means the value is
  // rejected.
  if (agentmodel::ValidateModel(kRuntime, v)) return std::nullopt;
  return v;
}

// An empty effort counts as not given, which lets the next source in the chain supply one.
bool UsableEffort(std::string_view value) {
  return !value.empty() && !agentmodel::ValidateReasoningEffort(value);
}

// The OMP role an "@<role>" model names.
std::optional<std::string> RoleOf(std::string_view model) {
  std::string m = TrimmedCopy(model);
  // A lone "@" names no role. The name must match a listed role exactly, case included; otherwise
  // the model is treated as an ordinary one.
  if (m.size() < 2 || m[0] != '@') return std::nullopt;
  const auto& roles = agentmodel::OMPRoles();
  std::string name = m.substr(1);
  if (std::find(roles.begin(), roles.end(), name) == roles.end()) return std::nullopt;
  return name;
}

// Null stands for both an absent map and a missing key. The pointer refers into the map, so it
// must not outlive the request.
template <typename Map>
const typename Map::mapped_type* Lookup(const std::optional<Map>& map, const std::string& key) {
  if (!map) return nullptr;
  auto it = map->find(key);
  return it == map->end() ? nullptr : &it->second;
}

}  // namespace

agentmodel::Fields DesiredOMPAgentFields(const std::string& key, std::string_view kitTier,
                                         const agentmodel::Fields& adapterDefault,
                                         const framework::EmitRequest& req) {
  agentmodel::Fields out;
  const agentmodel::Override* agent = Lookup(req.AgentModelOverrides, key);
  bool fromAgent = false;
  // An override whose model is blank does not choose a model, but the same override can still
  // supply the effort further down.
  if (agent != nullptr && !TrimmedCopy(agent->Model).empty()) {
    if (auto m = UsableModel(agent->Model)) {
      out.Model = *m;
      // Set for "inherit" too: the model is then empty on purpose, and the tier must not fill it
      // again.
      fromAgent = true;
    }
  }
  if (!fromAgent) {
    out.Model = adapterDefault.Model;
    const std::string tier = strutil::ToLower(strutil::TrimSpace(kitTier));
    const auto& tiers = agentmodel::CapabilityTiers();
    // A tier outside the known list is not looked up, even if the override map has an entry under
    // that name.
    if (std::find(tiers.begin(), tiers.end(), tier) != tiers.end()) {
      // A tier entry that is empty or unusable leaves the default.
      if (const std::string* mapped = Lookup(req.ModelTierOverrides, tier)) {
        if (!TrimmedCopy(*mapped).empty()) {
          if (auto m = UsableModel(*mapped)) out.Model = *m;
        }
      }
    }
  }

  // The role is read from the model chosen so far, whichever source gave it. A tier mapped to
  // "@r", with the listed role r bound to "m", therefore ends as "m".
  const std::optional<std::string> role = RoleOf(out.Model);
  const agentmodel::Override* binding =
      role ? Lookup(req.AgentModelRoleOverrides, *role) : nullptr;
  if (binding != nullptr && !TrimmedCopy(binding->Model).empty()) {
    // An unusable binding leaves the alias, which OMP resolves itself.
    const std::string bound = TrimmedCopy(binding->Model);
    if (IsInherit(bound))
      out.Model.clear();
    else if (!agentmodel::ValidateRoleModel(bound))
      out.Model = bound;
  }

  if (TrimmedCopy(out.Model).empty()) return out;
  // The effort is chosen independently of where the model came from: an agent override with an
  // effort alone still wins over the binding, and a binding whose model was unusable can still
  // give its effort.
  if (agent != nullptr && UsableEffort(agent->ReasoningEffort))
    out.ReasoningEffort = agent->ReasoningEffort;
  else if (binding != nullptr && UsableEffort(binding->ReasoningEffort))
    out.ReasoningEffort = binding->ReasoningEffort;
  else
    out.ReasoningEffort = adapterDefault.ReasoningEffort;
  return out;
}

CompiledAgent CompileOMPAgent(const std::string& key, std::string_view kitBytes,
                              const framework::EmitRequest& req) {
  AppliedModel applied = ApplyOMPAgentModel(kitBytes);
  CompiledAgent out;
  out.text = std::move(applied.text);
  out.warning = std::move(applied.warning);
  out.file.Agent = key;
  // Taken from the original bytes, because out.text already has the tier mapped to what OMP
  // understands.
  out.file.KitTier = agentmodel::FrontmatterValue(kitBytes, "model");
  auto read = agentmodel::ReadFields(kRuntime, out.text);
  // Without front matter there is no model to manage.
  if (!read.Ok) return out;
  out.adapterDefault = read.Fields;
  agentmodel::Fields desired =
      DesiredOMPAgentFields(key, out.file.KitTier, out.adapterDefault, req);
  auto written =
      agentmodel::WriteFields(kRuntime, out.text, desired.Model, desired.ReasoningEffort);
  // When the fields cannot be written the text keeps its defaults, so the desired fields fall back
  // to them and the record still agrees with the text.
  if (written.ok())
    out.text = std::move(written).value();
  else
    desired = out.adapterDefault;
  out.file.AdapterDefault = out.adapterDefault;
  out.file.Desired = desired;
  return out;
}

Result<std::optional<std::string>> ReadOMPAgentLocal(const std::string& path) {
  return fsutil::ReadRegularIfPresent(path);
}

Result<ReconciledAgent> WritePolicy::ReconcileOMPAgentModel(const std::string& dest,
                                                            std::string compiled,
                                                            const CompiledAgent& agent) {
  ReconciledAgent out;
  // Without a reconcile the compiled bytes pass through and no plan is set, which makes
  // RecordAgentModel return at once.
  if (!req_.AgentModelReconcile) {
    out.bytes = std::move(compiled);
    return out;
  }
  const std::string D = pathx::Clean(dest);
  auto local = ReadOMPAgentLocal(D);
  if (!local.ok()) return Errorf("omp emitter: read agent {}: {}", strutil::Quote(D), local.error());
  const bool exists = local->has_value();
  const std::string live = exists ? **local : std::string();

  const OwnershipClaim* P = nullptr;
  // A pending claim is treated as no claim, so its digest is not used as evidence about the file.
  if (auto it = prior_.find(D); it != prior_.end() && !it->second.Pending) P = &it->second;

  AgentModelPlan plan;
  std::optional<agentmodel::Fields> emitted;
  // The bytes are the recorded ones, so whatever fields the file holds now are the ones emitted.
  if (exists && P != nullptr && HashBytes(live) == P->SHA256) {
    auto fields = agentmodel::ReadFields(kRuntime, live);
    if (fields.Ok) emitted = fields.Fields;
  } else if (exists && P != nullptr) {
    // The file changed since it was written. It is still the kit's when
    // the change is in its model fields alone: against what was last
    // emitted, or without a record of that, against what the kit could
    // have written.
    std::vector<agentmodel::Fields> candidates;
    const auto& base = req_.AgentModelReconcile->Base;
    if (auto it = base.find(agentmodel::PathKey(D)); it != base.end()) {
      candidates.push_back(it->second.Emitted);
    } else {
      candidates.push_back(agent.file.Desired);
      candidates.push_back(agent.adapterDefault);
    }
    // The first match wins. If no candidate matches, emitted stays empty, and PlanAgent is told
    // that nothing shows the live fields to be the system's.
    for (const agentmodel::Fields& c : candidates) {
      if (agentmodel::OwnedUnderFields(kRuntime, live, c.Model, c.ReasoningEffort, P->SHA256)) {
        emitted = c;
        plan.driftEmitted = c;
        break;
      }
    }
  }

  agentmodel::AgentFile file = agent.file;
  file.Kit = next_.Kit;
  file.Path = agentmodel::AbsPath(D);
  plan.record =
      agentmodel::PlanAgent(req_.AgentModelReconcile, kRuntime, live, exists, emitted, file);
  plan.record.Owner = agentmodel::Owner{root_, pathx::Join({lifecycle_, kOwnershipFile}), D};

  // The final fields go into the newly compiled text, not the live one: the body comes from the
  // kit, and the plan decides just the model and effort.
  auto written = agentmodel::WriteFields(kRuntime, compiled, plan.record.Final.Model,
                                         plan.record.Final.ReasoningEffort);
  if (written.ok()) {
    out.bytes = std::move(written).value();
  } else {
    // The compiled bytes stand as they are, so the record must name the desired fields instead of
    // a plan that was not carried out.
    out.bytes = std::move(compiled);
    plan.record.Final = file.Desired;
    plan.record.Fields = file.Desired;
  }
  out.plan = std::move(plan);
  return out;
}

void WritePolicy::RecordAgentModel(const std::optional<AgentModelPlan>& plan,
                                   const std::string& dest) {
  if (!plan) return;
  const std::string D = pathx::Clean(dest);
  agentmodel::AgentRecord record = plan->record;
  auto listed = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), D) != list.end();
  };
  // A path that was preserved or yielded did not receive the planned bytes. Its record therefore
  // loses its owner and raises no overwrite warning, though a kept-drift warning is still
  // possible.
  record.Materialized = !listed(preserved_) && !listed(yielded_);
  if (!record.Materialized) record.Owner.reset();
  if (record.Materialized && record.Overwrote)
    warnings_.push_back(agentmodel::OverwriteWarning(record, kRuntime));
  if (std::string w = agentmodel::KeptDriftWarning(record, kRuntime); !w.empty())
    warnings_.push_back(std::move(w));
  agentModelRecords_.push_back(std::move(record));
}

}  // namespace zv::omp
