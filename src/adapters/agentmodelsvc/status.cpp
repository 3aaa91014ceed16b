/*
 * Works out the status of each installed agent file by comparing three sets of fields: what the
 * config layers ask for, what the state store last recorded, and what the file holds now. List
 * does the work: it checks the runtimes, resolves the config layers, loads the records of each
 * scope and passes each record through StatusFor. Get, AgentStatuses and CodexLoginWarnings are
 * filters over List. A failed config or store load fails the whole listing, while warnings from
 * either are collected beside the statuses.
 */
#include <fmt/format.h>

#include <algorithm>

#include "adapters/agentmodel/models.h"
#include "adapters/agentmodelsvc/service.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/agentmodel/vocabulary.h"
#include "platform/fsutil/file.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::agentmodelsvc {
namespace {

Error Kind(const char* text, int exit_code, const char* json_code) {
  Error e = Error::Sentinel(text).WithExitCode(exit_code);
  if (json_code != nullptr) e = e.WithJSONCode(json_code);
  return e;
}

// No entry for the agent gives nullopt, while an entry with two empty fields gives empty Fields.
// ToJSON relies on the difference: the first omits the override member, the second writes an empty
// object.
std::optional<agentmodel::Fields> OverrideFields(const agentmodel::Policy& p,
                                                 const std::string& agent) {
  auto it = p.Agents.find(agent);
  if (it == p.Agents.end()) return std::nullopt;
  return agentmodel::Fields{it->second.Model, it->second.ReasoningEffort};
}

// The file's fields when it is a regular file whose model surface reads.
std::optional<agentmodel::Fields> ReadAgentFields(const std::string& runtime,
                                                  const std::string& path) {
  // Lstat looks at the path itself, so a symbolic link is not a regular file here and reads as no
  // fields, whatever its target holds.
  auto st = fsutil::Lstat(path);
  if (!st.ok() || !st->IsRegular()) return std::nullopt;
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) return std::nullopt;
  auto f = agentmodel::ReadFields(runtime, *data);
  if (!f.Ok) return std::nullopt;
  return f.Fields;
}

// Returns a reference into layer, or to a static empty policy when the layer or the runtime is
// absent. The layer must outlive the reference; List keeps its layers alive for the whole loop.
const agentmodel::Policy& PolicyOf(const std::optional<configprefs::AgentPolicies>& layer,
                                   const std::string& runtime) {
  static const agentmodel::Policy kEmpty;
  if (!layer) return kEmpty;
  auto it = layer->find(runtime);
  return it == layer->end() ? kEmpty : it->second;
}

}  // namespace

// Each kind is a function-local static, built on first use and shared by later calls. The exit
// code tells this conflict (1) from ErrNeedsConfirmation (3), which has the same JSON code.
const Error& ErrAgentFileNotOwned() {
  static const Error e = Kind("agent file is not owned by Zolvane", 1, "conflict");
  return e;
}
const Error& ErrRuntimeUnmanaged() {
  static const Error e = Kind("runtime has no agent model management", 2, nullptr);
  return e;
}
const Error& ErrAgentNotInstalled() {
  static const Error e = Kind("agent not installed", 5, nullptr);
  return e;
}
const Error& ErrInvalidRequest() {
  static const Error e = Kind("invalid agent model request", 2, nullptr);
  return e;
}
const Error& ErrFieldNotManaged() {
  static const Error e = Kind("field is not managed for this runtime", 2, nullptr);
  return e;
}
const Error& ErrNeedsConfirmation() {
  static const Error e =
      Kind("replacing a runtime-side model edit needs confirmation", 3, "conflict");
  return e;
}

// Judged by the file name of the index that owns the agent file, not by the runtime or the path. A
// record without an owner counts as not plugin-delivered.
bool AgentStatus::PluginDelivered() const {
  return Record.Owner && pathx::Base(Record.Owner->Index) == "install-manifest.json";
}

bool AgentStatus::RoleResolved() const {
  return agentmodel::BindsRoles(Runtime) && Materialized && agentmodel::RoleOf(Materialized->Model).Ok;
}

json::Value ToJSON(const agentmodel::Fields& f) {
  json::Object o;
  if (!f.Model.empty()) o.Append("model", f.Model);
  if (!f.ReasoningEffort.empty()) o.Append("reasoning_effort", f.ReasoningEffort);
  return o;
}

// An absent override or an unreadable file leaves its member out, so a reader must test for
// presence. The model source and the effective value and certainty are written even when empty.
json::Value ToJSON(const AgentStatus& s) {
  json::Object o;
  o.Append("runtime", s.Runtime);
  o.Append("agent", s.Agent);
  o.Append("kit", s.Kit);
  o.Append("install_scope", s.InstallScope);
  o.Append("path", s.Path);
  if (!s.KitDefault.empty()) o.Append("kit_default", s.KitDefault);
  o.Append("adapter_default", ToJSON(s.AdapterDefault));
  if (s.UserOverride) o.Append("user_override", ToJSON(*s.UserOverride));
  if (s.ProjectOverride) o.Append("project_override", ToJSON(*s.ProjectOverride));
  o.Append("desired", ToJSON(s.Desired));
  json::Object src;
  src.Append("model", s.DesiredSource.Model);
  if (!s.DesiredSource.ReasoningEffort.empty())
    src.Append("reasoning_effort", s.DesiredSource.ReasoningEffort);
  if (!s.DesiredSource.Role.empty()) src.Append("role", s.DesiredSource.Role);
  o.Append("desired_source", std::move(src));
  o.Append("recorded", ToJSON(s.Recorded));
  if (s.Materialized) o.Append("materialized", ToJSON(*s.Materialized));
  json::Object eff;
  eff.Append("value", s.Effective.Value);
  eff.Append("certainty", s.Effective.Certainty);
  if (!s.Effective.Reason.empty()) eff.Append("reason", s.Effective.Reason);
  o.Append("effective", std::move(eff));
  o.Append("status", s.Status);
  return o;
}

Error Service::ValidateRuntime(const std::string& runtime) const {
  if (agentmodel::IsRuntime(runtime)) return {};
  return Errorf("{}: {}", ErrRuntimeUnmanaged(), agentmodel::UnsupportedRuntimeError(runtime));
}

// A null project means the record is from the global scope: the project policy then takes no part
// in Desired, and ProjectOverride stays unset. The file is read on each call, so Status describes
// the disk at that moment.
AgentStatus Service::StatusFor(const std::string& runtime, const agentmodelstate::Record& rec,
                               const std::string& scope_dir, const agentmodel::Policy& user,
                               const agentmodel::Policy* project) const {
  static const agentmodel::Policy kEmpty;
  const agentmodel::Policy& proj = project ? *project : kEmpty;
  AgentStatus s;
  auto d = agentmodel::Desired(runtime, rec.Agent, rec.KitTier, user, rec.AdapterDefault, proj);
  s.Desired = d.Fields;
  s.DesiredSource = d.Sources;
  s.UserOverride = OverrideFields(user, rec.Agent);
  if (project) s.ProjectOverride = OverrideFields(*project, rec.Agent);
  s.Runtime = runtime;
  s.Agent = rec.Agent;
  s.Kit = rec.Kit;
  s.Path = rec.Path;
  s.KitDefault = rec.KitTier;
  s.AdapterDefault = rec.AdapterDefault;
  s.Recorded = rec.Fields;
  s.InstallScope = scope_dir.empty() ? "global" : "project";
  s.Record = rec;
  s.ScopeProjectDir = scope_dir;
  s.Materialized = ReadAgentFields(runtime, rec.Path);
  // One status covers a missing file, a symbolic link, a failed read and a model surface that does
  // not parse.
  if (!s.Materialized) {
    s.Status = "not-materialized";
    s.Effective.Certainty = "unknown";
  } else {
    const agentmodel::Fields& m = *s.Materialized;
    // The order decides: a file that holds the desired fields is in sync even when the record is
    // older. With desired B and recorded A, a file holding B is in-sync, one holding A is pending
    // because it still has what was recorded, and one holding C is drift.
    s.Status = agentmodel::SameFields(m, s.Desired)    ? "in-sync"
               : agentmodel::SameFields(m, s.Recorded) ? "pending"
                                                       : "drift";
    s.Effective.Value = agentmodel::String(m);
    bool has_model = !agentmodel::Canonical(m).Model.empty();
    s.Effective.Certainty = has_model ? "derived" : "unknown";
    // A plugin-delivered agent runs from the plugin cache, so this file does not show what is in
    // use, and the certainty set just before is overridden.
    if (s.PluginDelivered()) {
      s.Effective.Certainty = "unknown";
    } else if (const auto* cap = agentmodel::RuntimeCapability(runtime);
               has_model && cap && cap->Status == "supported-with-limitations") {
      s.Effective.Certainty = "unknown";
      s.Effective.Reason = cap->Limitation;
    }
  }
  return s;
}

// Looks at the model the file holds now, not the desired one. The auth mode, which may mean
// reading auth.json, is looked up only after the model is known to require an API key. An empty
// string means there is nothing to warn about.
std::string Service::CodexLoginWarning(const AgentStatus& s) const {
  const runtimeinfo::Descriptor* row = runtimeinfo::Find(s.Runtime);
  if (row == nullptr || !row->login_gated_agent_models || !s.Materialized) return "";
  std::string model = agentmodel::Canonical(*s.Materialized).Model;
  if (!agentmodel::CodexModelRequiresAPIKey(model)) return "";
  std::string mode =
      CodexAuthMode ? CodexAuthMode() : agentmodel::CodexAuthMode(agentmodel::CodexHome());
  std::string reason = agentmodel::CodexModelUnusableReason(model, mode);
  if (reason.empty()) return "";
  std::string inherit = "zv agents model inherit " + s.Agent + " --runtime codex";
  if (s.InstallScope == "project") inherit += " --scope project";
  return fmt::format(
      "codex agent {} ({}): {}; run `{}` to let Codex choose its default model, or set a model "
      "this login accepts with `zv agents model set {} --runtime codex --model <model>`",
      s.Agent, s.Path, reason, inherit, s.Agent);
}

// The listing is built in a local and moved at the end, so a failure leaves out empty.
Error Service::List(const std::vector<std::string>& runtimes_in, Listing* out) const {
  *out = {};
  std::vector<std::string> runtimes =
      runtimes_in.empty() ? agentmodel::OverrideRuntimes() : runtimes_in;
  // All runtimes are checked before any config or state is read, so one bad name refuses the whole
  // request.
  for (const auto& r : runtimes)
    if (Error e = ValidateRuntime(r)) return e;
  auto layers = configprefs::ResolveAgentModelLayers(Home, ProjectDir);
  if (!layers.ok()) return layers.error();
  Listing l;
  l.Warnings = layers->Warnings;
  // The empty string stands for the global scope. With a project directory, two runtimes give four
  // loads: global, then project, for each.
  std::vector<std::string> scopes = {""};
  if (!ProjectDir.empty()) scopes.push_back(ProjectDir);
  agentmodelstate::Store st = OpenStore();
  for (const auto& runtime : runtimes) {
    const agentmodel::Policy& user = PolicyOf(layers->User, runtime);
    const agentmodel::Policy& project = PolicyOf(layers->Project, runtime);
    for (const auto& scope : scopes) {
      auto loaded = st.Load(runtime, scope);
      if (!loaded.ok()) return loaded.error();
      if (!loaded->warning.empty()) l.Warnings.push_back(loaded->warning);
      for (const auto& rec : loaded->state.Sorted()) {
        // A global record gets a null project policy, so a project override does not affect the
        // status of a globally installed file.
        AgentStatus s = StatusFor(runtime, rec, scope, user, scope.empty() ? nullptr : &project);
        if (std::string w = CodexLoginWarning(s); !w.empty()) l.Warnings.push_back(std::move(w));
        l.Agents.push_back(std::move(s));
      }
    }
  }
  // The sort must be stable: an agent installed in both scopes has two statuses with equal keys,
  // which keep their load order, global before project.
  std::stable_sort(l.Agents.begin(), l.Agents.end(),
                   [](const AgentStatus& a, const AgentStatus& b) {
                     return a.Runtime != b.Runtime ? a.Runtime < b.Runtime : a.Agent < b.Agent;
                   });
  *out = std::move(l);
  return {};
}

// The name is normalised but not validated, so a malformed one ends as not installed;
// ComputeAgentKey is the path that refuses it.
Error Service::Get(const std::string& runtime, const std::string& agent, Listing* out) const {
  Listing all;
  Error e = List({runtime}, &all);
  *out = {};
  out->Warnings = all.Warnings;
  if (e) return e;
  const std::string key = agentmodel::AgentKey(agent);
  for (auto& s : all.Agents)
    if (s.Agent == key) out->Agents.push_back(std::move(s));
  if (out->Agents.empty())
    return Errorf("{}: no installed {} agent named {}; `zv agents model list --runtime {}` shows "
                  "the installed ones",
                  ErrAgentNotInstalled(), runtime, strutil::Quote(agent), runtime);
  return {};
}

// Works out the login warnings again from the statuses, because List mixes its own copies with
// config and store warnings in one vector.
Error Service::CodexLoginWarnings(std::vector<std::string>* out) const {
  out->clear();
  std::vector<std::string> gated;
  for (const runtimeinfo::Descriptor& row : runtimeinfo::Table())
    if (row.login_gated_agent_models) gated.emplace_back(row.id);
  // An empty list would ask List for every runtime.
  if (gated.empty()) return {};
  Listing l;
  if (Error e = List(gated, &l)) return e;
  for (const auto& s : l.Agents)
    if (std::string w = CodexLoginWarning(s); !w.empty()) out->push_back(std::move(w));
  return {};
}

// The key is written before it is validated, so use it only when no error is returned.
Error Service::ComputeAgentKey(const std::string& agent, std::string* key) const {
  *key = agentmodel::AgentKey(agent);
  if (Error e = agentmodel::ValidateAgentSlug(*key))
    return Errorf("{}: agent {}: {}", ErrInvalidRequest(), strutil::Quote(agent), e);
  return {};
}

// Unlike in Get, finding no status is not an error: Agents is then empty and the caller decides.
Error Service::AgentStatuses(const std::string& runtime, const std::string& key,
                             Listing* out) const {
  Listing all;
  *out = {};
  if (Error e = List({runtime}, &all)) return e;
  out->Warnings = std::move(all.Warnings);
  for (auto& s : all.Agents)
    if (s.Agent == key) out->Agents.push_back(std::move(s));
  return {};
}

std::string PluginReactivationWarning(const std::vector<AgentStatus>& statuses) {
  std::vector<std::string> paths;
  for (const auto& s : statuses)
    if (s.PluginDelivered()) paths.push_back(s.Path);
  if (paths.empty()) return "";
  return fmt::format(
      "Claude Code loads plugin agents from its plugin cache, so {} takes effect after `zv kit "
      "refresh` re-activates the plugin",
      strutil::Join(paths, ", "));
}

}  // namespace zv::agentmodelsvc
