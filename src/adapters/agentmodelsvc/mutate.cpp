// Set, inherit and reset: they write per-agent leaves of agent_models in
// the user or project config.yaml, then bring the agent's installed files
// up to date where zv can prove it owns them; files holding an edit made in
// the runtime keep it and are reported.
#include <fmt/format.h>

#include <filesystem>

#include "adapters/agentmodel/models.h"
#include "adapters/agentmodelsvc/service.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/agentmodel/vocabulary.h"
#include "state/config/config.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/yamlx/yamlx.h"

namespace zv::agentmodelsvc {
namespace {

// A runtime with a single managed field has no effort of its own; Set refuses an effort for it,
// and Inherit and Reset skip that leaf.
bool HasEffortField(const std::string& runtime) {
  return agentmodel::AgentFields(runtime).size() > 1;
}

// Drift is an edit made in the runtime, so only that case asks for `--yes`; for others the hint
// says a plain apply or the next refresh replaces the model. A file without a readable model is
// printed with empty fields.
std::string KeptWarning(const AgentStatus& s) {
  std::string hint =
      s.Status == "drift"
          ? fmt::format("refreshes keep it; `zv agents model apply --runtime {} --yes` replaces it",
                        s.Runtime)
          : fmt::format("`zv agents model apply --runtime {}` or the next `zv kit refresh` "
                        "replaces it",
                        s.Runtime);
  return fmt::format("{} keeps model {} while config resolves to {} (from {}); {}", s.Path,
                     agentmodel::String(s.Materialized.value_or(agentmodel::Fields{})),
                     agentmodel::String(s.Desired), s.DesiredSource.Model, hint);
}

}  // namespace

// A refusal for ownership is passed on with its own message and no retry hint. Other failures,
// such as a failed file write, get the apply command that tries again.
std::string NotUpdatedWarning(const std::string& path, const Error& e, const std::string& runtime) {
  if (errors::Is(e, ErrAgentFileNotOwned()))
    return fmt::format("config changed, but {} was not updated: {}", path, e.Message());
  return fmt::format(
      "config changed, but {} was not updated ({}); `zv agents model apply --runtime {}` retries "
      "it",
      path, e.Message(), runtime);
}

// A scope names the file it writes; an unknown one is refused before the
// call reads anything.
Error CheckScope(const std::string& scope, const std::string& project_dir) {
  if (scope == "user") return {};
  if (scope == "project") {
    if (project_dir.empty())
      return Errorf("{}: project scope needs a project directory (run inside the project or pass "
                    "--project)",
                    ErrInvalidRequest());
    return {};
  }
  return Errorf("{}: unknown scope {}; expected {} or {}", ErrInvalidRequest(),
                strutil::Quote(scope), "user", "project");
}

// Both values are validated before Mutate runs, so a bad effort cannot leave a new model behind in
// the config. Either may be absent, but not both; an absent one adds no edit and its leaf stays as
// it is.
Error Service::Set(const std::string& runtime, const std::string& agent, const std::string& scope,
                   const std::optional<std::string>& model,
                   const std::optional<std::string>& effort, MutationResult* out) const {
  *out = {};
  if (!model && !effort)
    return Errorf("{}: nothing to set; pass a model, a reasoning effort, or both",
                  ErrInvalidRequest());
  if (Error e = ValidateRuntime(runtime)) return e;
  std::vector<LeafEdit> edits;
  if (model) {
    if (Error e = configwriter::ValidateAgentModelID(runtime, *model))
      return Errorf("{}: {}", ErrInvalidRequest(), e);
    edits.push_back({"model", *model});
  }
  if (effort) {
    if (!HasEffortField(runtime))
      return Errorf("{}: {} has no separate reasoning effort (it is part of the model ID)",
                    ErrFieldNotManaged(), runtime);
    if (Error e = configwriter::ValidateAgentReasoningEffort(*effort))
      return Errorf("{}: {}", ErrInvalidRequest(), e);
    edits.push_back({"reasoning_effort", *effort});
  }
  return Mutate("set", runtime, agent, scope, edits, out);
}

// The model leaf gets the literal "inherit", and the effort leaf is removed so that an earlier
// effort does not stay beside the inherited model. An edit without a value means removal.
Error Service::Inherit(const std::string& runtime, const std::string& agent,
                       const std::string& scope, MutationResult* out) const {
  *out = {};
  if (Error e = ValidateRuntime(runtime)) return e;
  std::vector<LeafEdit> edits = {{"model", std::string("inherit")}};
  if (HasEffortField(runtime)) edits.push_back({"reasoning_effort", std::nullopt});
  return Mutate("inherit", runtime, agent, scope, edits, out);
}

// Unlike Inherit, this removes the model leaf too, so the scope stops deciding and the remaining
// layers apply.
Error Service::Reset(const std::string& runtime, const std::string& agent,
                     const std::string& scope, MutationResult* out) const {
  *out = {};
  if (Error e = ValidateRuntime(runtime)) return e;
  std::vector<LeafEdit> edits = {{"model", std::nullopt}};
  if (HasEffortField(runtime)) edits.push_back({"reasoning_effort", std::nullopt});
  return Mutate("reset", runtime, agent, scope, edits, out);
}

// The order matters: statuses and ownership proofs are taken against the old config, then the
// config is written, then Finish updates the files. A failure before WriteConfig leaves config and
// files untouched, and `out` is filled only on full success.
Error Service::Mutate(const std::string& action, const std::string& runtime,
                      const std::string& agent, const std::string& scope,
                      const std::vector<LeafEdit>& edits, MutationResult* out) const {
  std::string key;
  if (Error e = ComputeAgentKey(agent, &key)) return e;
  if (Error e = CheckScope(scope, ProjectDir)) return e;
  MutationResult r;
  r.Action = action;
  r.Runtime = runtime;
  r.Agent = key;
  r.Scope = scope;
  Listing l;
  if (Error e = AgentStatuses(runtime, key, &l)) return e;
  r.Warnings = l.Warnings;
  std::map<std::string, Error> failures;
  std::set<std::string> eligible;
  for (const auto& s : l.Agents) {
    // Eligibility rests on the status before the change. A file that was in sync turns pending
    // once the config is written, and Finish may rewrite it because its path is in `eligible`. A
    // file that had already drifted is in neither collection, so Finish keeps it and adds
    // KeptWarning.
    if (s.Status != "in-sync" && s.Status != "pending") continue;
    auto p = ProveOwnership(s);
    if (p.ok())
      eligible.insert(s.Path);
    else
      failures[s.Path] = p.error();
  }
  if (Error e = WriteConfig(&r, scope, edits)) return e;
  auto ok = [&](const AgentStatus& s) { return eligible.count(s.Path) > 0; };
  if (Error e = Finish(failures, ok, {}, &r)) return e;
  *out = std::move(r);
  return {};
}

// The edits act as one unit: if a later leaf is refused after an earlier one was written, the file
// is put back as it was before the loop.
Error Service::WriteConfig(MutationResult* out, const std::string& scope,
                           const std::vector<LeafEdit>& edits) const {
  // The else branch below takes whatever is not "user" as project, so the scope must be known to
  // be valid here.
  if (Error e = CheckScope(scope, ProjectDir)) return e;
  std::string path, label;
  if (scope == "user") {
    path = pathx::Join({Home, "config.yaml"});
    label = "config";
  } else {
    // Only an edit that sets a value scaffolds the project config; a call that merely removes
    // leaves does not create one for that.
    bool has_set = false;
    for (const auto& e : edits) has_set = has_set || e.Value.has_value();
    if (has_set) {
      auto sc = config::ScaffoldProjectConfig(ProjectDir);
      if (!sc.ok()) return sc.error();
    }
    path = pathx::Join({ProjectDir, ".zolvane", "config.yaml"});
    label = "project-config";
  }
  configwriter::Validation validate;
  if (SchemaGate) validate = SchemaGate(path);
  out->ConfigPath = path;
  // The file as it was, so that a refused later leaf can put it back.
  std::optional<std::string> before;
  uint32_t mode = 0600;
  // The snapshot is taken after the scaffold, so a rollback returns to what the scaffold left and
  // does not undo it. A missing file is fine and leaves `before` empty; other look-up errors stop
  // the call before anything is edited.
  if (auto st = fsutil::Stat(path); st.ok()) {
    mode = st->mode & 0777;
    auto data = fsutil::ReadFile(path);
    if (!data.ok()) return Errorf("read config {}: {}", path, data.error());
    before = std::move(data).value();
  } else if (!fsutil::IsNotExist(st.error())) {
    return Errorf("read config {}: {}", path, st.error());
  }
  // Tells a refusal that touched nothing, which is returned as is, from one that needs the
  // rollback below.
  bool wrote = false;
  for (const auto& e : edits) {
    auto leaf = configwriter::AgentModelAgentLeafPath(out->Runtime, out->Agent, e.Field);
    Error failed;
    if (!leaf.ok()) {
      failed = leaf.error();
    } else {
      std::optional<yamlx::Node> node;
      if (e.Value) node = yamlx::Node::String(*e.Value);
      // A null node together with the removal flag deletes the leaf; otherwise the node carries
      // the new string. Both are derived from e.Value, so they cannot contradict each other.
      auto res = configwriter::SetLeaf(Home, path, label, *leaf, node ? &*node : nullptr,
                                       !e.Value.has_value(), validate);
      if (res.ok()) {
        if (res->written) {
          out->ConfigChanged = true;
          wrote = true;
        }
        if (!res->backup_path.empty()) out->BackupPaths.push_back(res->backup_path);
        continue;
      }
      failed = res.error();
    }
    // Example: Set passes model and effort, the model is written, then the effort is refused.
    // `wrote` is true, so the saved bytes go back. Had the model been refused first, the error
    // would return here at once.
    if (!wrote) return failed;
    Error restore;
    if (before) {
      restore = fsutil::WriteFileAtomic(path, *before, mode);
    } else {
      // The file did not exist before this call: it goes again.
      std::error_code ec;
      std::filesystem::remove(path, ec);
      if (ec) restore = Error::New(ec.message());
    }
    if (restore) return Errorf("{}; restoring {} to its previous content also failed: {}", failed,
                               path, restore);
    return failed;
  }
  return {};
}

// Works from fresh statuses, since the config may have changed after the caller proved ownership.
// Problems with a single file become warnings and the loop goes on; only a failed status read is
// returned as an error.
Error Service::Finish(const std::map<std::string, Error>& proof_failures,
                      const std::function<bool(const AgentStatus&)>& eligible,
                      const std::set<std::string>& skipped, MutationResult* out) const {
  Listing l;
  if (Error e = AgentStatuses(out->Runtime, out->Agent, &l)) return e;
  std::vector<AgentStatus> written;
  for (const auto& s : l.Agents) {
    if (s.Status == "in-sync" && !agentmodel::SameFields(s.Recorded, s.Desired)) {
      // The file already holds the new value: only the record follows.
      auto c = Claim(s, s.Desired);
      Error err;
      if (c.ok()) {
        if (!c->empty()) out->Warnings.push_back(*c);
      } else if (errors::Is(c.error(), ErrAgentFileNotOwned())) {
        err = RecordChoice(s, s.Desired, false);
      } else {
        err = c.error();
      }
      if (err) out->Warnings.push_back(NotUpdatedWarning(s.Path, err, s.Runtime));
      continue;
    }
    // Only pending and drifted files can need a rewrite; paths in `skipped` are passed over
    // without a warning.
    if ((s.Status != "pending" && s.Status != "drift") || skipped.count(s.Path)) continue;
    // An earlier proof failure is looked at before `eligible`, so the warning gives its cause and
    // not the general one from KeptWarning.
    if (auto f = proof_failures.find(s.Path); f != proof_failures.end()) {
      out->Warnings.push_back(NotUpdatedWarning(s.Path, f->second, s.Runtime));
    } else if (eligible(s)) {
      auto c = Claim(s, s.Desired);
      if (!c.ok()) {
        out->Warnings.push_back(NotUpdatedWarning(s.Path, c.error(), s.Runtime));
        continue;
      }
      // A Claim that succeeds may still carry a warning, for instance about OMP's derived hash
      // index; the file counts as applied all the same.
      if (!c->empty()) out->Warnings.push_back(*c);
      out->Applied.push_back(s.Path);
      written.push_back(s);
    } else {
      out->Warnings.push_back(KeptWarning(s));
    }
  }
  if (std::string w = PluginReactivationWarning(written); !w.empty())
    out->Warnings.push_back(std::move(w));
  // Statuses are read once more so that the result shows the files after the writes above.
  Listing after;
  if (Error e = AgentStatuses(out->Runtime, out->Agent, &after)) return e;
  out->Agents = std::move(after.Agents);
  // No matching agent is not an error: the config value stays written and the warning says when it
  // takes effect.
  if (out->Agents.empty())
    out->Warnings.push_back(fmt::format(
        "no installed {} agent named {} is recorded yet; the value applies when a kit installs it "
        "(`zv kit refresh` records agents installed by an earlier Zolvane)",
        out->Runtime, strutil::Quote(out->Agent)));
  return {};
}

// Empty lists and strings are omitted, but "config_changed" and "agents" are present in each
// result, the latter as an empty array if need be.
json::Value ToJSON(const MutationResult& r) {
  json::Object o;
  o.Append("action", r.Action);
  o.Append("runtime", r.Runtime);
  o.Append("agent", r.Agent);
  if (!r.Scope.empty()) o.Append("scope", r.Scope);
  if (!r.ConfigPath.empty()) o.Append("config_path", r.ConfigPath);
  o.Append("config_changed", r.ConfigChanged);
  auto strings = [](const std::vector<std::string>& v) {
    json::Array a;
    for (const auto& s : v) a.push_back(json::Value(s));
    return json::Value(std::move(a));
  };
  if (!r.BackupPaths.empty()) o.Append("backup_paths", strings(r.BackupPaths));
  if (!r.Applied.empty()) o.Append("applied", strings(r.Applied));
  json::Array agents;
  for (const auto& s : r.Agents) agents.push_back(ToJSON(s));
  o.Append("agents", json::Value(std::move(agents)));
  if (!r.Warnings.empty()) o.Append("warnings", strings(r.Warnings));
  return o;
}

}  // namespace zv::agentmodelsvc
