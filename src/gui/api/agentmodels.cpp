/*
 * Turns page requests into calls on the agent model service and its records into JSON. Each public
 * method first gets a service from ServiceFor, which fixes the home, the schema gate and perhaps a
 * project folder. Reads then call the service directly, while set, inherit, reset, adopt and apply
 * go through UnderAgentModelLock, whose notices are put ahead of the service's warnings. Request
 * checks come before the lock is taken, so a request they refuse never waits for it. The binder at
 * the end maps positional JSON arguments onto these methods.
 */
#include "gui/api/agentmodels.h"

#include <algorithm>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/projects/ownership.h"
#include "gui/api/agentmodellock.h"
#include "install/agentmodel/vocabulary.h"
#include "platform/fsutil/file.h"
#include "platform/projectregistry/projectregistry.h"

namespace zv::api {
namespace {

json::Value Strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const std::string& s : v) a.emplace_back(s);
  return json::Value(std::move(a));
}

// Absent keys mean an empty field, but "display" is set in every case, so the page has text to
// show even when neither value is given.
json::Value FieldsJSON(const agentmodel::Fields& f) {
  json::Object o;
  if (!f.Model.empty()) o.Set("model", f.Model);
  if (!f.ReasoningEffort.empty()) o.Set("reasoningEffort", f.ReasoningEffort);
  o.Set("display", ModelDisplay(f.Model, f.ReasoningEffort));
  return json::Value(std::move(o));
}

json::Value StatusJSON(const agentmodelsvc::AgentStatus& s) {
  json::Object o{{"runtime", s.Runtime},
                 {"agent", s.Agent},
                 {"kit", s.Kit},
                 {"installScope", s.InstallScope},
                 {"path", s.Path}};
  if (!s.KitDefault.empty()) o.Set("kitDefault", s.KitDefault);
  o.Set("adapterDefault", FieldsJSON(s.AdapterDefault));
  // An override is left out when the service reports none, which differs from one that is present
  // with empty fields: that one still appears, with "display" reading "inherit".
  if (s.UserOverride) o.Set("userOverride", FieldsJSON(*s.UserOverride));
  if (s.ProjectOverride) o.Set("projectOverride", FieldsJSON(*s.ProjectOverride));
  o.Set("desired", FieldsJSON(s.Desired));
  // The source is kept per field, because the model and the reasoning effort can come from
  // different layers. The model's source is written even when empty, the other two only when they
  // say something.
  json::Object src{{"model", s.DesiredSource.Model}};
  if (!s.DesiredSource.ReasoningEffort.empty()) {
    src.Set("reasoningEffort", s.DesiredSource.ReasoningEffort);
  }
  if (!s.DesiredSource.Role.empty()) src.Set("role", s.DesiredSource.Role);
  o.Set("desiredSource", json::Value(std::move(src)));
  o.Set("recorded", FieldsJSON(s.Recorded));
  if (s.Materialized) o.Set("materialized", FieldsJSON(*s.Materialized));
  json::Object eff{{"value", s.Effective.Value}, {"certainty", s.Effective.Certainty}};
  if (!s.Effective.Reason.empty()) eff.Set("reason", s.Effective.Reason);
  o.Set("effective", json::Value(std::move(eff)));
  o.Set("status", s.Status);
  return json::Value(std::move(o));
}

json::Value Statuses(const std::vector<agentmodelsvc::AgentStatus>& v) {
  json::Array a;
  for (const agentmodelsvc::AgentStatus& s : v) a.push_back(StatusJSON(s));
  return json::Value(std::move(a));
}

// The first list is taken by value so it can be extended in place and returned. The order of both
// lists is kept and duplicates stay.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Asks the runtime's own field list, so a runtime gains or loses the effort setting there and not
// through a test on its id here.
bool TakesEffort(const std::string& runtime) {
  std::vector<std::string> fields = agentmodel::AgentFields(runtime);
  return std::find(fields.begin(), fields.end(), "reasoning_effort") != fields.end();
}

// Trimming serves only the emptiness test: "  " is refused like "", but a value that passes is
// left untouched for the caller to hand on.
Error RequireRuntimeAndAgent(const std::string& runtime, const std::string& agent) {
  if (strutil::TrimSpace(runtime).empty()) {
    return Errorf("{}: runtime is required", agentmodelsvc::ErrInvalidRequest());
  }
  if (strutil::TrimSpace(agent).empty()) {
    return Errorf("{}: agent is required", agentmodelsvc::ErrInvalidRequest());
  }
  return {};
}

// The capability row is looked at first so that a gated runtime answers with its own limitation
// text. A runtime without a row, or with any other status, is left to ValidateRuntime.
Error RequireEditableRuntime(const agentmodelsvc::Service& svc, const std::string& runtime) {
  if (const agentmodel::Capability* cap = agentmodel::RuntimeCapability(runtime);
      cap != nullptr && cap->Status == "capability-gated") {
    return Errorf("agent models: {} for {}: {}", agentmodel::ErrCapabilityGated(), runtime,
                  cap->Limitation);
  }
  return svc.ValidateRuntime(runtime);
}

// The registry entry of an exactly named project, with the project
// commands' wording for the page.
Result<projectregistry::Entry> LookupProjectByName(const std::string& home,
                                                   const std::string& name) {
  // The name is checked before the registry is read, so a malformed name gives the validator's
  // error and not "not found".
  if (Error err = projects::ValidateProjectName(name); !err.ok()) return err;
  Result<projectregistry::Entry> e =
      projectregistry::GetByNameFrom(ctx::Context::Background(), home, name);
  if (e.ok()) return e;
  if (Is(e.error(), projectregistry::ErrProjectNotFound())) {
    // Keeps the registry's error inside so callers can still tell it apart.
    return Error::Wrapping("projects: project not found", {e.error()});
  }
  // Ambiguity is passed on unchanged, and callers can still match it with Is. Other failures below
  // are reported as the registry being unavailable.
  if (Is(e.error(), projectregistry::ErrAmbiguousProjectName())) return e.error();
  return Errorf("projects: project registry unavailable: {}", e.error());
}

// "%w (already updated ...; backups taken: ...)" for an apply that failed
// after some work.
Error WithPartialWork(const Error& err, const agentmodelsvc::ApplyResult& r) {
  // Example: Applied {a, b} and one backup x turn the error E into "E (already updated a, b;
  // backups taken: x)". With both lists empty the error is returned as it came.
  std::vector<std::string> parts;
  if (!r.Applied.empty()) parts.push_back("already updated " + strutil::Join(r.Applied, ", "));
  if (!r.BackupPaths.empty()) {
    parts.push_back("backups taken: " + strutil::Join(r.BackupPaths, ", "));
  }
  if (parts.empty()) return err;
  return Errorf("{} ({})", err, strutil::Join(parts, "; "));
}

}  // namespace

// Both inputs are trimmed first. " m1 " with "high" gives "m1 (high)" and "m1" with a blank effort
// gives "m1". "Inherit" with "high" gives just "inherit", since an effort is not shown without a
// model.
std::string ModelDisplay(const std::string& model, const std::string& effort) {
  std::string m(strutil::TrimSpace(model));
  std::string e(strutil::TrimSpace(effort));
  if (strutil::ToLower(m) == "inherit") m.clear();
  if (m.empty()) return "inherit";
  return e.empty() ? m : m + " (" + e + ")";
}

AgentModelsAPI::AgentModelsAPI(std::string home) : home_(std::move(home)) {}

// Builds the service for one request. A blank project means the user scope. A named one must be in
// the registry and its folder must exist, otherwise the call fails rather than falling back to the
// user's settings.
Result<AgentModelsAPI::Scope> AgentModelsAPI::ServiceFor(const std::string& project) const {
  if (strutil::TrimSpace(home_).empty()) {
    return Error::New("agent models: Zolvane home is not configured");
  }
  Scope out;
  out.Svc.Home = home_;
  // Set before either return below, so a service for the user scope and one for a project carry
  // the same gate.
  out.Svc.SchemaGate = AgentModelsSchemaGate;
  std::string name(strutil::TrimSpace(project));
  if (name.empty()) return out;
  Result<projectregistry::Entry> entry = LookupProjectByName(home_, name);
  if (!entry.ok()) return entry.error();
  // A registry entry can outlive its folder, so the folder is tested here. A failed Stat and a
  // path that is no directory get the same answer.
  Result<fsutil::FileInfo> info = fsutil::Stat(entry->Dir);
  if (!info.ok() || !info->IsDir()) {
    return Errorf("{}: project {} directory is missing", agentmodelsvc::ErrInvalidRequest(),
                  strutil::Quote(name));
  }
  // The name is filled in before the home comparison. For a project that turns out to be the
  // user's own scope, a listing therefore shows "projectName" but no "projectDir".
  out.ProjectName = entry->Name;
  // A project whose .zolvane folder is the home itself is the user's own
  // scope: its "project" settings are the user's.
  if (!SameDirectory(pathx::Join({entry->Dir, ".zolvane"}), home_)) out.Svc.ProjectDir = entry->Dir;
  return out;
}

Result<json::Value> AgentModelsAPI::ListAgentModels(const std::string& project) const {
  Result<Scope> scope = ServiceFor(project);
  if (!scope.ok()) return scope.error();
  agentmodelsvc::Listing listing;
  if (Error err = scope->Svc.List({}, &listing); !err.ok()) {
    return Errorf("agent models: list: {}", err);
  }
  json::Object o;
  if (!scope->ProjectName.empty()) o.Set("projectName", scope->ProjectName);
  if (!scope->Svc.ProjectDir.empty()) o.Set("projectDir", scope->Svc.ProjectDir);
  // The page may offer the project scope only when ServiceFor left a project folder in the
  // service, so a project that shares the home lists "user" alone.
  std::vector<std::string> scopes = {"user"};
  if (!scope->Svc.ProjectDir.empty()) scopes.push_back("project");
  o.Set("scopes", Strings(scopes));
  json::Array runtimes;
  // Walks all capability rows, including those that cannot be edited, so the page can show such a
  // runtime with its limitation instead of hiding it.
  for (const agentmodel::Capability& cap : agentmodel::Capabilities()) {
    bool managed = agentmodel::IsRuntime(cap.Runtime);
    json::Object r{{"runtime", cap.Runtime}, {"status", cap.Status}};
    if (!cap.Limitation.empty()) r.Set("limitation", cap.Limitation);
    // Uses the same status test as RequireEditableRuntime, and the two must stay in step.
    // Otherwise the page would offer an edit that MutateAgentModel refuses.
    r.Set("editable", managed && cap.Status != "capability-gated");
    r.Set("reasoningEffort", managed && TakesEffort(cap.Runtime));
    runtimes.emplace_back(std::move(r));
  }
  o.Set("runtimes", json::Value(std::move(runtimes)));
  o.Set("agents", Statuses(listing.Agents));
  o.Set("warnings", Strings(listing.Warnings));
  return json::Value(std::move(o));
}

Result<json::Value> AgentModelsAPI::ExplainAgentModel(const std::string& project,
                                                      const std::string& runtime,
                                                      const std::string& agent) const {
  // Needs both names but does not ask for an editable runtime, since explaining writes nothing.
  // That is also why no lock is taken here.
  if (Error err = RequireRuntimeAndAgent(runtime, agent); !err.ok()) return err;
  Result<Scope> scope = ServiceFor(project);
  if (!scope.ok()) return scope.error();
  std::vector<agentmodelsvc::Explanation> explanations;
  std::vector<std::string> warnings;
  if (Error err = scope->Svc.Explain(runtime, agent, &explanations, &warnings); !err.ok()) {
    return err;
  }
  json::Array out;
  for (const agentmodelsvc::Explanation& e : explanations) {
    json::Array layers;
    // Layers keep the service's order. A layer can be set without being used, for instance when
    // another one wins, so the two flags are passed on separately.
    for (const agentmodelsvc::ExplainLayer& l : e.Layers) {
      json::Object lo{{"layer", l.Layer}};
      if (!l.Key.empty()) lo.Set("key", l.Key);
      lo.Set("value", FieldsJSON(l.Value));
      lo.Set("set", l.Set);
      lo.Set("used", l.Used);
      layers.emplace_back(std::move(lo));
    }
    out.emplace_back(json::Object{{"agent", StatusJSON(e.Status)},
                                  {"layers", json::Value(std::move(layers))},
                                  {"notes", Strings(e.Notes)}});
  }
  return json::Value(
      json::Object{{"explanations", json::Value(std::move(out))}, {"warnings", Strings(warnings)}});
}

// Checks run from cheap to costly: the request's own text, then the project lookup, then the lock
// and the write. A refusal in the earlier steps leaves the files as they were.
Result<json::Value> AgentModelsAPI::MutateAgentModel(const AgentModelMutationRequest& req) const {
  if (Error err = RequireRuntimeAndAgent(req.Runtime, req.Agent); !err.ok()) return err;
  // This service has no home or project and serves only to validate the runtime, so a bad runtime
  // is refused before the project is looked up.
  agentmodelsvc::Service probe;
  if (Error err = RequireEditableRuntime(probe, req.Runtime); !err.ok()) return err;
  if (req.Scope != "user" && req.Scope != "project") {
    return Errorf("{}: unknown scope {}; expected {} or {}", agentmodelsvc::ErrInvalidRequest(),
                  strutil::Quote(req.Scope), "user", "project");
  }
  static const std::vector<std::string> kActions = {"set", "inherit", "reset", "adopt"};
  if (std::find(kActions.begin(), kActions.end(), req.Action) == kActions.end()) {
    return Errorf("{}: unknown action {}; expected set, inherit, reset, or adopt",
                  agentmodelsvc::ErrInvalidRequest(), strutil::Quote(req.Action));
  }
  // These stay absent for inherit, reset and adopt, so a model sent along with those actions has
  // no effect.
  std::optional<std::string> model, effort;
  if (req.Action == "set") {
    // Tests presence and not content. A model given as "" passes and reaches Set as an empty
    // value, while leaving both out is an error.
    if (!req.Model && !req.ReasoningEffort) {
      return Errorf("{}: nothing to set; pass a model, a reasoning effort, or both",
                    agentmodelsvc::ErrInvalidRequest());
    }
    // Refused here with the reason, before the project lookup and the lock. Only an effort that
    // was sent matters, so setting just the model works for such runtimes.
    if (req.ReasoningEffort && !TakesEffort(req.Runtime)) {
      return Errorf("{}: {} has no separate reasoning effort (it is part of the model ID)",
                    agentmodelsvc::ErrFieldNotManaged(), req.Runtime);
    }
    if (req.Model) model = std::string(strutil::TrimSpace(*req.Model));
    if (req.ReasoningEffort) effort = std::string(strutil::TrimSpace(*req.ReasoningEffort));
  }
  Result<Scope> scope = ServiceFor(req.ProjectName);
  if (!scope.ok()) return scope.error();
  // A reference into scope, which the change below also captures by reference. Both hold because
  // the change runs before this method returns.
  const agentmodelsvc::Service& svc = scope->Svc;
  LockedOutcome<agentmodelsvc::MutationResult> done =
      UnderAgentModelLock<agentmodelsvc::MutationResult>(
          home_, [&](agentmodelsvc::MutationResult* out) -> Error {
            if (req.Action == "set") return svc.Set(req.Runtime, req.Agent, req.Scope, model, effort, out);
            if (req.Action == "inherit") return svc.Inherit(req.Runtime, req.Agent, req.Scope, out);
            if (req.Action == "reset") return svc.Reset(req.Runtime, req.Agent, req.Scope, out);
            // Only "adopt" can get here, since the action was checked against kActions. A new
            // action needs its own branch above as well as an entry in that list, or it would run
            // as an adopt.
            return svc.Adopt(req.Runtime, req.Agent, req.Scope, out);
          });
  if (!done.Err.ok()) return done.Err;
  // Read only after the error test, so the reply describes a finished change.
  const agentmodelsvc::MutationResult& r = done.Value;
  return json::Value(json::Object{{"action", r.Action},
                                  {"runtime", r.Runtime},
                                  {"agent", r.Agent},
                                  {"scope", r.Scope},
                                  {"configPath", r.ConfigPath},
                                  {"configChanged", r.ConfigChanged},
                                  {"backupPaths", Strings(r.BackupPaths)},
                                  {"applied", Strings(r.Applied)},
                                  {"agents", Statuses(r.Agents)},
                                  {"warnings", Strings(Concat(done.Notices, r.Warnings))}});
}

// Applies the desired settings in two rounds when needed. The first call may answer with
// confirmationRequired and the agents concerned. The page then calls again with Confirm set and
// the drifted files it showed to the user.
Result<json::Value> AgentModelsAPI::ApplyAgentModels(const AgentModelApplyRequest& req) const {
  // An empty runtime names none in particular, so there is nothing to check and the service
  // receives the empty string.
  if (!req.Runtime.empty()) {
    agentmodelsvc::Service probe;
    if (Error err = RequireEditableRuntime(probe, req.Runtime); !err.ok()) return err;
  }
  Result<Scope> scope = ServiceFor(req.ProjectName);
  if (!scope.ok()) return scope.error();
  const std::string agent(strutil::TrimSpace(req.Agent));
  // Absent when Confirm is false, even if the request lists files. With Confirm true and no files
  // it is present but empty, a difference Apply can see.
  std::optional<std::vector<std::string>> confirmed;
  // Confirming without naming the drifted files confirms none of them.
  if (req.Confirm) confirmed = req.ConfirmedDrift;
  const agentmodelsvc::Service& svc = scope->Svc;
  LockedOutcome<agentmodelsvc::ApplyResult> done = UnderAgentModelLock<agentmodelsvc::ApplyResult>(
      home_, [&](agentmodelsvc::ApplyResult* out) {
        return svc.Apply(req.Runtime, agent, req.Confirm, confirmed, out);
      });
  const agentmodelsvc::ApplyResult& r = done.Value;
  // Needing confirmation travels as an error but is a normal answer for the page. It is split off
  // here, and every other error leaves through WithPartialWork, which names what was already
  // changed.
  bool needs_confirmation = !done.Err.ok() && Is(done.Err, agentmodelsvc::ErrNeedsConfirmation());
  if (!done.Err.ok() && !needs_confirmation) return WithPartialWork(done.Err, r);
  // The applied files and backups are filled in for both outcomes, so a reply that asks for
  // confirmation can also report work already done.
  json::Object o{{"applied", Strings(r.Applied)},
                 {"backupPaths", Strings(r.BackupPaths)},
                 {"confirmationRequired", needs_confirmation},
                 {"needConfirmation", Statuses(r.NeedConfirm)}};
  if (needs_confirmation) o.Set("message", done.Err.Message());
  o.Set("agents", Statuses(r.Agents));
  o.Set("warnings", Strings(Concat(done.Notices, r.Warnings)));
  return json::Value(std::move(o));
}

namespace {

// A missing argument, a null and a value of another type all count as absent. An empty string
// counts as present, which MutateAgentModel relies on to tell "clear" from "not sent".
std::optional<std::string> OptionalString(const json::Array& args, size_t i) {
  if (i >= args.size() || !args[i].is_string()) return std::nullopt;
  return args[i].as_string();
}

// Falls back to "" for a missing or mistyped argument, so the API methods' own checks word the
// refusal. For the project argument, "" selects the user scope.
std::string StringOr(const json::Array& args, size_t i) {
  return i < args.size() && args[i].is_string() ? args[i].as_string() : "";
}

}  // namespace

// Each handler holds its own shared pointer to the API object, which therefore lives at least as
// long as the handlers do.
std::shared_ptr<BoundObject> BindAgentModelsAPI(std::shared_ptr<AgentModelsAPI> api) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "AgentModelsAPI";
  obj->Methods["ListAgentModels"] = [api](const json::Array& args) {
    return api->ListAgentModels(StringOr(args, 0));
  };
  obj->Methods["ExplainAgentModel"] = [api](const json::Array& args) {
    return api->ExplainAgentModel(StringOr(args, 0), StringOr(args, 1), StringOr(args, 2));
  };
  obj->Methods["MutateAgentModel"] = [api](const json::Array& args) {
    // Filled by position, so the argument order is the member order of the struct: project,
    // runtime, agent, scope, action, model, effort. Reordering the string members would compile
    // and silently swap values.
    AgentModelMutationRequest req{StringOr(args, 0), StringOr(args, 1), StringOr(args, 2),
                                  StringOr(args, 3), StringOr(args, 4), OptionalString(args, 5),
                                  OptionalString(args, 6)};
    return api->MutateAgentModel(req);
  };
  obj->Methods["ApplyAgentModels"] = [api](const json::Array& args) -> Result<json::Value> {
    AgentModelApplyRequest req{StringOr(args, 0), StringOr(args, 1), StringOr(args, 2)};
    // Only a real true confirms. A missing argument, the text "true" or the number 1 leaves it
    // false.
    req.Confirm = args.size() > 3 && args[3].is_bool() && args[3].as_bool();
    if (args.size() > 4 && args[4].is_array()) {
      for (const json::Value& p : args[4].as_array()) {
        // One entry that is not text rejects the whole call, so a confirmation is never carried
        // out on part of the list. The message counts from 1, hence 5 for index 4.
        if (!p.is_string()) return Error::New("ApplyAgentModels: argument 5 must be a list of paths");
        req.ConfirmedDrift.push_back(p.as_string());
      }
    }
    return api->ApplyAgentModels(req);
  };
  return obj;
}

}  // namespace zv::api
