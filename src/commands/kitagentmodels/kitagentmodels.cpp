/*
 * Reads the agent model configuration for an install run and finds the agent keys in it that match
 * no known agent. The variant without a home looks the home up and hands over to the one that
 * takes it; both give the merged policies with their warnings, from which one runtime's policy can
 * then be picked. The check for unmatched keys works on the separate user and project layers
 * instead, so each warning can name the config that holds the key.
 */
#include "commands/kitagentmodels/kitagentmodels.h"

#include <fmt/format.h>

#include <algorithm>

#include "runtime/agentmodel/vocabulary.h"
#include "runtime/userenv/userenv.h"

namespace zv::kitagentmodels {

bool isAgentModelRuntime(const std::string& target) {
  const auto& all = agentmodel::OverrideRuntimes();
  return std::find(all.begin(), all.end(), target) != all.end();
}

Result<ModelOverrides> resolveModelTierOverridesForHome(
    const std::string& home, const std::vector<installtxn::InstallTargetRoute>& routes, bool global,
    bool build_only) {
  // Leaves before any configuration is read, so a build-only run cannot fail on it.
  if (build_only) return ModelOverrides{};
  std::string project;
  if (!global) {
    for (const auto& r : routes) {
      // The first route with a project folder decides for the whole run: folders "", "/a", "/b"
      // give "/a". With none, project stays empty, as in a global run.
      if (!r.ProjectDir.empty()) {
        project = r.ProjectDir;
        break;
      }
    }
  }
  ZV_ASSIGN_OR_RETURN(auto res, qmprefs::ResolveAgentModels(home, project));
  return ModelOverrides{std::move(res.Policies), std::move(res.Warnings)};
}

Result<ModelOverrides> resolveInitModelTierOverrides(
    const std::vector<installtxn::InstallTargetRoute>& routes, bool global, bool build_only) {
  // Tested here as well as in the call below, so a build-only run does not need a home that can be
  // found.
  if (build_only) return ModelOverrides{};
  ZV_ASSIGN_OR_RETURN(auto home, userenv::Home());
  return resolveModelTierOverridesForHome(home, routes, global, build_only);
}

qmprefs::AgentPolicy policyForRuntime(const ModelOverrides& overrides, const std::string& runtime) {
  if (!overrides.policies) return {};
  auto it = overrides.policies->find(runtime);
  return it == overrides.policies->end() ? qmprefs::AgentPolicy{} : it->second;
}

std::vector<std::string> unmatchedAgentKeyWarnings(
    const qmprefs::AgentModelLayers& layers, const std::set<std::string>& runtimes,
    const std::map<std::string, std::set<std::string>>& known) {
  std::vector<std::string> out;
  static const std::set<std::string> kNone;
  for (const auto& runtime : runtimes) {
    auto k = known.find(runtime);
    // A runtime missing from known counts as having no agents, so every agent key configured for
    // it is reported.
    const std::set<std::string>& agents = k == known.end() ? kNone : k->second;
    const std::pair<const char*, const std::optional<qmprefs::AgentPolicies>*> order[] = {
        {"user", &layers.User}, {"project", &layers.Project}};
    // The layers are not merged here, so an unknown key set in both gives two warnings, the user's
    // first.
    for (const auto& [name, layer] : order) {
      if (!*layer) continue;
      auto p = (*layer)->find(runtime);
      if (p == (*layer)->end()) continue;
      // std::map keeps the keys sorted.
      for (const auto& [key, _] : p->second.Agents) {
        if (agents.count(key)) continue;
        out.push_back(fmt::format(
            "{} config {}.{}.{}.{} matches no agent installed for {}; check the agent name (`zv "
            "agents model list --runtime {}` shows them)",
            name, "agent_models", runtime, "agents", key, runtime, runtime));
      }
    }
  }
  return out;
}

}  // namespace zv::kitagentmodels
