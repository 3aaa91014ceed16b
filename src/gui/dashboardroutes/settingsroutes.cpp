/*
 * Serves the settings pages: the stored configuration with its schema and effective view, the
 * agents' settings files as text, and single guided fields. A write passes the method test and the
 * mutation guard before its size-capped JSON body is decoded, then goes to the service that owns
 * the file. Its outcome is logged unless the service refused the request. Handlers work on copies
 * of the configured folders; what requests share is the kit resolver and the mutex that the
 * effective view holds while it runs.
 */
#include "gui/dashboardroutes/settingsroutes.h"

#include <map>

#include "base/json/prefix.h"
#include "base/strutil/strutil.h"
#include "core/effectiveconfig/effectiveconfig.h"
#include "gui/api/kitsresolver.h"
#include "gui/api/settings.h"
#include "gui/dashboardroutes/routeio.h"
#include "insight/activitylog/activitylog.h"
#include "install/agentsettings/editor.h"
#include "install/configwriter/configwriter.h"
#include "install/guidedsettings/guidedsettings.h"
#include "install/harnessconfig/harnessconfig.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/yamlx/tojson.h"
#include "state/config/steps.h"
#include "state/dashboardserver/responses.h"

namespace zv::dashboardroutes {
namespace {

namespace ds = dashboardserver;

// Configuration updates, agent file saves and guided changes are all logged under this one name;
// only guided changes add a scope.
constexpr const char* kOperation = "config.write";

std::string Trim(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

void RecordWrite(const ds::Request& r, const std::string& home, bool ok,
                 const std::string& scope) {
  // Cut loose from the request's cancellation, so that a client leaving right after the change
  // does not cost the log its entry.
  activitylog::AppendWrite(ctx::WithoutCancel(r.Context), home, ok, kOperation, scope, "", "", 1,
                           "", "");
}

// One JSON object from a capped body; the message says why not.
Result<json::Value> DecodeBody(const ds::Request& r) {
  // The cap is 4194304 bytes, and a body of exactly that size still passes. Testing the size first
  // keeps a larger one from being parsed.
  if (r.Body.size() > kDefaultBodyLimit) {
    return Errorf("body exceeds {} bytes", kDefaultBodyLimit);
  }
  size_t end = 0;
  Result<json::Value> v = json::DecodePrefix(r.Body, &end);
  if (!v.ok()) return v.error();
  // Callers go on to look up members by name, so an array or a bare value is turned away here.
  if (!v->is_object()) return Error::New("body must be a JSON object");
  return std::move(*v);
}

// Absent, null and empty all come back as "". A caller that needs the member has to test for
// emptiness itself; only a value of another kind is an error.
Result<std::string> StringMember(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Get(key);
  if (m == nullptr || m->is_null()) return std::string();
  if (!m->is_string()) return Errorf("{} must be a string", strutil::Quote(key));
  return m->as_string();
}

// The values of a configuration update: "values", else the one step.
Result<std::map<std::string, std::string>> UpdateValues(const json::Value& body) {
  // Runs before anything is read, so a misspelled key is refused with its name instead of being
  // passed over in silence.
  for (const auto& [key, value] : body.as_object()) {
    if (key != "step_id" && key != "value" && key != "values") {
      return Errorf("unknown field {}", strutil::Quote(key));
    }
  }
  std::map<std::string, std::string> values;
  if (const json::Value* v = body.Get("values"); v != nullptr && !v->is_null()) {
    if (!v->is_object()) return Error::New("\"values\" must be an object of strings");
    for (const auto& [id, text] : v->as_object()) {
      if (!text.is_string()) return Errorf("value of {} must be a string", strutil::Quote(id));
      values[id] = text.as_string();
    }
  }
  ZV_ASSIGN_OR_RETURN(std::string step, StringMember(body, "step_id"));
  ZV_ASSIGN_OR_RETURN(std::string value, StringMember(body, "value"));
  // The single step counts only when "values" gave nothing: with
  // {"values":{"a":"1"},"step_id":"b","value":"2"} only a is updated. {"step_id":"b"} sets b to an
  // empty text, and an empty object yields an empty map without an error. Both members must be
  // strings or null even where they are not used.
  if (values.empty() && !step.empty()) values[step] = value;
  return values;
}

// Writes the configuration document, or the 500 of a failed layout read.
void WriteConfig(ds::ResponseWriter& w, const configwriter::UpdateResult& r, bool with_backup) {
  json::Object settings = BuildSettingsMap(r.Config);
  // The layout is not part of the settings made from the steps, so it is read separately from the
  // file named in the result.
  if (Error err = AddStatuslineLayoutSetting(settings, r.ConfigPath); !err.ok()) {
    return ds::WriteError(w, 500, "load config: " + err.Message());
  }
  json::Object o{{"settings", json::Value(std::move(settings))}, {"config_path", r.ConfigPath}};
  // Only an update asks for the backup path, and the member is left out when no backup was made.
  if (with_backup && !r.BackupPath.empty()) o.Set("backup_path", r.BackupPath);
  o.Set("schema_version", 1);
  ds::WriteJSON(w, 200, json::Value(std::move(o)));
}

// Reading needs no guard; everything past the method test is an update. Decoding, updating and
// logging come in that order, so a body that does not decode leaves no log entry.
void HandleConfig(ds::Request& r, ds::ResponseWriter& w, const std::string& home) {
  if (r.Method == "GET") {
    Result<configwriter::UpdateResult> loaded = configwriter::Load(home);
    if (!loaded.ok()) return ds::WriteError(w, 500, "load config: " + loaded.error().Message());
    return WriteConfig(w, *loaded, false);
  }
  if (r.Method != "POST") return ds::MethodNotAllowed(w, ds::MethodForm::kJSONText);
  if (ds::RefuseMutation(r, w)) return;
  Result<json::Value> body = DecodeBody(r);
  // Joins the two stages into one result, so a body that is no JSON object and one with wrong
  // members get the same kind of 400.
  Result<std::map<std::string, std::string>> values =
      body.ok() ? UpdateValues(*body) : Result<std::map<std::string, std::string>>(body.error());
  if (!values.ok()) {
    return ds::WriteError(w, 400, "invalid request body: " + values.error().Message());
  }
  Result<configwriter::UpdateResult> updated = configwriter::Update(home, *values);
  // An update that the writer rejected is not logged, while one that failed for another reason is,
  // as a failure. Testing ok() first also keeps error() from being read on a success.
  if (updated.ok() || !Is(updated.error(), configwriter::ErrUpdateRejected())) {
    RecordWrite(r, home, updated.ok(), "");
  }
  if (!updated.ok()) return ds::WriteError(w, 400, updated.error().Message());
  WriteConfig(w, *updated, true);
}

json::Value SchemaDocument() {
  json::Array steps;
  for (const config::Step& step : config::AllSteps()) {
    // The type of a step whose kind is none of the three below.
    const char* type = "string";
    if (step.Kind == config::StepKindSecret) type = "secret";
    if (step.Kind == config::StepKindChoice) type = "choice";
    if (step.Kind == config::StepKindBool) type = "bool";
    json::Object o{{"id", step.ID},
                   {"title", step.Title},
                   {"rationale", step.Rationale},
                   {"secret", step.Kind == config::StepKindSecret},
                   {"type", type}};
    json::Array choices;
    for (const config::StepChoice& c : config::ItemChoices(step)) {
      choices.emplace_back(json::Object{{"value", c.Value}, {"label", c.Label}});
    }
    // Absent rather than empty when a step offers no choices; "multiple" and "empty_value" are
    // left out in the same way.
    if (!choices.empty()) o.Set("choices", json::Value(std::move(choices)));
    if (step.Multiple) o.Set("multiple", true);
    if (!step.EmptyValue.empty()) o.Set("empty_value", step.EmptyValue);
    o.Set("required_or_optional", step.Required ? "required" : "optional");
    steps.emplace_back(std::move(o));
  }
  return json::Object{{"schema_version", 1}, {"steps", json::Value(std::move(steps))}};
}

// Stands in for a report when no folder is found for the kit: zero counts, empty collections and
// the requested id. The page then gets a 200 it can show as an empty view and not an error.
json::Value EmptyEffectiveConfigReport(const std::string& kit_id) {
  json::Object summary{{"total", 0}, {"changed", 0}, {"overrides", 0}};
  return json::Object{{"schema_version", 1},      {"kit_id", kit_id},
                      {"kit_name", ""},           {"version", ""},
                      {"description", ""},        {"summary", json::Value(std::move(summary))},
                      {"records", json::Array{}}, {"by_operator", json::Object{}},
                      {"by_item_type", json::Object{}}};
}

void HandleEffective(ds::Request& r, ds::ResponseWriter& w, api::KitsSourceResolver& resolver,
                     std::mutex& kit_read_mu) {
  if (r.Method != "GET") return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
  // Taken before the folder is looked up and held until the handler returns, so lookup and build
  // run under the same lock. Requests for this view therefore run one after another.
  std::lock_guard<std::mutex> lock(kit_read_mu);
  const std::string kit = QueryValue(r, "kit_id");
  const auto [dir, found] = resolver.Resolve().KitsDirForKit(kit);
  if (!found) return ds::WriteJSON(w, 200, EmptyEffectiveConfigReport(kit));
  Result<effectiveconfig::Report> report = effectiveconfig::Build(
      r.Context, dir, kit, QueryValue(r, "project_dir"), QueryValue(r, "adapter_target"));
  if (!report.ok()) return ds::WriteError(w, 400, "effective config: " + report.error().Message());
  ds::WriteJSON(w, 200, report->ToJSON());
}

json::Value FileJSON(const agentsettings::File& f) {
  json::Object o{{"id", f.ID},
                 {"runtime", f.Runtime},
                 {"label", f.Label},
                 {"path", f.Path},
                 {"exists", f.Exists},
                 {"sizeBytes", static_cast<int64_t>(f.SizeBytes)}};
  // The time and the load error appear only when there is one. The content is always sent, even
  // when empty, so a file that could not be loaded still has the member.
  if (!f.ModifiedAt.empty()) o.Set("modifiedAt", f.ModifiedAt);
  o.Set("content", f.Content);
  if (!f.LoadError.empty()) o.Set("loadError", f.LoadError);
  return json::Value(std::move(o));
}

// The {"id", "content"} body of a save or a check.
Result<std::pair<std::string, std::string>> AgentFileBody(const ds::Request& r) {
  // A missing id or content passes as "", which leaves it to the agent settings service to judge
  // the id.
  ZV_ASSIGN_OR_RETURN(json::Value body, DecodeBody(r));
  ZV_ASSIGN_OR_RETURN(std::string id, StringMember(body, "id"));
  ZV_ASSIGN_OR_RETURN(std::string content, StringMember(body, "content"));
  return std::make_pair(std::move(id), std::move(content));
}

void HandleAgentFiles(ds::Request& r, ds::ResponseWriter& w, const std::string& home) {
  if (r.Method == "GET") {
    json::Array files;
    // A file that did not load stays in the list with its own error, and the reply is 200 all the
    // same.
    for (const agentsettings::File& f : agentsettings::List()) files.push_back(FileJSON(f));
    return ds::WriteJSON(w, 200, json::Object{{"files", json::Value(std::move(files))}});
  }
  if (r.Method != "POST") return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
  if (ds::RefuseMutation(r, w)) return;
  Result<std::pair<std::string, std::string>> body = AgentFileBody(r);
  // The decoder's own message is replaced by one fixed text, whether the body was too large,
  // malformed or had a member of the wrong kind.
  if (!body.ok()) return ds::WriteError(w, 400, "invalid json body");
  Result<agentsettings::SaveResult> saved =
      agentsettings::Save(home, body->first, body->second, "");
  // The same rule as for the configuration: a rejected save is not logged, a save that succeeded
  // or failed otherwise is.
  if (saved.ok() || !Is(saved.error(), agentsettings::ErrSaveRejected())) {
    RecordWrite(r, home, saved.ok(), "");
  }
  if (!saved.ok()) return ds::WriteError(w, 400, saved.error().Message());
  json::Object o{{"saved", true}};
  if (!saved->BackupPath.empty()) o.Set("backupPath", saved->BackupPath);
  // Carries the file as the save returned it, so the page can go on from the stored state without
  // asking for the list again.
  o.Set("file", FileJSON(saved->file));
  ds::WriteJSON(w, 200, json::Value(std::move(o)));
}

void HandleAgentFileValidate(ds::Request& r, ds::ResponseWriter& w) {
  if (r.Method != "POST") return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
  Result<std::pair<std::string, std::string>> body = AgentFileBody(r);
  if (!body.ok()) return ds::WriteError(w, 400, "invalid json body");
  Result<agentsettings::Validation> v = agentsettings::Validate(body->first, body->second);
  if (!v.ok()) return ds::WriteError(w, 400, v.error().Message());
  // Content that does not pass is still a 200, with "valid" false and the reason in "error"; a 400
  // means that the check itself could not be made.
  json::Object o{{"valid", v->Valid}};
  if (!v->Message.empty()) o.Set("error", v->Message);
  ds::WriteJSON(w, 200, json::Value(std::move(o)));
}

// Copied into each guided route's closure, so the handlers do not depend on the configuration
// object outliving the registration.
struct GuidedContext {
  std::string Home, CWD, ClaudeHome;

  guidedsettings::PathContext Paths() const {
    guidedsettings::PathContext p;
    p.ZolvaneHome = Home;
    p.CWD = CWD;
    p.ClaudeHome = ClaudeHome;
    return p;
  }
};

void HandleGuidedGet(ds::Request& r, ds::ResponseWriter& w, const GuidedContext& g) {
  if (r.Method != "GET") return ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
  const std::string harness = Trim(QueryValue(r, "harness"));
  if (harness.empty()) return ds::WriteError(w, 400, "harness is required");
  std::string project = Trim(QueryValue(r, "projectDir"));
  // A projectDir that is absent or only white space means the dashboard's own working folder;
  // GuidedMutation follows the same rule.
  if (project.empty()) project = g.CWD;
  Result<guidedsettings::SettingsSnapshot> s =
      guidedsettings::ReadSnapshot(harness, project, g.Home, g.Paths());
  if (!s.ok()) return ds::WriteError(w, 400, s.error().Message());
  json::Object o{{"harness", s->Harness}, {"globalPath", s->GlobalPath}};
  // The project's path and fingerprint are left out when empty, while the two exists flags are
  // always sent.
  if (!s->ProjectPath.empty()) o.Set("projectPath", s->ProjectPath);
  o.Set("globalExists", s->GlobalExists);
  o.Set("projectExists", s->ProjectExists);
  o.Set("globalFingerprint", s->GlobalFingerprint);
  if (!s->ProjectFingerprint.empty()) o.Set("projectFingerprint", s->ProjectFingerprint);
  json::Array fields;
  for (const guidedsettings::FieldValue& f : s->Fields) {
    fields.push_back(guidedsettings::FieldValueJSON(f));
  }
  o.Set("fields", json::Value(std::move(fields)));
  o.Set("schema_version", 1);
  ds::WriteJSON(w, 200, json::Value(std::move(o)));
}

// The guarded, checked mutation of a guided preview or apply; the handler
// has answered when this returns nothing.
std::optional<guidedsettings::MutationRequest> GuidedMutation(ds::Request& r,
                                                              ds::ResponseWriter& w,
                                                              const GuidedContext& g) {
  // Writes the reply and returns the empty optional in one step, so that each refusal below is a
  // single return and none can go on after replying.
  auto fail = [&w](int status, std::string_view message) {
    ds::WriteError(w, status, message);
    return std::nullopt;
  };
  if (r.Method != "POST") {
    ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
    return std::nullopt;
  }
  // Comes after the method test and before the body is decoded, so a refused request gets its 403
  // whatever it carries.
  if (Error err = ds::ValidateMutationRequest(r); !err.ok()) return fail(403, err.Message());
  Result<json::Value> body = DecodeBody(r);
  if (!body.ok()) return fail(400, "invalid JSON body");
  guidedsettings::MutationRequest m;
  // All six are read before one is judged, so a wrong kind is reported ahead of a missing member:
  // {"harness":5} is an invalid body, {} lacks a harness. The indexes used below depend on this
  // order.
  Result<std::string> text[] = {StringMember(*body, "harness"), StringMember(*body, "scope"),
                                StringMember(*body, "projectDir"), StringMember(*body, "field"),
                                StringMember(*body, "value"), StringMember(*body, "fingerprint")};
  for (const auto& t : text) {
    if (!t.ok()) return fail(400, "invalid JSON body");
  }
  const json::Value* clear = body->Get("clear");
  // Absent and null mean false; the text "true" is refused and not taken for a boolean.
  if (clear != nullptr && !clear->is_null() && !clear->is_bool()) {
    return fail(400, "invalid JSON body");
  }
  m.Harness = Trim(*text[0]);
  m.Scope = Trim(*text[1]);
  m.ProjectDir = Trim(*text[2]);
  m.Field = Trim(*text[3]);
  m.Value = *text[4];  // as typed: a value may mean its white space
  m.Fingerprint = Trim(*text[5]);
  m.Clear = clear != nullptr && clear->is_bool() && clear->as_bool();
  // Tested after trimming, so white space alone counts as missing. Value and fingerprint are not
  // required here and go on empty when absent.
  if (m.Harness.empty()) return fail(400, "harness is required");
  if (m.Scope.empty()) return fail(400, "scope is required");
  if (m.Field.empty()) return fail(400, "field is required");
  if (m.ProjectDir.empty()) m.ProjectDir = g.CWD;
  m.ZolvaneHome = g.Home;
  m.Paths = g.Paths();
  return m;
}

// Sets a conflict apart from other failures by status, so the page can tell it without reading the
// message.
int GuidedStatus(const Error& err) {
  return api::GuidedSettingErrorKind(err) == "Conflict" ? 409 : 400;
}

// Shares its checks with the apply route, so both refuse the same requests, but writes no log
// entry.
void HandleGuidedPreview(ds::Request& r, ds::ResponseWriter& w, const GuidedContext& g) {
  std::optional<guidedsettings::MutationRequest> m = GuidedMutation(r, w, g);
  if (!m) return;
  Result<guidedsettings::MutationPreview> p = guidedsettings::PreviewMutation(*m);
  if (!p.ok()) return ds::WriteError(w, GuidedStatus(p.error()), p.error().Message());
  ds::WriteJSON(w, 200, json::Object{{"path", p->Path},
                                     {"changed", p->Changed},
                                     {"before", p->Before},
                                     {"after", p->After},
                                     {"fingerprint", p->Fingerprint},
                                     {"schema_version", 1}});
}

void HandleGuidedApply(ds::Request& r, ds::ResponseWriter& w, const GuidedContext& g) {
  std::optional<guidedsettings::MutationRequest> m = GuidedMutation(r, w, g);
  if (!m) return;
  Result<guidedsettings::MutationOutcome> done = guidedsettings::ApplyMutation(*m);
  // Two kinds of failure count as refused and are not logged: a rejected mutation and a conflict.
  // Other failures are logged with the scope, as a success is.
  const bool refused =
      !done.ok() && (Is(done.error(), guidedsettings::ErrMutationRejected()) ||
                     api::GuidedSettingErrorKind(done.error()) == "Conflict");
  if (!refused) RecordWrite(r, g.Home, done.ok(), m->Scope);
  if (!done.ok()) return ds::WriteError(w, GuidedStatus(done.error()), done.error().Message());
  json::Object o{{"changed", done->Changed}, {"path", done->Path}};
  if (!done->BackupPath.empty()) o.Set("backupPath", done->BackupPath);
  o.Set("schema_version", 1);
  ds::WriteJSON(w, 200, json::Value(std::move(o)));
}

}  // namespace

json::Object BuildSettingsMap(const config::Config& cfg) {
  json::Object settings;
  for (const config::Step& step : config::AllSteps()) {
    // The stored text, not the step's default: "configured" tells the page
    // whether the user has set it.
    const std::string value = config::StoredStepValue(cfg, step);
    // "configured" is worked out from the stored text and "value" from its masked form, so the
    // page learns that a secret is set without being sent it.
    settings.Set(step.ID, json::Object{{"value", configwriter::MaskSecret(value, step.Kind)},
                                       {"configured", !value.empty()},
                                       {"step_id", step.ID}});
  }
  return settings;
}

// Adds the layout entry when the file has one. A missing file, an empty document, a null top level
// and an absent key all leave the settings as they were and are no error; a file that cannot be
// read or parsed is one.
Error AddStatuslineLayoutSetting(json::Object& settings, const std::string& config_path) {
  Result<std::string> text = fsutil::ReadFile(config_path);
  if (!text.ok()) {
    if (fsutil::IsNotExist(text.error())) return Error();
    return Errorf("read config: {}", text.error());
  }
  Result<yamlx::Document> doc = yamlx::Parse(*text);
  if (!doc.ok()) return Errorf("parse config: {}", doc.error());
  if (!doc->root) return Error();
  Result<json::Value> top = yamlx::ToJSON(*doc->root);
  if (!top.ok()) return Errorf("parse config: {}", top.error());
  if (!top->is_object()) {
    // A configuration whose top level is no mapping has no such key.
    return top->is_null() ? Error() : Error::New("parse config: top level is not a mapping");
  }
  const json::Value* layout = top->Get("statusline_layout");
  if (layout == nullptr) return Error();
  // The layout goes out as JSON text inside a string, not as nested JSON: a YAML list of a and b
  // becomes the text ["a","b"]. The file spells the key statusline_layout, the page
  // statuslineLayout.
  settings.Set("statuslineLayout", json::Object{{"value", json::Compact(*layout)},
                                                {"configured", true},
                                                {"step_id", "statuslineLayout"}});
  return Error();
}

void RegisterSettingsRoutes(ds::Mux& mux, const ds::Config& cfg,
                            std::shared_ptr<std::mutex> kit_read_mu) {
  const std::string home = cfg.ZolvaneHome;
  mux.Handle("/api/config", [home](ds::Request& r, ds::ResponseWriter& w) {
    HandleConfig(r, w, home);
  });
  mux.Handle("/api/config/schema", [](ds::Request&, ds::ResponseWriter& w) {
    ds::WriteJSON(w, 200, SchemaDocument());
  });
  // One resolver serves all requests for the effective view, and is used only with the mutex held.
  // The closure shares ownership of both, so they last as long as the route.
  auto resolver = std::make_shared<api::KitsSourceResolver>(cfg.KitsDir);
  mux.Handle("/api/config/effective",
             [resolver, kit_read_mu](ds::Request& r, ds::ResponseWriter& w) {
               HandleEffective(r, w, *resolver, *kit_read_mu);
             });
  mux.Handle("/api/settings/agent-files", [home](ds::Request& r, ds::ResponseWriter& w) {
    HandleAgentFiles(r, w, home);
  });
  // Needs no folder from the configuration, so the function is registered as it is, without a
  // closure.
  mux.Handle("/api/settings/agent-files/validate", HandleAgentFileValidate);
  // Each of the three closures below takes its own copy, so this local may go out of scope when
  // registration returns.
  const GuidedContext g{home, cfg.CWD, cfg.ClaudeHome};
  mux.Handle("/api/settings/guided",
             [g](ds::Request& r, ds::ResponseWriter& w) { HandleGuidedGet(r, w, g); });
  mux.Handle("/api/settings/guided/preview",
             [g](ds::Request& r, ds::ResponseWriter& w) { HandleGuidedPreview(r, w, g); });
  mux.Handle("/api/settings/guided/apply",
             [g](ds::Request& r, ds::ResponseWriter& w) { HandleGuidedApply(r, w, g); });
}

}  // namespace zv::dashboardroutes
