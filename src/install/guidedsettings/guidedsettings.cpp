/*
 * Shows and changes a fixed set of settings in the configuration files of Claude Code and Codex. A
 * read resolves the global and project files, loads each as a layer and lets the project value win
 * field by field. Preview and apply share one preparation step that checks field, scope, project
 * folder and value and yields a single edit, which the harnessconfig functions then preview or
 * apply. The table of fields drives both sides, so a setting without a row can be neither shown
 * nor changed.
 */
#include "install/guidedsettings/guidedsettings.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/agentsettings/backup.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "install/harnessconfig/codex_edit.h"
#include "install/harnessconfig/redact.h"
#include "platform/projectregistry/projectregistry.h"

namespace zv::guidedsettings {
namespace {

namespace hc = harnessconfig;

std::string Trimmed(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

// Absolute, links resolved where they resolve, cleaned.
Result<std::string> CanonicalDir(std::string_view dir) {
  std::string p = Trimmed(dir);
  std::string abs;
  if (pathx::IsAbs(p)) {
    abs = pathx::Clean(p);
  } else {
    // A relative path is taken from the process's working directory, not from the CWD of a
    // PathContext.
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr)
      return Errorf("resolve project dir: {}",
                    fsutil::NewPathError("getwd", ".", fsutil::Errno(errno)));
    abs = pathx::Join({buf, p});
  }
  char real[PATH_MAX];
  // realpath fails for a folder that does not exist, and the cleaned absolute path then stands in
  // for it.
  if (::realpath(abs.c_str(), real) != nullptr) return pathx::Clean(real);
  return abs;
}

// Expects dir as CanonicalDir returns it, since it is compared as text. It passes if it is the
// context's working directory or a project registered under the zv home.
bool AllowedProjectDir(const ctx::Context& ctx, const PathContext& paths, const std::string& dir) {
  if (!Trimmed(paths.CWD).empty()) {
    auto cwd = CanonicalDir(paths.CWD);
    // A working directory that cannot be resolved is no failure here; the registry is asked next.
    if (cwd.ok() && *cwd == dir) return true;
  }
  std::string home = Trimmed(paths.ZolvaneHome);
  if (home.empty()) return false;
  // Any registry error counts as not allowed, so a registry that cannot be read refuses the
  // folder.
  return projectregistry::GetFrom(ctx, home, dir).ok();
}

// The first two members are file paths, while Home is the folder that bounds access to the global
// file.
struct ResolvedPaths {
  std::string global;
  std::string project;  // "" without a project
  std::string Home;     // the harness's home
};

// variable: the trimmed value of the variable that moves the home.
Result<std::string> RuntimeHome(std::string_view override_home, const std::string& variable,
                                std::string_view folder) {
  // The caller's override comes first, then the environment variable, then the folder under the
  // user's home.
  std::string home = Trimmed(override_home);
  if (!home.empty()) return home;
  // Looked up before the variable is considered, so an unknown user home fails the call even when
  // the variable is set.
  auto user = agentsettings::UserHomeDir();
  if (!user.ok()) return Errorf("resolve home dir: {}", user.error());
  if (!variable.empty()) return variable;
  return pathx::Join({*user, folder});
}

// The row of a harness whose guided settings there are, or null.
const runtimeinfo::Descriptor* SettingsRow(const Harness& harness) {
  // By id alone: an alias names no harness.
  const runtimeinfo::Descriptor* row = runtimeinfo::Find(harness);
  if (row == nullptr || row->id != harness) return nullptr;
  return row->guided_settings.Form != runtimeinfo::SettingsForm::kNone ? row : nullptr;
}

// The caller's override of a row's home: the context names the homes by
// the form of the settings they hold.
const std::string& HomeOverride(const PathContext& paths, const runtimeinfo::Descriptor& row) {
  // Every form but Claude's JSON gets the Codex home, so a third form would need a branch of its
  // own.
  return row.guided_settings.Form == runtimeinfo::SettingsForm::kClaudeJSON ? paths.ClaudeHome
                                                                            : paths.CodexHome;
}

// The home the row's settings live in, moved as its checkpoint's home moves.
Result<std::string> SettingsHome(const PathContext& paths, const runtimeinfo::Descriptor& row) {
  // Which variable applies depends on the row: some harnesses move the home of their transcripts,
  // others the home of the whole runtime.
  std::string variable = row.checkpoint.transcript_home ? env::TranscriptHomeOverride(row)
                                                        : env::RuntimeHomeOverride(row);
  return RuntimeHome(HomeOverride(paths, row), variable, row.checkpoint.folder);
}

Result<ResolvedPaths> ResolvePaths(const Harness& harness, const std::string& project,
                                   const PathContext& paths) {
  ResolvedPaths out;
  // Every settings row's home is resolved, so a home that cannot be named
  // fails the read of each harness alike.
  for (const runtimeinfo::Descriptor& row : runtimeinfo::Table()) {
    if (row.guided_settings.Form == runtimeinfo::SettingsForm::kNone) continue;
    ZV_ASSIGN_OR_RETURN(std::string home, SettingsHome(paths, row));
    if (row.id == harness) out.Home = std::move(home);
  }
  // The harness is judged only after the homes, so a home that cannot be resolved is reported
  // ahead of an unsupported harness.
  const runtimeinfo::Descriptor* row = SettingsRow(harness);
  if (row == nullptr)
    return Error::New(fmt::format("unsupported harness {}", strutil::Quote(harness)));
  const runtimeinfo::GuidedSettingsFile& file = row->guided_settings;
  out.global = pathx::Join({out.Home, std::string(file.File)});
  // Without a project the path stays empty, which callers take as having no project layer.
  if (!project.empty())
    out.project = pathx::Join({project, std::string(file.ProjectFolder), std::string(file.File)});
  return out;
}

// Whether the harness's settings are Claude Code's JSON (else Codex's TOML).
bool ClaudeForm(const Harness& harness) {
  // An unknown harness also answers false. The callers run after ResolvePaths, which has already
  // refused such a harness.
  const runtimeinfo::Descriptor* row = SettingsRow(harness);
  return row != nullptr && row->guided_settings.Form == runtimeinfo::SettingsForm::kClaudeJSON;
}

// The source of a file: confined to the project folder for the project
// scope, to the harness's home otherwise.
hc::Source SourceFor(const Harness& harness, const std::string& path, std::string_view scope,
                     const std::string& project, const ResolvedPaths& paths,
                     const std::string& zolvane_home) {
  hc::Source s;
  s.Path = path;
  const bool claude = ClaudeForm(harness);
  s.Format = claude ? hc::FormatClaudeJSON : hc::FormatCodexTOML;
  // The root follows the scope: a project file is bounded by the project folder, not by the
  // harness's home, where it need not lie.
  if (scope == kScopeProject && !project.empty())
    s.AllowlistRoot = project;
  else
    s.AllowlistRoot = paths.Home;
  s.Home = zolvane_home;
  const runtimeinfo::Descriptor* row = SettingsRow(harness);
  s.BackupKind = row != nullptr ? std::string(row->guided_settings.BackupKind) : std::string();
  return s;
}

// One file's contents. Only the member for the harness's own format is filled, and a default Layer
// stands for a file that sets nothing.
struct Layer {
  bool exists = false;
  hc::Fingerprint fingerprint;
  json::Object claude;
  hc::TOMLTable codex;
};

Result<Layer> ReadLayer(const Harness& harness, const hc::Source& source) {
  Layer layer;
  if (Trimmed(source.Path).empty()) return layer;
  ZV_ASSIGN_OR_RETURN(hc::ReadResult read, hc::Read(source));
  layer.fingerprint = read.Fingerprint;
  // From here on the path is the one in the source that Read returned, not the one passed in.
  const std::string& path = read.Source.Path;
  layer.exists = fsutil::Stat(path).ok();
  if (ClaudeForm(harness)) {
    auto bytes = fsutil::ReadFile(path);
    if (!bytes.ok()) {
      // A missing file is a layer without values, and it still carries the fingerprint taken
      // above.
      if (fsutil::IsNotExist(bytes.error())) return layer;
      return Errorf("read {}: {}", path, bytes.error());
    }
    // Caught before decoding, because empty text is not valid JSON and would be reported as a
    // parse error.
    if (bytes->empty()) return layer;
    auto doc = json::Decode(*bytes);
    if (!doc.ok()) return Errorf("parse {}: {}", path, doc.error());
    // A document holding just null sets nothing, like an empty file; other values that are not
    // objects are errors.
    if (doc->is_null()) return layer;
    if (!doc->is_object())
      return Error::New(fmt::format("parse {}: json: cannot unmarshal {} into an object", path,
                                    json::TypeName(*doc)));
    layer.claude = std::move(doc->as_object());
  } else {
    ZV_ASSIGN_OR_RETURN(layer.codex, hc::LoadRawConfig(path));
  }
  return layer;
}

// A blank string counts as unset, so a project model of "  " does not hide the global one. A value
// that counts is returned untrimmed.
std::optional<std::string> NonBlank(const json::Value* v) {
  if (v == nullptr || !v->is_string() || strutil::TrimSpace(v->as_string()).empty())
    return std::nullopt;
  return v->as_string();
}

std::optional<std::string> ClaudeValue(const json::Object& top, const std::string& id) {
  if (id == "model") return NonBlank(top.Find("model"));
  // Splits at the first dot: "permissions.defaultMode" looks for defaultMode inside the
  // permissions object.
  size_t dot = id.find('.');
  // "model" is the one top-level id handled, so a new field without a dot needs its own case or it
  // will always read as unset.
  if (dot == std::string::npos) return std::nullopt;
  const json::Value* parent = top.Find(id.substr(0, dot));
  if (parent == nullptr || !parent->is_object()) return std::nullopt;
  const json::Value* member = parent->Get(id.substr(dot + 1));
  if (id == "telemetry.enabled") {
    if (member == nullptr) return std::nullopt;
    // An explicit null reads as "false", whereas a missing member is unset and a value of another
    // type is ignored.
    if (member->is_null()) return std::string("false");
    if (!member->is_bool()) return std::nullopt;
    return std::string(member->as_bool() ? "true" : "false");
  }
  return NonBlank(member);
}

// Apart from features.hooks, which sits in a nested table, ids are looked up as top-level keys and
// must hold strings. A value of the wrong type reads as unset rather than as an error.
std::optional<std::string> CodexValue(const hc::TOMLTable& doc, const std::string& id) {
  if (id == "features.hooks") {
    const hc::TOMLValue* v = hc::LookupTOML(doc, {"features", "hooks"});
    if (v == nullptr || v->AsBool() == nullptr) return std::nullopt;
    return std::string(*v->AsBool() ? "true" : "false");
  }
  auto it = doc.find(id);
  if (it == doc.end() || !it->second.IsString()) return std::nullopt;
  const std::string& s = *it->second.AsString();
  if (strutil::TrimSpace(s).empty()) return std::nullopt;
  return s;
}

std::optional<std::string> LayerValue(const Harness& harness, const Layer& layer,
                                      const std::string& id) {
  return ClaudeForm(harness) ? ClaudeValue(layer.claude, id) : CodexValue(layer.codex, id);
}

// Go's boolean spellings.
std::optional<bool> ParseBool(std::string_view s) {
  // Only these exact spellings count; "yes" or "tRUE" gives no value, which BuildEdit turns into
  // an error.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

struct Edit {
  // Usually the field's id, but a status line edit names the whole statusLine object instead.
  std::string key;
  json::Value value;  // null when clearing
  bool clear = false;
};

// Turns the request's text into a typed value for one key. The text is trimmed first, so the blank
// checks below also catch input made of spaces.
Result<Edit> BuildEdit(const FieldSchema& row, const MutationRequest& req) {
  // Clearing comes before any check of the value, so a request to clear may carry any text.
  if (req.Clear) return Edit{row.ID, json::Value(), true};
  std::string v = Trimmed(req.Value);
  if (row.Type == "string") {
    if (row.ID == "statusLine.command") {
      // An empty command switches the status line off altogether.
      if (v.empty()) return Edit{"statusLine", json::Value(), true};
      // Command and type are written together as one object, because the edit is keyed to
      // statusLine and not to the command inside it.
      json::Object line;
      line.Append("command", json::Value(v));
      line.Append("type", json::Value("command"));
      return Edit{"statusLine", json::Value(std::move(line)), false};
    }
    if (v.empty()) return Error::New(fmt::format("{} must not be empty", row.Label));
    return Edit{row.ID, json::Value(v), false};
  }
  if (row.Type == "boolean") {
    std::optional<bool> b = ParseBool(v);
    if (!b) return Error::New(fmt::format("{} must be true or false", row.Label));
    // Stores a real boolean, not the text: " True " is trimmed, matches "True" and is written as
    // true.
    return Edit{row.ID, json::Value(*b), false};
  }
  if (row.Type == "enum") {
    if (v.empty()) return Error::New(fmt::format("{} is required", row.Label));
    // Compares with the stored value, not the label, so "plan" is accepted and "Plan only" is
    // refused.
    bool known = std::any_of(row.Choices.begin(), row.Choices.end(),
                             [&](const FieldChoice& c) { return c.Value == v; });
    if (!known)
      return Error::New(fmt::format("invalid value {} for {}", strutil::Quote(v), row.Label));
    return Edit{row.ID, json::Value(v), false};
  }
  // No row in Fields() gets here; it catches a new row whose type has no branch above.
  return Error::New(fmt::format("unsupported field type {}", strutil::Quote(row.Type)));
}

// Everything preview and apply need once a request has passed its checks: the target file, its
// state when read, and the edit.
struct Prepared {
  hc::Source source;
  hc::Fingerprint fingerprint;
  Edit edit;
};

// Checks a request and builds its edit without writing. The cheap table checks come first, so an
// unknown field or scope is refused before any path is resolved.
Result<Prepared> Prepare(const MutationRequest& req) {
  const std::string id = Trimmed(req.Field);
  const FieldSchema* row = nullptr;
  // Both harness and id must match, as "model" exists for each harness. The pointer stays valid
  // because Fields() returns a static vector.
  for (const FieldSchema& f : Fields())
    if (f.Harness == req.Harness && f.ID == id) row = &f;
  if (row == nullptr)
    return Error::New(
        fmt::format("field {} is not allowlisted for {}", strutil::Quote(req.Field), req.Harness));
  if (std::find(row->Scopes.begin(), row->Scopes.end(), req.Scope) == row->Scopes.end())
    return Error::New(
        fmt::format("field {} cannot be edited at {} scope", strutil::Quote(row->ID), req.Scope));
  // Works on a copy, in which the request's own zv home replaces the one in Paths.
  PathContext paths = req.Paths;
  paths.ZolvaneHome = Trimmed(req.ZolvaneHome);
  // Resolved for global edits too, so a project folder that is not allowed rejects the request
  // whatever its scope.
  ZV_ASSIGN_OR_RETURN(std::string project,
                      paths.ResolveProjectDir(ctx::Context::Background(), req.ProjectDir));
  ZV_ASSIGN_OR_RETURN(ResolvedPaths resolved, ResolvePaths(req.Harness, project, paths));
  std::string target = resolved.global;
  if (req.Scope == kScopeProject) {
    // Reached when the request names no project folder and the context has no working directory to
    // fall back on.
    if (resolved.project.empty()) return Error::New("project scope requires a project directory");
    target = resolved.project;
  }
  Prepared out;
  out.source = SourceFor(req.Harness, target, req.Scope, project, resolved, paths.ZolvaneHome);
  // Records the file's state before the edit; ApplyMutation expects this state when the caller
  // supplies none.
  ZV_ASSIGN_OR_RETURN(hc::ReadResult read, hc::Read(out.source));
  out.fingerprint = read.Fingerprint;
  ZV_ASSIGN_OR_RETURN(out.edit, BuildEdit(*row, req));
  return out;
}

std::vector<Scope> Both() { return {Scope(kScopeGlobal), Scope(kScopeProject)}; }
std::vector<Scope> GlobalOnly() { return {Scope(kScopeGlobal)}; }

}  // namespace

// Row order is the order in which a snapshot lists the fields. A new row needs an id that
// ClaudeValue or CodexValue can look up and a type that BuildEdit handles.
const std::vector<FieldSchema>& Fields() {
  static const std::vector<FieldSchema> fields = {
      {"model",
       Harness(kClaudeCode),
       "string",
       "Default model",
       "Claude model alias or identifier used when a session starts.",
       Both(),
       {}},
      {"permissions.defaultMode",
       Harness(kClaudeCode),
       "enum",
       "Permission mode",
       "Default permission behavior when no allow/deny rule matches.",
       Both(),
       {{"default", "Ask before actions"},
        {"acceptEdits", "Auto-accept file edits"},
        {"plan", "Plan only"},
        {"dontAsk", "Auto-approve operations"},
        {"bypassPermissions", "Bypass permission checks"}}},
      {"statusLine.command",
       Harness(kClaudeCode),
       "string",
       "Status line command",
       "Shell command that renders the Claude Code status line. Leave empty to disable.",
       GlobalOnly(),
       {}},
      {"telemetry.enabled",
       Harness(kClaudeCode),
       "boolean",
       "Telemetry enabled",
       "Whether Claude Code OpenTelemetry export is enabled.",
       GlobalOnly(),
       {}},
      {"model",
       Harness(kCodex),
       "string",
       "Default model",
       "Codex model identifier used for new sessions.",
       Both(),
       {}},
      {"approval_policy",
       Harness(kCodex),
       "enum",
       "Approval policy",
       "When Codex must pause for human approval.",
       Both(),
       // "untrusted" is not offered: Codex no longer loads a configuration
       // that sets it, so writing it would stop Codex from starting.
       {{"on-request", "Approve boundary crossings"}, {"never", "Never prompt"}}},
      {"sandbox_mode",
       Harness(kCodex),
       "enum",
       "Sandbox mode",
       "Filesystem and network isolation level for generated commands.",
       Both(),
       {{"read-only", "Read only"},
        {"workspace-write", "Workspace write"},
        {"danger-full-access", "Full access"}}},
      {"features.hooks",
       Harness(kCodex),
       "boolean",
       "Hooks enabled",
       "Whether the Codex hooks subsystem is enabled in config.toml.",
       GlobalOnly(),
       {}},
  };
  return fields;
}

// Leaves out values that are not set instead of writing null or an empty string, so a reader can
// tell unset from blank. The id, global path, scopes, type, label and description are always
// present.
json::Value FieldValueJSON(const FieldValue& f) {
  json::Object o;
  o.Append("id", json::Value(f.ID));
  if (f.GlobalValue) o.Append("globalValue", json::Value(*f.GlobalValue));
  if (f.ProjectValue) o.Append("projectValue", json::Value(*f.ProjectValue));
  if (f.EffectiveValue) o.Append("effectiveValue", json::Value(*f.EffectiveValue));
  if (!f.EffectiveScope.empty()) o.Append("effectiveScope", json::Value(f.EffectiveScope));
  o.Append("globalPath", json::Value(f.GlobalPath));
  if (!f.ProjectPath.empty()) o.Append("projectPath", json::Value(f.ProjectPath));
  json::Array scopes;
  for (const Scope& s : f.Scopes) scopes.emplace_back(s);
  o.Append("scopes", json::Value(std::move(scopes)));
  o.Append("type", json::Value(f.Type));
  o.Append("label", json::Value(f.Label));
  o.Append("description", json::Value(f.Description));
  if (!f.Choices.empty()) {
    json::Array choices;
    for (const FieldChoice& c : f.Choices)
      choices.emplace_back(
          json::Object{{"value", json::Value(c.Value)}, {"label", json::Value(c.Label)}});
    o.Append("choices", json::Value(std::move(choices)));
  }
  return json::Value(std::move(o));
}

// A single static instance gives callers one fixed error to match against.
const Error& ErrMutationRejected() {
  static const Error e =
      Error::Sentinel("guidedsettings: mutation rejected before any write was attempted");
  return e;
}

const Error& ErrProjectDirNotAllowed() {
  static const Error e = Error::Sentinel("project directory is not allowed");
  return e;
}

// A requested folder must pass the allowlist. The fallback to CWD needs no check, as
// AllowedProjectDir accepts that folder anyway. With neither, the empty string means no project
// and is not an error.
Result<std::string> PathContext::ResolveProjectDir(const ctx::Context& ctx,
                                                   std::string_view requested) const {
  std::string req = Trimmed(requested);
  if (!req.empty()) {
    ZV_ASSIGN_OR_RETURN(std::string dir, CanonicalDir(req));
    if (AllowedProjectDir(ctx, *this, dir)) return dir;
    // Wraps the sentinel so callers can recognise the refusal, and quotes the folder as requested,
    // not as resolved.
    return Error::Wrapping(
        fmt::format("{}: {}", ErrProjectDirNotAllowed().Message(), strutil::Quote(req)),
        {ErrProjectDirNotAllowed()});
  }
  if (!Trimmed(CWD).empty()) return CanonicalDir(CWD);
  return std::string();
}

// The two layers differ in how failure is treated: an error in the global file ends the call,
// while a validation error in the project file is only recorded in the snapshot.
Result<SettingsSnapshot> ReadSnapshot(const Harness& harness, std::string_view project_dir,
                                      std::string_view zolvane_home, PathContext paths) {
  paths.ZolvaneHome = Trimmed(zolvane_home);
  ZV_ASSIGN_OR_RETURN(std::string project,
                      paths.ResolveProjectDir(ctx::Context::Background(), project_dir));
  ZV_ASSIGN_OR_RETURN(ResolvedPaths resolved, ResolvePaths(harness, project, paths));

  SettingsSnapshot snap;
  snap.Harness = harness;
  snap.GlobalPath = resolved.global;
  snap.ProjectPath = resolved.project;
  ZV_ASSIGN_OR_RETURN(Layer global,
                      ReadLayer(harness, SourceFor(harness, resolved.global, kScopeGlobal, project,
                                                   resolved, paths.ZolvaneHome)));
  snap.GlobalExists = global.exists;
  snap.GlobalFingerprint = global.fingerprint;

  // Stays empty if the project file is refused, so its fields then show no project value and the
  // global ones take effect.
  Layer projectLayer;
  if (!resolved.project.empty()) {
    auto read = ReadLayer(harness, SourceFor(harness, resolved.project, kScopeProject, project,
                                             resolved, paths.ZolvaneHome));
    if (read.ok()) {
      projectLayer = std::move(read).value();
      snap.ProjectExists = projectLayer.exists;
      snap.ProjectFingerprint = projectLayer.fingerprint;
    } else if (errors::As<hc::ValidationError>(read.error())) {
      // A project file the user cannot edit here still leaves the global
      // values to show.
      snap.ProjectError = read.error().Message();
    } else {
      // Other failures, such as a parse error, are not tolerated, because the effective values
      // would then be shown without what the project sets.
      return read.error();
    }
  }

  for (const FieldSchema& row : Fields()) {
    if (row.Harness != harness) continue;
    FieldValue f;
    f.ID = row.ID;
    f.GlobalValue = LayerValue(harness, global, row.ID);
    if (!resolved.project.empty()) f.ProjectValue = LayerValue(harness, projectLayer, row.ID);
    // The project value wins when set. Global "never" with project "on-request" gives "on-request"
    // at project scope; without the project value it gives "never" at global scope.
    f.EffectiveValue = f.ProjectValue ? f.ProjectValue : f.GlobalValue;
    // Also says global when neither layer sets the field, so read it together with EffectiveValue,
    // which is then empty.
    f.EffectiveScope = Scope(f.ProjectValue ? kScopeProject : kScopeGlobal);
    f.GlobalPath = resolved.global;
    f.ProjectPath = resolved.project;
    f.Scopes = row.Scopes;
    f.Type = row.Type;
    f.Label = row.Label;
    f.Description = row.Description;
    f.Choices = row.Choices;
    snap.Fields.push_back(std::move(f));
  }
  return snap;
}

// Writes nothing. The returned fingerprint can be sent back in the request to ApplyMutation, which
// ties the change to the state that was previewed.
Result<MutationPreview> PreviewMutation(const MutationRequest& request) {
  ZV_ASSIGN_OR_RETURN(Prepared p, Prepare(request));
  ZV_ASSIGN_OR_RETURN(hc::PreviewResult preview,
                      hc::PreviewSetting(p.source, p.edit.key, p.edit.value, p.edit.clear));
  MutationPreview out;
  out.Path = preview.Path;
  out.Changed = preview.Changed;
  // Both sides are redacted because the preview carries file content back to the caller, which may
  // include values other than the edited one.
  out.Before = hc::RedactPreviewPayload(preview.Before, p.source.Format);
  out.After = hc::RedactPreviewPayload(preview.After, p.source.Format);
  out.Fingerprint = p.fingerprint;
  out.Warnings = std::move(preview.Warnings);
  return out;
}

Result<MutationOutcome> ApplyMutation(const MutationRequest& request) {
  // Every check runs again here, so applying does not depend on an earlier preview.
  auto prepared = Prepare(request);
  // Only failures from this step carry ErrMutationRejected, next to their cause. Errors from
  // ApplySetting come back without it, so callers can tell a refused request from a failed
  // attempt.
  if (!prepared.ok())
    return Error::Wrapping(
        fmt::format("{}: {}", ErrMutationRejected().Message(), prepared.error().Message()),
        {ErrMutationRejected(), prepared.error()});
  const Prepared& p = *prepared;
  // Without a fingerprint from the caller, the one just read is used, which covers only changes
  // made since Prepare and not those made since a preview.
  const hc::Fingerprint& expected =
      request.Fingerprint.empty() ? p.fingerprint : request.Fingerprint;
  hc::SettingApplyOptions opts;
  opts.AcceptRewrite = request.AcceptRewrite;
  ZV_ASSIGN_OR_RETURN(
      hc::SettingOutcome outcome,
      hc::ApplySetting(p.source, expected, p.edit.key, p.edit.value, p.edit.clear, opts));
  MutationOutcome out;
  out.Changed = outcome.Changed;
  out.Path = outcome.Path;
  out.BackupPath = outcome.BackupPath;
  return out;
}

}  // namespace zv::guidedsettings
