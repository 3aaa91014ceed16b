// Apply writes what config resolves to into the agent files (a file edited
// in the runtime only once the user confirmed it, after a backup); adopt
// copies the model an agent's files hold into config and makes those files
// zv's own again. Both touch a file only through the claimed write, and
// write nothing while any file they would write is not provably zv's.
#include <fmt/format.h>

#include <set>

#include "adapters/agentmodel/models.h"
#include "adapters/agentmodelsvc/service.h"
#include "base/strutil/strutil.h"
#include "install/agentmodel/vocabulary.h"
#include "install/agentsettings/backup.h"

namespace zv::agentmodelsvc {
namespace {

// Builds the text of Apply's refusals. A file without a read value is shown as "inherit", since
// String prints that for empty fields.
std::string DescribeDrift(const std::vector<AgentStatus>& drifted) {
  std::vector<std::string> parts;
  for (const auto& s : drifted)
    parts.push_back(fmt::format("{} carries {}, config wants {}", s.Path,
                                agentmodel::String(s.Materialized.value_or(agentmodel::Fields{})),
                                agentmodel::String(s.Desired)));
  return strutil::Join(parts, "; ");
}

// Compares without regard to order, and repeated confirmed paths count once. Confirmed {a, b}
// against drifted {a} fails on size, so a file that stopped drifting also voids the confirmation.
bool SamePaths(const std::vector<std::string>& confirmed, const std::vector<AgentStatus>& drifted) {
  std::set<std::string> given(confirmed.begin(), confirmed.end());
  if (given.size() != drifted.size()) return false;
  for (const auto& s : drifted)
    if (!given.count(s.Path)) return false;
  return true;
}

// The policy is taken by value, so the caller's layer stays unchanged. The agent's override is
// replaced whole, both model and effort.
agentmodel::Policy WithAgentOverride(agentmodel::Policy p, const std::string& agent,
                                     const agentmodel::Fields& f) {
  p.Agents[agent] = {f.Model, f.ReasoningEffort};
  return p;
}

// Returns a reference into the layer, or to a static empty policy when the layer or the runtime is
// absent. The layer must outlive the result.
const agentmodel::Policy& PolicyOf(const std::optional<configprefs::AgentPolicies>& layer,
                                   const std::string& runtime) {
  static const agentmodel::Policy kEmpty;
  if (!layer) return kEmpty;
  auto it = layer->find(runtime);
  return it == layer->end() ? kEmpty : it->second;
}

}  // namespace

// Works in a fixed order: list, check the confirmation, prove every candidate, then back up and
// write file by file, and list again. An empty runtime or agent leaves that filter out. From the
// first listing on, out is filled on failure too, so the caller can see what was found or already
// written.
Error Service::Apply(const std::string& runtime, const std::string& agent, bool yes,
                     const std::optional<std::vector<std::string>>& confirmed,
                     ApplyResult* out) const {
  *out = {};
  std::vector<std::string> runtimes;
  if (!runtime.empty()) runtimes.push_back(runtime);
  Listing l;
  if (Error e = List(runtimes, &l)) return e;
  std::string key;
  if (!agent.empty())
    if (Error e = ComputeAgentKey(agent, &key)) return e;
  ApplyResult r;
  r.Warnings = l.Warnings;
  std::vector<AgentStatus> listed, candidates;
  for (const auto& s : l.Agents) {
    if (!key.empty() && s.Agent != key) continue;
    listed.push_back(s);
    // Drifted files need the user's consent and pending ones do not. A file with another status is
    // listed but not written.
    if (s.Status == "drift") {
      candidates.push_back(s);
      r.NeedConfirm.push_back(s);
    } else if (s.Status == "pending") {
      candidates.push_back(s);
    }
  }
  // Moves r away, so the caller must return at once.
  auto refuse = [&](Error e) {
    r.Agents = listed;
    *out = std::move(r);
    return e;
  };
  if (!r.NeedConfirm.empty() && !yes)
    return refuse(Errorf("{}: {}", ErrNeedsConfirmation(), DescribeDrift(r.NeedConfirm)));
  // Checked even with yes set, because files may have changed since the user was asked. It also
  // runs when nothing drifts: a confirmed path that no longer drifts is refused, while an empty
  // list passes. Without a confirmed list, yes alone is enough.
  if (confirmed && !SamePaths(*confirmed, r.NeedConfirm))
    return refuse(Errorf("{}: the drifted files changed since they were confirmed; now {}",
                         ErrNeedsConfirmation(), DescribeDrift(r.NeedConfirm)));
  // Done for all candidates before the first write, so one unproven file stops the run while
  // nothing has changed.
  if (Error e = ProveAll(candidates)) return refuse(e);
  std::vector<AgentStatus> written;
  for (const auto& s : candidates) {
    if (s.Status == "drift") {
      // The backup must come before Claim, which replaces the edited model. If it fails, this file
      // is left alone, but files written earlier in the loop stay written.
      auto b = agentsettings::BackupExistingPath(Home, "agent-models", s.Runtime + "-" + s.Agent,
                                                 s.Path);
      if (!b.ok()) {
        *out = std::move(r);
        return Errorf("back up {} before replacing it: {}", s.Path, b.error());
      }
      r.BackupPaths.push_back(*b);
    }
    auto c = Claim(s, s.Desired);
    if (!c.ok()) {
      // What was written so far stays written; the result says which.
      *out = std::move(r);
      return c.error();
    }
    // A successful Claim returns a warning text, which is empty when there is nothing to report.
    if (!c->empty()) r.Warnings.push_back(*c);
    r.Applied.push_back(s.Path);
    written.push_back(s);
  }
  if (std::string w = PluginReactivationWarning(written); !w.empty())
    r.Warnings.push_back(std::move(w));
  Listing after;
  // The writes are already done here, so a failed second listing still hands back the applied
  // paths and the backups.
  if (Error e = List(runtimes, &after)) {
    *out = std::move(r);
    return e;
  }
  for (auto& s : after.Agents)
    if (key.empty() || s.Agent == key) r.Agents.push_back(std::move(s));
  // The drifted files have been written, and ToJSON would otherwise still report them as needing
  // confirmation.
  r.NeedConfirm.clear();
  *out = std::move(r);
  return {};
}

// Finds the one value the agent's files share, predicts which files config would resolve to it,
// proves those, writes config, and then claims them. out stays empty unless the whole call
// succeeds.
Error Service::Adopt(const std::string& runtime, const std::string& agent,
                     const std::string& scope, MutationResult* out) const {
  *out = {};
  if (Error e = ValidateRuntime(runtime)) return e;
  std::string key;
  if (Error e = ComputeAgentKey(agent, &key)) return e;
  if (Error e = CheckScope(scope, ProjectDir)) return e;
  Listing l;
  if (Error e = AgentStatuses(runtime, key, &l)) return e;

  std::optional<agentmodel::Fields> value;
  std::vector<std::string> labels;
  for (const auto& s : l.Agents) {
    if (!s.Materialized) continue;
    labels.push_back(fmt::format("{} ({})", s.Path, agentmodel::String(*s.Materialized)));
    // The first readable file sets the value and later ones must match it. With files holding m1,
    // m1 and m2 the third fails, and the message names all three.
    if (!value) {
      value = s.Materialized;
    } else if (!agentmodel::SameFields(*value, *s.Materialized)) {
      return Errorf("{} agent {} has files with different models ({}); set the one you want with "
                    "`zv agents model set`",
                    runtime, strutil::Quote(key), strutil::Join(labels, ", "));
    }
  }
  if (!value)
    return Errorf("{}: no readable installed {} agent named {} to adopt from",
                  ErrAgentNotInstalled(), runtime, strutil::Quote(key));
  agentmodel::Fields adopted = agentmodel::Canonical(*value);
  // Canonical turns "inherit" into an empty model. The word is put back so that the config edit
  // states the choice explicitly.
  std::string model = adopted.Model.empty() ? "inherit" : adopted.Model;
  if (Error e = configwriter::ValidateAgentModelID(runtime, model))
    return Errorf("{}: cannot adopt the model of {} agent {}: {}", ErrInvalidRequest(), runtime,
                  strutil::Quote(key), e);
  std::vector<LeafEdit> edits = {{"model", model}};
  if (agentmodel::AgentFields(runtime).size() > 1) {
    if (adopted.ReasoningEffort.empty()) {
      // An empty effort is still passed as an edit, one without a value, instead of being left out
      // of the list.
      edits.push_back({"reasoning_effort", std::nullopt});
    } else {
      if (Error e = configwriter::ValidateAgentReasoningEffort(adopted.ReasoningEffort))
        return Errorf("{}: cannot adopt the reasoning effort of {} agent {}: {}",
                      ErrInvalidRequest(), runtime, strutil::Quote(key), e);
      edits.push_back({"reasoning_effort", adopted.ReasoningEffort});
    }
  }
  auto layers = configprefs::ResolveAgentModelLayers(Home, ProjectDir);
  if (!layers.ok()) return layers.error();
  // Both policies may refer into layers, which therefore has to live as long as the lambdas below
  // use them.
  const agentmodel::Policy& user = PolicyOf(layers->User, runtime);
  const agentmodel::Policy& project = PolicyOf(layers->Project, runtime);

  MutationResult r;
  r.Action = "adopt";
  r.Runtime = runtime;
  r.Agent = key;
  r.Scope = scope;
  r.Warnings = l.Warnings;
  const agentmodel::Fields written_value{model, adopted.ReasoningEffort};
  // Predicts what config will resolve to after the write by laying the adopted value over the
  // layer that scope names. The project layer counts only for project installs, so with scope
  // "project" a global install resolves as before.
  auto desired_after = [&](const AgentStatus& s) {
    bool proj = s.InstallScope == "project";
    agentmodel::Policy u = scope == "user" ? WithAgentOverride(user, s.Agent, written_value) : user;
    agentmodel::Policy p;
    if (proj) p = scope == "project" ? WithAgentOverride(project, s.Agent, written_value) : project;
    return agentmodel::Desired(runtime, s.Agent, s.KitDefault, u, s.AdapterDefault, p).Fields;
  };
  // The order of the cases matters: the two specific reasons, each with its remedy, come before
  // the general one.
  auto skipped_warning = [&](const AgentStatus& s, const agentmodel::Fields& resolved) {
    std::string reason;
    if (scope == "project" && s.InstallScope != "project")
      reason = "a global install reads user config only, so --scope project does not reach it; "
               "adopt with --scope user";
    else if (scope == "user" && s.ProjectOverride)
      reason = fmt::format("the project config pins this agent (config resolves it to {}), which "
                           "outranks user config; adopt with --scope project",
                           agentmodel::String(resolved));
    else
      reason = fmt::format("config still resolves it to {}, so its edit was not recorded",
                           agentmodel::String(resolved));
    return fmt::format("{} keeps model {} but was not adopted: {}", s.Path,
                       agentmodel::String(s.Materialized.value_or(agentmodel::Fields{})), reason);
  };
  std::vector<AgentStatus> adoptable;
  std::set<std::string> skipped;
  std::vector<std::string> skipped_warnings;
  for (const auto& s : l.Agents) {
    if (!s.Materialized) continue;
    agentmodel::Fields after = desired_after(s);
    // Only a file whose predicted value equals what it holds can be adopted. If user scope is
    // asked for and the project config pins m2, a project file holding m1 is skipped with a
    // warning.
    if (agentmodel::SameFields(after, *s.Materialized)) {
      adoptable.push_back(s);
    } else {
      skipped.insert(s.Path);
      skipped_warnings.push_back(skipped_warning(s, after));
      r.Warnings.push_back(skipped_warnings.back());
    }
  }
  if (adoptable.empty())
    return Errorf("{}: --scope {} adopts no {} file of agent {}, so config was left unchanged: {}",
                  ErrInvalidRequest(), scope, runtime, strutil::Quote(key),
                  strutil::Join(skipped_warnings, "; "));
  // Must precede WriteConfig, so that a file that cannot be proven leaves both config and the
  // files unchanged.
  if (Error e = ProveAll(adoptable)) return e;
  if (Error e = WriteConfig(&r, scope, edits)) return e;
  Listing now;
  if (Error e = AgentStatuses(runtime, key, &now)) return e;
  std::map<std::string, const AgentStatus*> by_path;
  // The pointers refer into now.Agents, which must not be changed while the map is in use.
  for (const auto& s : now.Agents) by_path[s.Path] = &s;
  for (const auto& s : adoptable) {
    auto it = by_path.find(s.Path);
    // Checked again against the config as written, since it may resolve differently from the
    // prediction.
    if (it != by_path.end() && agentmodel::SameFields(it->second->Desired, *s.Materialized)) {
      // The model line stays as it is; the index and the record take the
      // file's content as zv's own.
      auto c = Claim(s, *s.Materialized);
      // Config is already written at this point, so a failed claim becomes a warning and the
      // remaining files are still handled.
      if (!c.ok())
        r.Warnings.push_back(NotUpdatedWarning(s.Path, c.error(), runtime));
      else if (!c->empty())
        r.Warnings.push_back(*c);
    } else {
      // Reached when the file has left the listing or now resolves to another value. A file that
      // has gone is described with empty fields, which print as "inherit".
      skipped.insert(s.Path);
      r.Warnings.push_back(skipped_warning(
          s, it == by_path.end() ? agentmodel::Fields{} : it->second->Desired));
    }
  }
  auto none = [](const AgentStatus&) { return false; };
  // skipped holds the files ruled out before the config write as well as those ruled out after it.
  if (Error e = Finish({}, none, skipped, &r)) return e;
  *out = std::move(r);
  return {};
}

// applied and agents are present even when empty, while the other three members appear only with
// content. A run refused for drift thus gives an empty applied array next to a filled
// need_confirmation.
json::Value ToJSON(const ApplyResult& r) {
  auto strings = [](const std::vector<std::string>& v) {
    json::Array a;
    for (const auto& s : v) a.push_back(json::Value(s));
    return json::Value(std::move(a));
  };
  auto statuses = [](const std::vector<AgentStatus>& v) {
    json::Array a;
    for (const auto& s : v) a.push_back(ToJSON(s));
    return json::Value(std::move(a));
  };
  json::Object o;
  o.Append("applied", strings(r.Applied));
  if (!r.BackupPaths.empty()) o.Append("backup_paths", strings(r.BackupPaths));
  if (!r.NeedConfirm.empty()) o.Append("need_confirmation", statuses(r.NeedConfirm));
  o.Append("agents", statuses(r.Agents));
  if (!r.Warnings.empty()) o.Append("warnings", strings(r.Warnings));
  return o;
}

}  // namespace zv::agentmodelsvc
