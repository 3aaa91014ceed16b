/*
 * Turns JSON requests from the page into calls on the config writer, the agent settings editor and
 * the guided settings library, and turns their results back into JSON documents. Requests are
 * checked and unpacked here first, so a member of the wrong type fails before the library is
 * called. The three paths that write then decide, from the error they got, whether the attempt
 * belongs in the activity feed, and do so before returning that error. The home folder is the one
 * piece of state they share. BindSettingsAPI at the end publishes the methods by name, checks the
 * positional arguments and reduces a guided reply to either its document or its error.
 */
#include "gui/api/settings.h"

#include <filesystem>
#include <map>
#include <system_error>

#include "base/strutil/strutil.h"
#include "install/agentsettings/editor.h"
#include "install/configwriter/configwriter.h"
#include "install/guidedsettings/guidedsettings.h"
#include "install/harnessconfig/harnessconfig.h"
#include "insight/activitylog/activitylog.h"
#include "state/config/steps.h"

namespace zv::api {
namespace {

// Stamped on the schema, config and guided documents; the replies about raw agent settings do not
// carry it.
constexpr int kSchemaVersion = 1;
constexpr const char* kOperation = "config.write";

std::string Trim(const std::string& s) { return std::string(strutil::TrimSpace(s)); }

// The page's working folder is the process's; "" when it cannot be read.
std::string WorkingDir() {
  // The error_code overload reports a deleted or unreadable folder through ec; the plain overload
  // would throw out of the page's call.
  std::error_code ec;
  std::filesystem::path p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

// Logs one attempt under the fixed operation name. It returns nothing, so the caller's answer does
// not depend on the logging. Scope is empty except for guided settings, which pass the scope named
// in the request. Callers must leave out refusals themselves, since nothing is filtered here.
void RecordWrite(const std::string& home, bool ok, const std::string& scope) {
  activitylog::AppendWrite(ctx::Context::Background(), home, ok, kOperation, scope, "", "", 1, "",
                           "");
}

// Describes one setup step for the page. The members choices, multiple and emptyValue are left out
// when they have nothing to say, so a reader must treat their absence as none, false and empty.
json::Value StepJSON(const config::Step& step) {
  json::Object o{{"id", step.ID},
                 {"title", step.Title},
                 {"rationale", step.Rationale},
                 {"secret", step.Kind == config::StepKindSecret}};
  // A step of a kind not tested below is shown as plain text input, so a newly added kind appears
  // as "string" until it gets its own line here.
  const char* type = "string";
  if (step.Kind == config::StepKindSecret) type = "secret";
  if (step.Kind == config::StepKindChoice) type = "choice";
  if (step.Kind == config::StepKindBool) type = "bool";
  o.Set("type", type);
  json::Array choices;
  for (const config::StepChoice& c : config::ItemChoices(step)) {
    choices.emplace_back(json::Object{{"value", c.Value}, {"label", c.Label}});
  }
  if (!choices.empty()) o.Set("choices", json::Value(std::move(choices)));
  if (step.Multiple) o.Set("multiple", true);
  if (!step.EmptyValue.empty()) o.Set("emptyValue", step.EmptyValue);
  o.Set("requiredOptional", step.Required ? "required" : "optional");
  return json::Value(std::move(o));
}

// Shared by reading and updating, so both answer with the same shape. Settings are keyed by step
// id and cover the whole step list, including steps the user has not set.
json::Value ConfigJSON(const configwriter::UpdateResult& r) {
  json::Object settings;
  for (const config::Step& step : config::AllSteps()) {
    // The stored text, not the step's default: "configured" tells the page
    // whether the user has set it.
    const std::string value = config::StoredStepValue(r.Config, step);
    // The flag is taken from the raw text and the shown value from the masked one, so the page can
    // tell that a secret is stored without receiving it.
    settings.Set(step.ID, json::Object{{"value", configwriter::MaskSecret(value, step.Kind)},
                                       {"configured", !value.empty()},
                                       {"stepId", step.ID}});
  }
  json::Object o{{"settings", json::Value(std::move(settings))}, {"configPath", r.ConfigPath}};
  if (!r.BackupPath.empty()) o.Set("backupPath", r.BackupPath);
  o.Set("schemaVersion", kSchemaVersion);
  return json::Value(std::move(o));
}

json::Value FileJSON(const agentsettings::File& f) {
  json::Object o{{"id", f.ID},
                 {"runtime", f.Runtime},
                 {"label", f.Label},
                 {"path", f.Path},
                 {"exists", f.Exists},
                 {"sizeBytes", static_cast<int64_t>(f.SizeBytes)}};
  if (!f.ModifiedAt.empty()) o.Set("modifiedAt", f.ModifiedAt);
  o.Set("content", f.Content);
  // A file that could not be loaded still gets its entry in the list, with the reason in it,
  // instead of failing the whole listing.
  if (!f.LoadError.empty()) o.Set("loadError", f.LoadError);
  // Handed back with a save, it refuses to overwrite a file changed since.
  if (!f.Fingerprint.empty()) o.Set("fingerprint", f.Fingerprint);
  return json::Value(std::move(o));
}

// Reads one text member of v, which callers have already checked to be an object. A missing member
// and a JSON null count as the same: an error if required, else "". Required means present, not
// filled: {"id": ""} passes and yields "". A number or boolean is refused even for an optional
// member.
Result<std::string> StringMember(const json::Value& v, std::string_view key, bool required) {
  const json::Value* m = v.Get(key);
  if (m == nullptr || m->is_null()) {
    if (required) return Errorf("settings: {} is required", key);
    return std::string();
  }
  if (!m->is_string()) return Errorf("settings: {} must be a string", key);
  return m->as_string();
}

// Built anew for each request, so a change of the process's working folder is picked up by the
// next call.
guidedsettings::PathContext Paths(const std::string& home) {
  guidedsettings::PathContext p;
  p.ZolvaneHome = home;
  p.CWD = WorkingDir();
  return p;
}

// Unpacks a guided request for both preview and apply, so the same request means the same edit in
// both. Text members other than the value are trimmed: a scope of " global " arrives as "global",
// while a value keeps its spaces because they may be part of the setting.
Result<guidedsettings::MutationRequest> MutationRequest(const std::string& home,
                                                        const json::Value& v) {
  if (!v.is_object()) return Error::New("settings: guided setting request must be an object");
  guidedsettings::MutationRequest r;
  ZV_ASSIGN_OR_RETURN(std::string harness, StringMember(v, "harness", false));
  ZV_ASSIGN_OR_RETURN(std::string scope, StringMember(v, "scope", false));
  ZV_ASSIGN_OR_RETURN(std::string project, StringMember(v, "projectDir", false));
  ZV_ASSIGN_OR_RETURN(std::string field, StringMember(v, "field", false));
  ZV_ASSIGN_OR_RETURN(std::string fingerprint, StringMember(v, "fingerprint", false));
  ZV_ASSIGN_OR_RETURN(r.Value, StringMember(v, "value", false));  // kept as typed
  r.Harness = Trim(harness);
  r.Scope = Trim(scope);
  r.ProjectDir = Trim(project);
  r.Field = Trim(field);
  r.Fingerprint = Trim(fingerprint);
  const json::Value* clear = v.Get("clear");
  // Unlike the text members, a flag of the wrong type is not an error: just a JSON true turns it
  // on, and "true" or 1 counts as off. The same holds for acceptRewrite, so a rewrite needs an
  // unmistakable yes.
  r.Clear = clear != nullptr && clear->is_bool() && clear->as_bool();
  const json::Value* accept = v.Get("acceptRewrite");
  r.AcceptRewrite = accept != nullptr && accept->is_bool() && accept->as_bool();
  r.ZolvaneHome = home;
  r.Paths = Paths(home);
  return r;
}

}  // namespace

// Typed errors are looked for with As and sentinel errors with Is, and either one is enough for a
// kind. The order matters for an error that matches several: one that is both a conflict and a
// validation failure is reported as "Conflict".
std::string GuidedSettingErrorKind(const Error& err) {
  if (err.ok()) return "";
  if (errors::As<harnessconfig::ConflictError>(err) != nullptr ||
      errors::Is(err, harnessconfig::ErrConfigChanged())) {
    return "Conflict";
  }
  if (errors::As<harnessconfig::ValidationError>(err) != nullptr ||
      errors::Is(err, harnessconfig::ErrInvalidEdit())) {
    return "Validation";
  }
  if (errors::Is(err, harnessconfig::ErrReadOrWrite())) return "IO";
  return "Error";
}

json::Value SettingsAPI::GetConfigSchema() const {
  json::Array steps;
  for (const config::Step& step : config::AllSteps()) steps.push_back(StepJSON(step));
  return json::Value(
      json::Object{{"steps", json::Value(std::move(steps))}, {"schemaVersion", kSchemaVersion}});
}

Result<json::Value> SettingsAPI::GetConfig() const {
  ZV_ASSIGN_OR_RETURN(configwriter::UpdateResult loaded, configwriter::Load(zolvaneHome_));
  // Reading makes no backup, so the path is cleared and ConfigJSON leaves backupPath out of the
  // reply.
  loaded.BackupPath.clear();
  return ConfigJSON(loaded);
}

Result<json::Value> SettingsAPI::UpdateConfig(const std::string& step_id,
                                              const std::string& value) const {
  // Wraps the pair as a one-entry batch, so single and batch updates share the same checks and the
  // same recording.
  return UpdateConfigValues(json::Value(json::Object{{"values", json::Object{{step_id, value}}}}));
}

Result<json::Value> SettingsAPI::UpdateConfigValues(const json::Value& request) const {
  const json::Value* values = request.Get("values");
  if (!request.is_object() || (values != nullptr && !values->is_null() && !values->is_object())) {
    return Error::New("settings: values must be an object from step id to text");
  }
  // Gathered in full before the update starts, so one value that is not text refuses the whole
  // batch and no part of it is written. Without a values member the map stays empty.
  std::map<std::string, std::string> answers;
  if (values != nullptr) {
    for (const auto& [id, v] : values->as_object()) {
      if (!v.is_string()) return Errorf("settings: value of {} must be a string", strutil::Quote(id));
      answers[id] = v.as_string();
    }
  }
  // The result is held instead of returned at once on failure, because a failed write has to be
  // recorded first. With {"a": "x"}, a success is recorded as ok, a disk failure as not ok, and an
  // ErrUpdateRejected not at all.
  Result<configwriter::UpdateResult> r = configwriter::Update(zolvaneHome_, answers);
  // A refusal touched nothing, and a call without values only read.
  if (!answers.empty() && !(!r.ok() && errors::Is(r.error(), configwriter::ErrUpdateRejected()))) {
    RecordWrite(zolvaneHome_, r.ok(), "");
  }
  if (!r.ok()) return r.error();
  return ConfigJSON(*r);
}

json::Value SettingsAPI::ListAgentSettings() const {
  json::Array out;
  for (const agentsettings::File& f : agentsettings::List()) out.push_back(FileJSON(f));
  return json::Value(std::move(out));
}

// The fingerprint from the listing is handed on trimmed, or as "" when the page sent none. As with
// config updates, the outcome is recorded before an error is returned, and ErrSaveRejected leaves
// no record.
Result<json::Value> SettingsAPI::SaveAgentSettings(const json::Value& request) const {
  if (!request.is_object()) return Error::New("settings: save request must be an object");
  ZV_ASSIGN_OR_RETURN(std::string id, StringMember(request, "id", true));
  ZV_ASSIGN_OR_RETURN(std::string content, StringMember(request, "content", false));
  ZV_ASSIGN_OR_RETURN(std::string fingerprint, StringMember(request, "fingerprint", false));
  Result<agentsettings::SaveResult> r =
      agentsettings::Save(zolvaneHome_, id, content, Trim(fingerprint));
  if (r.ok() || !errors::Is(r.error(), agentsettings::ErrSaveRejected())) {
    RecordWrite(zolvaneHome_, r.ok(), "");
  }
  if (!r.ok()) return r.error();
  json::Object o{{"saved", true}};
  if (!r->BackupPath.empty()) o.Set("backupPath", r->BackupPath);
  // The entry comes from the save's own result, in the same shape as in the listing, so the page
  // can replace its copy without listing again.
  o.Set("file", FileJSON(r->file));
  return json::Value(std::move(o));
}

// Writes and records nothing. Content found invalid is a successful call with valid set to false
// and, where there is one, a message; the call itself fails for a malformed request or when the
// check returns an error.
Result<json::Value> SettingsAPI::ValidateAgentSettings(const json::Value& request) const {
  if (!request.is_object()) return Error::New("settings: validate request must be an object");
  ZV_ASSIGN_OR_RETURN(std::string id, StringMember(request, "id", true));
  ZV_ASSIGN_OR_RETURN(std::string content, StringMember(request, "content", false));
  ZV_ASSIGN_OR_RETURN(agentsettings::Validation v, agentsettings::Validate(id, content));
  json::Object o{{"valid", v.Valid}};
  if (!v.Message.empty()) o.Set("error", v.Message);
  return json::Value(std::move(o));
}

Result<json::Value> SettingsAPI::GetGuidedSettings(const std::string& harness,
                                                   const std::string& project_dir) const {
  ZV_ASSIGN_OR_RETURN(guidedsettings::SettingsSnapshot s,
                      guidedsettings::ReadSnapshot(Trim(harness), project_dir, zolvaneHome_,
                                                   Paths(zolvaneHome_)));
  json::Object o{{"harness", s.Harness}, {"globalPath", s.GlobalPath}};
  if (!s.ProjectPath.empty()) o.Set("projectPath", s.ProjectPath);
  o.Set("globalExists", s.GlobalExists);
  o.Set("projectExists", s.ProjectExists);
  // Set even when empty, unlike the project's fingerprint, which is left out when there is none.
  o.Set("globalFingerprint", s.GlobalFingerprint);
  if (!s.ProjectFingerprint.empty()) o.Set("projectFingerprint", s.ProjectFingerprint);
  // Trouble with the project's file is reported inside the document, so the global settings can
  // still be shown.
  if (!s.ProjectError.empty()) o.Set("projectError", s.ProjectError);
  json::Array fields;
  for (const guidedsettings::FieldValue& f : s.Fields) {
    fields.push_back(guidedsettings::FieldValueJSON(f));
  }
  o.Set("fields", json::Value(std::move(fields)));
  o.Set("schemaVersion", kSchemaVersion);
  return json::Value(std::move(o));
}

// Builds the document whether or not the preview succeeds. After a failure p still has its default
// contents, so the page gets the usual members plus an errorKind. Nothing is recorded in the
// activity feed, as a preview is not a write.
GuidedReply SettingsAPI::PreviewGuidedSetting(const json::Value& request) const {
  GuidedReply out;
  guidedsettings::MutationPreview p;
  Result<guidedsettings::MutationRequest> req = MutationRequest(zolvaneHome_, request);
  if (!req.ok()) {
    out.Err = req.error();
  } else if (Result<guidedsettings::MutationPreview> r = guidedsettings::PreviewMutation(*req);
             r.ok()) {
    p = std::move(*r);
  } else {
    out.Err = r.error();
  }
  json::Object o{{"path", p.Path},       {"changed", p.Changed},
                 {"before", p.Before},   {"after", p.After},
                 {"fingerprint", p.Fingerprint}};
  if (!p.Warnings.empty()) {
    json::Array w;
    for (const std::string& s : p.Warnings) w.emplace_back(s);
    o.Set("warnings", json::Value(std::move(w)));
  }
  // The kind is "" on success, so the presence of errorKind is itself the sign of failure.
  if (std::string kind = GuidedSettingErrorKind(out.Err); !kind.empty()) o.Set("errorKind", kind);
  o.Set("schemaVersion", kSchemaVersion);
  out.Document = json::Value(std::move(o));
  return out;
}

// Follows the same pattern as the preview, with recording added. A request that cannot be
// unpacked, such as one whose scope is a number, skips both the mutation and the record, and comes
// back with the kind "Error".
GuidedReply SettingsAPI::ApplyGuidedSetting(const json::Value& request) const {
  GuidedReply out;
  guidedsettings::MutationOutcome done;
  Result<guidedsettings::MutationRequest> req = MutationRequest(zolvaneHome_, request);
  if (!req.ok()) {
    out.Err = req.error();
  } else {
    Result<guidedsettings::MutationOutcome> r = guidedsettings::ApplyMutation(*req);
    if (r.ok()) {
      done = std::move(*r);
    } else {
      out.Err = r.error();
      // A conflict error carries the file's path, which is copied so the document can name the
      // stale file although done was not filled by a result.
      if (const auto* c = errors::As<harnessconfig::ConflictError>(out.Err)) done.Path = c->Path;
    }
    const std::string kind = GuidedSettingErrorKind(out.Err);
    // Refused before the write or as stale: nothing was attempted.
    const bool refused =
        !out.Err.ok() &&
        (errors::Is(out.Err, guidedsettings::ErrMutationRejected()) || kind == "Conflict");
    // Reached with a success or with a failure that was neither rejected nor stale. An "IO"
    // failure that is not also a rejection is thus recorded as a failed write under the request's
    // scope.
    if (!refused) RecordWrite(zolvaneHome_, out.Err.ok(), req->Scope);
  }
  json::Object o{{"changed", done.Changed}, {"path", done.Path}};
  if (!done.BackupPath.empty()) o.Set("backupPath", done.BackupPath);
  if (std::string kind = GuidedSettingErrorKind(out.Err); !kind.empty()) o.Set("errorKind", kind);
  o.Set("schemaVersion", kSchemaVersion);
  out.Document = json::Value(std::move(o));
  return out;
}

namespace {

// The index counts from 0 but the message from 1, so a bad args[0] is reported as "argument 1". A
// missing argument and one of another type get the same message.
Result<json::Value> ObjectArg(const json::Array& args, size_t i, std::string_view method) {
  if (i >= args.size() || !args[i].is_object()) {
    return Errorf("{}: argument {} must be an object", method, i + 1);
  }
  return args[i];
}

// An error wins over the document, so a bound call that fails passes on the error alone; the
// filled document of a failed GuidedReply reaches direct callers of SettingsAPI.
Result<json::Value> Reply(GuidedReply r) {
  if (!r.Err.ok()) return r.Err;
  return std::move(r.Document);
}

}  // namespace

// Each handler holds its own copy of the shared pointer, so the settings object lives at least as
// long as the handlers do. The map keys are the names callers use, so renaming a C++ method must
// not change them by accident.
std::shared_ptr<BoundObject> BindSettingsAPI(std::shared_ptr<SettingsAPI> s) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "SettingsAPI";
  obj->Methods["GetConfigSchema"] = [s](const json::Array&) -> Result<json::Value> {
    return s->GetConfigSchema();
  };
  obj->Methods["GetConfig"] = [s](const json::Array&) { return s->GetConfig(); };
  obj->Methods["UpdateConfig"] = [s](const json::Array& args) -> Result<json::Value> {
    // Arguments are positional here, the step id first and the value second, while the batch form
    // takes a single object.
    ZV_ASSIGN_OR_RETURN(std::string id, StringArg(args, 0, "UpdateConfig"));
    ZV_ASSIGN_OR_RETURN(std::string value, StringArg(args, 1, "UpdateConfig"));
    return s->UpdateConfig(id, value);
  };
  obj->Methods["UpdateConfigValues"] = [s](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(json::Value req, ObjectArg(args, 0, "UpdateConfigValues"));
    return s->UpdateConfigValues(req);
  };
  obj->Methods["ListAgentSettings"] = [s](const json::Array&) -> Result<json::Value> {
    return s->ListAgentSettings();
  };
  obj->Methods["SaveAgentSettings"] = [s](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(json::Value req, ObjectArg(args, 0, "SaveAgentSettings"));
    return s->SaveAgentSettings(req);
  };
  obj->Methods["ValidateAgentSettings"] = [s](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(json::Value req, ObjectArg(args, 0, "ValidateAgentSettings"));
    return s->ValidateAgentSettings(req);
  };
  obj->Methods["GetGuidedSettings"] = [s](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string harness, StringArg(args, 0, "GetGuidedSettings"));
    std::string project;
    // The project folder may be left out: a call with just the harness passes "". When a second
    // argument is present, it must pass StringArg's check.
    if (args.size() > 1) {
      ZV_ASSIGN_OR_RETURN(project, StringArg(args, 1, "GetGuidedSettings"));
    }
    return s->GetGuidedSettings(harness, project);
  };
  obj->Methods["PreviewGuidedSetting"] = [s](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(json::Value req, ObjectArg(args, 0, "PreviewGuidedSetting"));
    return Reply(s->PreviewGuidedSetting(req));
  };
  obj->Methods["ApplyGuidedSetting"] = [s](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(json::Value req, ObjectArg(args, 0, "ApplyGuidedSetting"));
    return Reply(s->ApplyGuidedSetting(req));
  };
  return obj;
}

}  // namespace zv::api
