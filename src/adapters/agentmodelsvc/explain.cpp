// Explain: for every installed file of one agent, the config layers that
// could supply its model, the value each holds, which one won, and notes on
// the file's situation in plain words. It only reads.
#include <fmt/format.h>

#include "adapters/agentmodel/models.h"
#include "adapters/agentmodelsvc/service.h"
#include "base/strutil/strutil.h"
#include "install/agentmodel/vocabulary.h"

namespace zv::agentmodelsvc {
namespace {

// Both miss cases return the one static empty Policy, so callers get a reference without a null
// check. A hit points into `layer`, which must therefore outlive the result; Explain holds the
// resolved layers in a local for its whole loop.
const agentmodel::Policy& PolicyOf(const std::optional<configprefs::AgentPolicies>& layer,
                                   const std::string& runtime) {
  static const agentmodel::Policy kEmpty;
  if (!layer) return kEmpty;
  auto it = layer->find(runtime);
  return it == layer->end() ? kEmpty : it->second;
}

// A name without an entry still gives a row, with Set false and an empty Value, so the reader sees
// which key could supply the model.
ExplainLayer OverrideRow(const char* layer, const std::string& key,
                         const std::map<std::string, configprefs::AgentOverride>& table,
                         const std::string& name) {
  ExplainLayer row{layer, key, {}, false, false};
  if (auto it = table.find(name); it != table.end()) {
    // Set reports that an entry exists, not that both fields are filled: an entry holding only a
    // model still counts as set.
    row.Value = {it->second.Model, it->second.ReasoningEffort};
    row.Set = true;
  }
  return row;
}

// A tier supplies a model alone, so the reasoning effort of this row stays empty even when Set is
// true.
ExplainLayer TierRow(const char* layer, const std::string& runtime, const std::string& tier,
                     const agentmodel::Policy& p) {
  // A kit default that is no tier name has no config key to show; the row keeps its place with an
  // empty key, which ToJSON leaves out.
  if (!agentmodel::IsTier(tier)) return ExplainLayer{layer, "", {}, false, false};
  ExplainLayer row{layer, fmt::format("agent_models.{}.{}", runtime, tier), {}, false, false};
  if (auto it = p.Tiers.find(tier); it != p.Tiers.end()) {
    row.Value.Model = it->second;
    row.Set = true;
  }
  return row;
}

// Rows run agent, tier, role, default, with project before user in each pair. A project install
// without a role gets five rows and one with a role seven; a global install gets three or four,
// because its project rows are dropped.
std::vector<ExplainLayer> Layers(const AgentStatus& s, const agentmodel::Policy& user,
                                 const agentmodel::Policy* project) {
  static const agentmodel::Policy kEmpty;
  const agentmodel::Policy& proj = project ? *project : kEmpty;
  const std::string agent_key = fmt::format("agent_models.{}.agents.{}", s.Runtime, s.Agent);
  // Tier keys are looked up in lower case without outer blanks, so a kit default of " Fast " is
  // tried as "fast".
  const std::string tier = strutil::ToLower(strutil::TrimSpace(s.KitDefault));
  const bool global = s.InstallScope == "global";
  std::vector<ExplainLayer> rows;
  if (!global) rows.push_back(OverrideRow("project-agent", agent_key, proj.Agents, s.Agent));
  rows.push_back(OverrideRow("user-agent", agent_key, user.Agents, s.Agent));
  if (!global) rows.push_back(TierRow("project-tier", s.Runtime, tier, proj));
  rows.push_back(TierRow("user-tier", s.Runtime, tier, user));
  const std::string& role = s.DesiredSource.Role;
  if (!role.empty()) {
    const std::string role_key = fmt::format("agent_models.{}.roles.{}", s.Runtime, role);
    if (!global) rows.push_back(OverrideRow("project-role", role_key, proj.Roles, role));
    rows.push_back(OverrideRow("user-role", role_key, user.Roles, role));
  }
  // The adapter default needs no config, so it counts as set in each listing and has no key.
  rows.push_back(ExplainLayer{"default", "", s.AdapterDefault, true, false});
  // Model and effort may come from different layers, so two rows can be marked used: with Model
  // "user-agent" and ReasoningEffort "default", both of those are. The match is by name, so the
  // row names above must stay equal to the names DesiredSource uses.
  for (auto& r : rows)
    r.Used = r.Layer == s.DesiredSource.Model || r.Layer == s.DesiredSource.ReasoningEffort;
  return rows;
}

std::vector<std::string> Notes(const AgentStatus& s) {
  std::vector<std::string> out;
  if (s.InstallScope == "global") out.push_back("global install: project config does not apply to it");
  if (s.Status == "drift")
    out.push_back(
        "the runtime file was changed since Zolvane wrote it and refreshes keep that change; `zv "
        "agents model adopt` records it in config, `zv agents model apply --yes` replaces it");
  else if (s.Status == "pending")
    out.push_back(
        "config changed since Zolvane wrote the file; `zv agents model apply` or a kit refresh "
        "updates it");
  else if (s.Status == "not-materialized")
    out.push_back(
        "the agent file is missing or has no model Zolvane can read; a kit refresh recreates it");
  // RoleResolved() has to imply a present Materialized, since this branch dereferences it
  // directly.
  if (s.RoleResolved()) {
    const std::string file_role = agentmodel::RoleOf(s.Materialized->Model).Name;
    const bool same = file_role == s.DesiredSource.Role;
    const bool bound = s.DesiredSource.Model == "project-role" || s.DesiredSource.Model == "user-role";
    // A role bound in config will be replaced by its model on the next write, an unbound one gets
    // the key that would bind it, and a file role other than the resolved one gets only the plain
    // statement.
    if (same && bound)
      out.push_back(
          "the file names an OMP role, which OMP resolves through its own modelRoles setting "
          "until Zolvane writes the bound model");
    else if (same)
      out.push_back(fmt::format(
          "the file names an OMP role, which OMP resolves through its own modelRoles setting; "
          "bind it with agent_models.{}.roles.{}.model to pin it",
          s.Runtime, file_role));
    else
      out.push_back("the file names an OMP role, which OMP resolves through its own modelRoles "
                    "setting");
  } else if (s.Effective.Certainty == "unknown" && s.Materialized &&
             agentmodel::Canonical(*s.Materialized).Model.empty()) {
    out.push_back("the file sets no model, so the runtime chooses (usually the parent session's "
                  "model)");
  }
  if (const auto* cap = agentmodel::RuntimeCapability(s.Runtime);
      cap && cap->Status == "supported-with-limitations")
    out.push_back(cap->Status + ": " + cap->Limitation);
  return out;
}

}  // namespace

Error Service::Explain(const std::string& runtime, const std::string& agent,
                       std::vector<Explanation>* out, std::vector<std::string>* warnings) const {
  out->clear();
  Listing l;
  Error e = Get(runtime, agent, &l);
  *warnings = l.Warnings;
  // The warnings were copied out before this check, so the caller receives them even when the
  // listing failed.
  if (e) return e;
  auto layers = configprefs::ResolveAgentModelLayers(Home, ProjectDir);
  if (!layers.ok()) return layers.error();
  const agentmodel::Policy& user = PolicyOf(layers->User, runtime);
  const agentmodel::Policy& project = PolicyOf(layers->Project, runtime);
  for (auto& s : l.Agents) {
    Explanation x;
    // Only an install of scope "project" sees the project policy; for others the null pointer
    // makes Layers fall back to an empty one.
    x.Layers = Layers(s, user, s.InstallScope == "project" ? &project : nullptr);
    x.Notes = Notes(s);
    // The status is moved out of the listing, so this must stay after Layers and Notes, which
    // still read it.
    x.Status = std::move(s);
    out->push_back(std::move(x));
  }
  return {};
}

json::Value ToJSON(const Explanation& e) {
  json::Value v = ToJSON(e.Status);
  json::Object& o = v.as_object();
  json::Array layers;
  for (const auto& r : e.Layers) {
    json::Object row;
    row.Append("layer", r.Layer);
    if (!r.Key.empty()) row.Append("key", r.Key);
    row.Append("value", ToJSON(r.Value));
    row.Append("set", r.Set);
    row.Append("used", r.Used);
    layers.push_back(json::Value(std::move(row)));
  }
  o.Append("layers", json::Value(std::move(layers)));
  // Notes are left out when there are none, while "layers" is written each time.
  if (!e.Notes.empty()) {
    json::Array notes;
    for (const auto& n : e.Notes) notes.push_back(json::Value(n));
    o.Append("notes", json::Value(std::move(notes)));
  }
  return v;
}

}  // namespace zv::agentmodelsvc
