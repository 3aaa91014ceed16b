/*
 * Resolves one agent's model and reasoning effort from layered settings and records the layer that
 * supplied each. The model is settled first, from an agent override, else a tier value or the
 * adapter default, and then through a role binding where the runtime has them. Effort comes last,
 * because it depends on the model and on the role found on the way. The validators return an Error
 * that tests true for a refused value, so a negated call means the value is usable.
 * UnusableValueWarnings runs the same validators over a whole policy.
 */
#include "adapters/agentmodel/desired.h"

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "install/agentmodel/vocabulary.h"
#include "platform/runtimeinfo/ids.h"

namespace zv::agentmodel {
namespace {

std::string Trim(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

// Where leaving the model out already means inheriting, the word inherit in any letter case
// becomes an empty model; elsewhere the trimmed value is kept.
std::string InheritMapped(std::string_view runtime, std::string_view value) {
  std::string v = Trim(value);
  if (InheritsByOmission(runtime) && strutil::ToLower(v) == "inherit") v.clear();
  return v;
}

// The result points into m, so it holds only while that policy is alive and unchanged.
const configprefs::AgentOverride* Find(const std::map<std::string, configprefs::AgentOverride>& m,
                                       std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? nullptr : &it->second;
}

bool HasEffortField(std::string_view runtime) {
  for (const auto& f : AgentFields(runtime))
    if (f == "reasoning_effort") return true;
  return false;
}

std::string Unusable(std::string_view runtime, const std::string& path, const std::string& value,
                     const Error& why) {
  return fmt::format("{}: config agent_models.{}.{} = {} is unusable ({}); ignoring it", runtime,
                     runtime, path, strutil::Quote(value), why.Message());
}

}  // namespace

DesiredResult Desired(std::string_view runtime, std::string_view agent_key,
                      std::string_view kit_tier, const Policy& user, const Fields& adapter_default,
                      const Policy& project) {
  DesiredResult out;
  Fields& f = out.Fields;
  FieldSources& src = out.Sources;
  const configprefs::AgentOverride* pa = Find(project.Agents, agent_key);
  const configprefs::AgentOverride* ua = Find(user.Agents, agent_key);

  // Only the first configured agent override is tried: an unusable project
  // value does not let the user's show through.
  bool have = false;
  if (pa && !pa->Model.empty()) {
    if (!ValidateModel(runtime, pa->Model)) {
      f.Model = InheritMapped(runtime, pa->Model);
      src.Model = "project-agent";
      have = true;
    }
  } else if (ua && !ua->Model.empty()) {
    if (!ValidateModel(runtime, ua->Model)) {
      f.Model = InheritMapped(runtime, ua->Model);
      src.Model = "user-agent";
      have = true;
    }
  }
  // Reached both when no agent override names a model and when the first one was refused, so a bad
  // agent value falls back to the tier or the default.
  if (!have) {
    f.Model = adapter_default.Model;
    src.Model = "default";
    std::string tier = strutil::ToLower(strutil::TrimSpace(kit_tier));
    if (IsTier(tier)) {
      const std::string* value = nullptr;
      const char* layer = nullptr;
      // The project's entry wins by being present, even when empty: an empty project tier hides
      // the user's and leaves the adapter default, whereas an empty agent model lets the user's
      // through.
      if (auto it = project.Tiers.find(tier); it != project.Tiers.end()) {
        value = &it->second;
        layer = "project-tier";
      } else if (auto it2 = user.Tiers.find(tier); it2 != user.Tiers.end()) {
        value = &it2->second;
        layer = "user-tier";
      }
      if (value && !value->empty() && !ValidateModel(runtime, *value)) {
        f.Model = InheritMapped(runtime, *value);
        src.Model = layer;
      }
    }
  }

  const configprefs::AgentOverride* binding = nullptr;
  const char* binding_layer = nullptr;
  if (BindsRoles(runtime)) {
    RoleName role = RoleOf(f.Model);
    if (role.Ok) {
      // The role is recorded even when nothing is bound to it; the model then stays the alias.
      src.Role = role.Name;
      const configprefs::AgentOverride* pr = Find(project.Roles, role.Name);
      const configprefs::AgentOverride* ur = Find(user.Roles, role.Name);
      if (pr && !pr->Model.empty()) {
        binding = pr;
        binding_layer = "project-role";
      } else if (ur && !ur->Model.empty()) {
        binding = ur;
        binding_layer = "user-role";
      }
      if (binding && !ValidateRoleModel(binding->Model)) {
        f.Model = Trim(binding->Model);
        if (strutil::ToLower(f.Model) == "inherit") f.Model.clear();
        src.Model = binding_layer;
      }
      // The effort of a role binding counts even when its model did not.
      binding = nullptr;
      // Model and effort are picked separately: if the project role sets only an effort and the
      // user role only a model, and both are usable, the model comes from user-role and the effort
      // from project-role.
      if (pr && !pr->ReasoningEffort.empty()) {
        binding = pr;
        binding_layer = "project-role";
      } else if (ur && !ur->ReasoningEffort.empty()) {
        binding = ur;
        binding_layer = "user-role";
      }
    }
  }

  // An empty model means the agent inherits, and no effort is carried without a model.
  if (!HasEffortField(runtime) || f.Model.empty()) return out;
  const configprefs::AgentOverride* eo = nullptr;
  const char* eo_layer = nullptr;
  if (pa && !pa->ReasoningEffort.empty()) {
    eo = pa;
    eo_layer = "project-agent";
  } else if (ua && !ua->ReasoningEffort.empty()) {
    eo = ua;
    eo_layer = "user-agent";
  }
  // A refused agent effort moves on to the role binding and then to the adapter default, which
  // applies even when the model came from an override.
  if (eo && !ValidateReasoningEffort(eo->ReasoningEffort)) {
    f.ReasoningEffort = eo->ReasoningEffort;
    src.ReasoningEffort = eo_layer;
  } else if (!src.Role.empty() && binding && !ValidateReasoningEffort(binding->ReasoningEffort)) {
    f.ReasoningEffort = binding->ReasoningEffort;
    src.ReasoningEffort = binding_layer;
  } else {
    f.ReasoningEffort = adapter_default.ReasoningEffort;
    src.ReasoningEffort = "default";
  }
  if (f.ReasoningEffort.empty()) src.ReasoningEffort.clear();
  return out;
}

std::vector<std::string> UnusableValueWarnings(std::string_view runtime, const Policy& policy) {
  std::vector<std::string> out;
  for (const auto& [tier, value] : policy.Tiers) {
    // Desired passes over tier names it does not know, so their values are not reported.
    if (!IsTier(tier)) continue;
    if (Error e = ValidateModel(runtime, value)) out.push_back(Unusable(runtime, tier, value, e));
  }
  const bool effort = HasEffortField(runtime);
  for (const auto& [key, o] : policy.Agents) {
    if (!o.Model.empty())
      if (Error e = ValidateModel(runtime, o.Model))
        out.push_back(Unusable(runtime, "agents." + key + ".model", o.Model, e));
    if (effort && !o.ReasoningEffort.empty())
      if (Error e = ValidateReasoningEffort(o.ReasoningEffort))
        out.push_back(
            Unusable(runtime, "agents." + key + ".reasoning_effort", o.ReasoningEffort, e));
  }
  if (!BindsRoles(runtime)) return out;
  for (const auto& [key, o] : policy.Roles) {
    // Values under an unknown role are not checked, since the name alone keeps them from use.
    if (!IsRole(key)) {
      out.push_back(fmt::format("{}: config agent_models.{}.roles.{} names no OMP role ({}); "
                                "ignoring it",
                                runtime, runtime, key, strutil::Join(OMPRoles(), ", ")));
      continue;
    }
    if (!o.Model.empty())
      if (Error e = ValidateRoleModel(o.Model))
        out.push_back(Unusable(runtime, "roles." + key + ".model", o.Model, e));
    if (!o.ReasoningEffort.empty())
      if (Error e = ValidateReasoningEffort(o.ReasoningEffort))
        out.push_back(Unusable(runtime, "roles." + key + ".reasoning_effort", o.ReasoningEffort, e));
  }
  return out;
}

Fields Compile(std::string_view runtime, std::string_view agent_key, std::string_view kit_tier,
               const Fields& adapter_default,
               const std::optional<std::map<std::string, std::string>>& tiers,
               const std::optional<std::map<std::string, Override>>& agents,
               const std::optional<std::map<std::string, Override>>& roles) {
  // The merged tables go in as the project layer above an empty user policy, so the usual
  // precedence applies; a table that is not given stays empty.
  Policy merged;
  if (tiers) merged.Tiers = *tiers;
  if (agents)
    for (const auto& [k, v] : *agents) merged.Agents[k] = {v.Model, v.ReasoningEffort};
  if (roles)
    for (const auto& [k, v] : *roles) merged.Roles[k] = {v.Model, v.ReasoningEffort};
  return Desired(runtime, agent_key, kit_tier, Policy{}, adapter_default, merged).Fields;
}

}  // namespace zv::agentmodel
