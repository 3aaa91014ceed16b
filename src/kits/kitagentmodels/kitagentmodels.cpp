/*
 * Carries the agent_models settings through an install. The resolvers read the disabled keys and
 * the merged overrides, the loader fills the tracking object with each tracked runtime's recorded
 * state, and FillEmitRequest copies all of it into one target's request. Emissions then hand their
 * agent records back to the tracking; the unmatched-key warnings and the commit read those
 * records, so both belong after the last emission. Uninstall uses no tracking: it goes to the
 * store directly and drops records by path. A store failure while committing or forgetting becomes
 * a warning string, so it does not stop the run.
 */
#include "kits/kitagentmodels/kitagentmodels.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "adapters/agentmodel/models.h"
#include "adapters/framework/emit.h"
#include "base/strutil/strutil.h"
#include "core/preferences/preferences.h"
#include "install/agentmodel/vocabulary.h"
#include "platform/fsutil/anchored.h"
#include "platform/userenv/userenv.h"

namespace zv::kitagentmodels {

// The tracking class has no setters; as its friend, this struct lets the free loader function
// below fill the private fields. Each accessor returns a reference into the object, so a write
// through it changes the tracking itself.
struct InstallAgentModelsBuilder {
  static InstallAgentModels& get(NewInstallAgentModels& n) { return n.tracking; }
  // Formerly `store` and `global`.
  static agentmodelstate::Store& StoreOf(InstallAgentModels& t) { return t.store_; }
  static bool& GlobalOf(InstallAgentModels& t) { return t.global_; }
  static std::map<std::string, std::string>& Scopes(InstallAgentModels& t) { return t.scopes_; }
  static std::map<std::string, agentmodelstate::State>& States(InstallAgentModels& t) {
    return t.states_;
  }
  static configprefs::AgentModelLayers& Layers(InstallAgentModels& t) { return t.layers_; }
};

namespace {

std::vector<std::string> Keys(const std::map<std::string, std::string>& m) {
  std::vector<std::string> out;
  for (const auto& [k, _] : m) out.push_back(k);
  return out;
}
std::vector<std::string> Keys(const std::map<std::string, configprefs::AgentOverride>& m) {
  std::vector<std::string> out;
  for (const auto& [k, _] : m) out.push_back(k);
  return out;
}
std::map<std::string, agentmodel::Override> Overrides(
    const std::map<std::string, configprefs::AgentOverride>& m) {
  std::map<std::string, agentmodel::Override> out;
  // The braces pass by position, model first and effort second, so this order has to match
  // Override's own.
  for (const auto& [k, v] : m) out[k] = {v.Model, v.ReasoningEffort};
  return out;
}

// Uses lstat so that a link whose target is gone still counts as present; stat would report it as
// missing and its record would be forgotten.
bool PathExists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

Result<DisabledKeys> ResolveInstallDisabledKeys(bool global, bool build_only,
                                                const std::string& start_dir) {
  if (build_only) return DisabledKeys{};
  auto path = preferences::ResolvePreferencesPath(global ? "global" : "project", "", start_dir);
  if (!path.ok()) {
    // Running outside a project is normal for a project-scope install, so this one error means
    // nothing is disabled; other path errors end the call.
    if (errors::Is(path.error(), preferences::ErrProjectScopeRequiresProject()))
      return DisabledKeys{};
    return path.error();
  }
  ZV_ASSIGN_OR_RETURN(auto m, preferences::Load(*path));
  auto keys = m.List();
  // An empty list becomes nullopt, so callers see a single form of "nothing disabled".
  if (keys.empty()) return DisabledKeys{};
  return DisabledKeys{std::set<std::string>(keys.begin(), keys.end())};
}

// Searches the same list that the uninstall loop walks, so a runtime added there is both tracked
// and forgotten.
bool IsAgentModelRuntime(const std::string& target) {
  const auto& all = agentmodel::OverrideRuntimes();
  return std::find(all.begin(), all.end(), target) != all.end();
}

Result<ModelOverrides> ResolveModelTierOverridesForHome(
    const std::string& home, const std::vector<installtxn::InstallTargetRoute>& routes, bool global,
    bool build_only) {
  if (build_only) return ModelOverrides{};
  std::string project;
  if (!global) {
    // The first route with a project folder decides for the whole run: folders "", "/a" and "/b"
    // give "/a". A global run skips the search and passes an empty project.
    for (const auto& r : routes) {
      if (!r.ProjectDir.empty()) {
        project = r.ProjectDir;
        break;
      }
    }
  }
  ZV_ASSIGN_OR_RETURN(auto res, configprefs::ResolveAgentModels(home, project));
  return ModelOverrides{std::move(res.Policies), std::move(res.Warnings)};
}

Result<ModelOverrides> ResolveInstallModelTierOverrides(
    const std::vector<installtxn::InstallTargetRoute>& routes, bool global, bool build_only) {
  // Tested before the home lookup, so a build does not fail on a system where no home can be
  // found.
  if (build_only) return ModelOverrides{};
  ZV_ASSIGN_OR_RETURN(auto home, userenv::Home());
  return ResolveModelTierOverridesForHome(home, routes, global, build_only);
}

configprefs::AgentPolicy PolicyForRuntime(const ModelOverrides& overrides,
                                          const std::string& runtime) {
  // Missing policies and a runtime without an entry both give an empty policy, so callers need not
  // tell them apart.
  if (!overrides.policies) return {};
  auto it = overrides.policies->find(runtime);
  return it == overrides.policies->end() ? configprefs::AgentPolicy{} : it->second;
}

std::vector<std::string> UnmatchedAgentKeyWarnings(
    const configprefs::AgentModelLayers& layers, const std::set<std::string>& runtimes,
    const std::map<std::string, std::set<std::string>>& known) {
  std::vector<std::string> out;
  static const std::set<std::string> kNone;
  for (const auto& runtime : runtimes) {
    auto k = known.find(runtime);
    // A runtime absent from known gets the empty set, which means all of its configured agent keys
    // are reported.
    const std::set<std::string>& agents = k == known.end() ? kNone : k->second;
    // The layers are checked separately, not merged, so that the message can say which config to
    // edit. A key "ghost" set in both layers for codex gives two warnings, first "user config
    // agent_models.codex.agents.ghost", then the project one.
    const std::pair<const char*, const std::optional<configprefs::AgentPolicies>*> order[] = {
        {"user", &layers.User}, {"project", &layers.Project}};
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

std::vector<std::string> GatedAgentModelWarnings(
    const ModelOverrides& overrides, const std::vector<installtxn::InstallTargetRoute>& routes) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& r : routes) {
    // insert reports false for a target already seen, so several routes to one runtime give at
    // most one warning.
    if (!seen.insert(r.Target).second) continue;
    auto p = PolicyForRuntime(overrides, r.Target);
    std::string w = agentmodel::GatedPolicyWarning("", r.Target, Keys(p.Tiers), Keys(p.Agents),
                                                   Keys(p.Roles));
    if (!w.empty()) out.push_back(std::move(w));
  }
  return out;
}

Result<NewInstallAgentModels> NewInstallAgentModelsForHome(
    const std::string& home, const std::vector<installtxn::InstallTargetRoute>& routes, bool global,
    bool build_only) {
  NewInstallAgentModels out;
  if (build_only) return out;
  InstallAgentModels& t = out.tracking;
  InstallAgentModelsBuilder::StoreOf(t).Home = home;
  InstallAgentModelsBuilder::GlobalOf(t) = global;
  std::string first_scope;
  for (const auto& r : routes) {
    if (!IsAgentModelRuntime(r.Target)) continue;
    std::string scope = global ? "" : r.ProjectDir;
    // Only a hard load failure leaves here; a state that could not be read arrives as
    // loaded.warning and the run goes on with the state returned beside it.
    ZV_ASSIGN_OR_RETURN(auto loaded, InstallAgentModelsBuilder::StoreOf(t).Load(r.Target, scope));
    if (!loaded.warning.empty()) out.warnings.push_back(loaded.warning);
    InstallAgentModelsBuilder::Scopes(t)[r.Target] = scope;
    InstallAgentModelsBuilder::States(t)[r.Target] = std::move(loaded.state);
    // Keeps the first non-empty scope, which picks the project whose config layer is read below.
    // In a global run all scopes are empty, so no project is passed.
    if (first_scope.empty()) first_scope = scope;
  }
  // With no tracked runtime the tracking stays inactive and the config layers are not read, so a
  // broken config cannot fail this step.
  if (InstallAgentModelsBuilder::Scopes(t).empty()) return out;
  ZV_ASSIGN_OR_RETURN(auto layers, configprefs::ResolveAgentModelLayers(home, first_scope));
  // Config warnings already reach the caller through ModelOverrides; dropping them here leaves
  // out.warnings with state-loading messages only.
  layers.Warnings.clear();
  InstallAgentModelsBuilder::Layers(t) = std::move(layers);
  return out;
}

Result<NewInstallAgentModels> LoadInstallAgentModels(
    const std::vector<installtxn::InstallTargetRoute>& routes, bool global, bool build_only) {
  if (build_only) return NewInstallAgentModels{};
  // Looks for a tracked runtime before asking for the home, so an install that has none does not
  // depend on the home lookup.
  bool any = std::any_of(routes.begin(), routes.end(), [](const installtxn::InstallTargetRoute& r) {
    return IsAgentModelRuntime(r.Target);
  });
  if (!any) return NewInstallAgentModels{};
  ZV_ASSIGN_OR_RETURN(auto home, userenv::Home());
  return NewInstallAgentModelsForHome(home, routes, global, build_only);
}

std::optional<agentmodel::Reconcile> InstallAgentModels::ReconcileFor(
    const std::string& runtime) const {
  auto it = states_.find(runtime);
  // nullopt means the runtime is not tracked. A tracked runtime with an empty state still gets a
  // Reconcile, so the emitter can tell the two apart.
  if (it == states_.end()) return std::nullopt;
  return it->second.Reconcile();
}

void InstallAgentModels::CollectRecords(const std::string& runtime,
                                        const std::vector<agentmodel::AgentRecord>& records) {
  // Records of untracked runtimes are dropped here; otherwise they would pile up in records_
  // without CommitRecords, which walks scopes_, reading them.
  if (!scopes_.count(runtime)) return;
  auto& list = records_[runtime];
  list.insert(list.end(), records.begin(), records.end());
}

// Gathers the known names per runtime from this run's records, the loaded state and, for a project
// run, the global state. An agent "reviewer" recorded only globally thus keeps a project key
// "reviewer" from being reported.
std::vector<std::string> InstallAgentModels::UnmatchedKeyWarnings() const {
  std::set<std::string> runtimes;
  std::map<std::string, std::set<std::string>> known;
  for (const auto& [runtime, scope] : scopes_) {
    runtimes.insert(runtime);
    auto& names = known[runtime];
    if (auto r = records_.find(runtime); r != records_.end())
      for (const auto& rec : r->second) names.insert(rec.Agent);
    if (auto s = states_.find(runtime); s != states_.end())
      for (const auto& [_, rec] : s->second.Records) names.insert(rec.Agent);
    if (!global_) {
      // A global state that fails to load is passed over: it only adds names, and the check is
      // advisory.
      auto g = store_.Load(runtime, "");
      if (g.ok())
        for (const auto& [_, rec] : g->state.Records) names.insert(rec.Agent);
    }
  }
  return UnmatchedAgentKeyWarnings(layers_, runtimes, known);
}

std::vector<std::string> InstallAgentModels::CommitRecords(const std::string& kit) const {
  std::vector<std::string> out;
  static const std::vector<agentmodel::AgentRecord> kNone;
  // Walks scopes_ rather than records_, so CommitKit is also called, with an empty list, for a
  // tracked runtime that emitted no agents. A failure for one runtime does not keep the next from
  // being committed.
  for (const auto& [runtime, scope] : scopes_) {
    auto r = records_.find(runtime);
    auto w = store_.CommitKit(runtime, scope, kit, r == records_.end() ? kNone : r->second);
    if (!w.ok()) {
      out.push_back(fmt::format(
          "{} agent model provenance not recorded ({}); the next refresh compares against the "
          "models recorded before this install, if any: a value this install wrote settles once "
          "it matches config, but if config changes first it is reported as a runtime-side edit "
          "(`zv agents model apply --runtime {} --yes` replaces it)",
          runtime, w.error().Message(), runtime));
    } else if (!w->empty()) {
      out.push_back(*w);
    }
  }
  return out;
}

void FillEmitRequest(framework::EmitRequest& req, const std::string& runtime,
                     const DisabledKeys& disabled, const ModelOverrides& overrides,
                     const InstallAgentModels& tracking) {
  req.DisabledKeys = disabled;
  // Without a policy for this runtime the three override fields keep what the request already
  // held; the disabled keys and the reconcile baselines are assigned either way.
  if (overrides.policies) {
    if (auto it = overrides.policies->find(runtime); it != overrides.policies->end()) {
      req.ModelTierOverrides = it->second.Tiers;
      req.AgentModelOverrides = Overrides(it->second.Agents);
      req.AgentModelRoleOverrides = Overrides(it->second.Roles);
    }
  }
  req.AgentModelReconcile = tracking.ReconcileFor(runtime);
}

std::vector<std::string> ForgetUninstalledAgentModelsForHome(
    const Result<std::string>& home, const std::vector<std::string>& removed,
    const UninstallScope& params) {
  // Builds the one warning for failures that come before the per-runtime loop, where no runtime
  // can be named yet.
  auto single = [&](const std::string& why) {
    return std::vector<std::string>{
        fmt::format("agent model provenance of {} not cleared ({}); `zv agents model` may list "
                    "its removed agents",
                    params.kit, why)};
  };
  if (!home.ok()) return single(home.error().Message());
  std::string scope;
  std::string project(strutil::TrimSpace(params.projectDir));
  // A blank project folder falls back to the working directory only in claudePluginMode. Otherwise
  // the scope stays empty, which is also the scope of a global run.
  if (!params.global && (!project.empty() || params.claudePluginMode)) {
    if (project.empty()) {
      char buf[4096];
      if (::getcwd(buf, sizeof buf) == nullptr) return single(std::strerror(errno));
      project = buf;
    }
    scope = project;
  }
  std::vector<std::string> gone;
  // Both sides are made absolute, because the removed paths and the recorded ones are compared as
  // text.
  for (const auto& p : removed) gone.push_back(agentmodel::AbsPath(p));
  // With "/p/agents" removed, a record for "/p/agents/x.md" is forgotten because it lies under
  // that folder. A record outside the removed paths goes only if its file no longer exists, so
  // agents still on disk keep theirs.
  auto forget = [&](const agentmodelstate::Record& r) {
    std::string abs = agentmodel::AbsPath(r.Path);
    for (const auto& g : gone)
      if (abs == g || fsutil::IsUnderBase(g, abs)) return true;
    return !PathExists(abs);
  };
  agentmodelstate::Store store{*home};
  std::vector<std::string> out;
  // Tries all tracked runtimes, since the caller does not say which ones the kit was installed
  // for; a failure adds a warning and the loop continues.
  for (const auto& runtime : agentmodel::OverrideRuntimes()) {
    if (Error e = store.RemoveKit(runtime, scope, params.kit, forget))
      out.push_back(fmt::format(
          "{} agent model provenance of {} not cleared ({}); `zv agents model` may list its "
          "removed agents",
          runtime, params.kit, e.Message()));
  }
  return out;
}

std::vector<std::string> ForgetUninstalledAgentModels(const std::vector<std::string>& removed,
                                                      const UninstallScope& params) {
  return ForgetUninstalledAgentModelsForHome(userenv::Home(), removed, params);
}

}  // namespace zv::kitagentmodels
