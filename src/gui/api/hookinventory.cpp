/*
 * Serves two related views of hooks: the registrations found in the kits directory and home, which
 * can be switched on or off, and the on/off preferences written in the user's and a project's
 * config.yaml. Registration changes go through Mutate, preference changes through
 * SetHookPreference, and both add an entry to the activity feed under the same operation name.
 * Preferences are read from the files on each request, never cached, so a reply to a change shows
 * what the files then say.
 */
#include "gui/api/hookinventory.h"

#include <map>
#include <set>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "gui/api/localkits.h"
#include "gui/api/projects.h"
#include "insight/activitylog/activitylog.h"
#include "install/configwriter/configwriter.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/yamlx/yamlx.h"
#include "state/config/config.h"

namespace zv::api {
namespace {

constexpr std::string_view kWriteOp = "config.write";
constexpr std::string_view kUserScope = "user";
constexpr std::string_view kProjectScope = "project";

using Leaves = std::map<std::string, bool>;

// The boolean members of the file's top-level "hooks" mapping; a missing
// file has none.
Result<Leaves> ReadHookLeaves(const std::string& path) {
  Leaves out;
  Result<std::string> bytes = fsutil::ReadFile(path);
  if (!bytes.ok()) {
    // Only absence counts as "no preferences"; another read failure is returned, so an unreadable
    // file is not mistaken for an empty one.
    if (fsutil::IsNotExist(bytes.error())) return out;
    return Errorf("hook prefs: read {}: {}", path, bytes.error());
  }
  Result<yamlx::Document> doc = yamlx::Parse(*bytes);
  if (!doc.ok()) return Errorf("hook prefs: parse {}: {}", path, doc.error());
  if (!doc->root || doc->root->IsNull()) return out;
  // An empty document passes as having no preferences, but a list or a bare scalar at the top is
  // an error. A "hooks" member that is missing or not a mapping simply yields none.
  if (!doc->root->IsMapping())
    return Errorf("hook prefs: parse {}: the document is not a mapping", path);
  const yamlx::Node* hooks = doc->root->Get("hooks");
  if (hooks == nullptr || !hooks->IsMapping()) return out;
  for (const yamlx::Pair& p : hooks->pairs()) {
    // Entries that are not plain booleans are passed over without an error: from hooks with a:
    // true and b: [1], only a is returned.
    if (!p.key.IsScalar() || !p.value.IsBool()) continue;
    if (std::optional<bool> b = p.value.AsBool()) out[p.key.text()] = *b;
  }
  return out;
}

// Keeps "unset" apart from "false", so the page can tell a hook switched off in a file from one
// the file does not mention.
std::string Authored(const Leaves& leaves, const std::string& name) {
  auto it = leaves.find(name);
  if (it == leaves.end()) return "unset";
  return it->second ? "true" : "false";
}

// Lists each name found in either file once, sorted, with the project's value winning. With user
// a=true, b=false and project b=true, c=false: a is enabled from the user, b enabled from the
// project, c disabled from the project. A hook named in neither file has no row.
json::Value BuildHookPreferences(const Leaves& user, const Leaves& project) {
  std::set<std::string> names;
  for (const auto& [n, v] : user) names.insert(n);
  for (const auto& [n, v] : project) names.insert(n);
  json::Array out;
  for (const std::string& name : names) {
    auto p = project.find(name);
    const bool from_project = p != project.end();
    // at() cannot throw here: a name absent from project got into the set from user.
    const bool on = from_project ? p->second : user.at(name);
    out.emplace_back(json::Object{{"name", name},
                                  {"authoredUser", Authored(user, name)},
                                  {"authoredProject", Authored(project, name)},
                                  {"effective", on ? "enabled" : "disabled"},
                                  {"source", from_project ? "project" : "user"}});
  }
  return json::Value(std::move(out));
}

// Matches the two words exactly, so "Enabled" or an empty string is an error and never falls back
// to off.
Result<bool> DesiredToBool(const std::string& desired) {
  if (desired == "enabled") return true;
  if (desired == "disabled") return false;
  return Errorf("hook prefs: desired {} must be {} or {}", strutil::Quote(desired), "enabled",
                "disabled");
}

std::string ProjectConfigPath(const std::string& dir) {
  return pathx::Join({dir, std::string(config::kProjectDirName), "config.yaml"});
}

}  // namespace

// Members that may be empty (kit, readOnlyReason, scriptPath, fingerprint) are left out then; the
// others are present in every row.
json::Value HookInventoryToJSON(const browsers::HookSummary& r) {
  json::Object o{{"id", r.ID},           {"name", r.Name},      {"event", r.Event},
                 {"matcher", r.Matcher}, {"harness", r.Harness}};
  if (!r.Kit.empty()) o.Set("kit", r.Kit);
  o.Set("source", r.Source);
  o.Set("origin", r.Origin);
  o.Set("runtime", r.Runtime);
  o.Set("status", r.Status);
  o.Set("mutable", r.Mutable);
  if (!r.ReadOnlyReason.empty()) o.Set("readOnlyReason", r.ReadOnlyReason);
  if (!r.ScriptPath.empty()) o.Set("scriptPath", r.ScriptPath);
  o.Set("identityKey", r.IdentityKey);
  if (!r.Fingerprint.empty()) o.Set("fingerprint", r.Fingerprint);
  return json::Value(std::move(o));
}

// The kits directory is resolved once, here, and used for every later call. A null ctx means the
// background context.
HookInventoryAPI::HookInventoryAPI(const std::string& kits_dir, std::string home,
                                   const ctx::Context* ctx)
    : kitsDir_(ResolveLocalKitsDir(kits_dir)),
      home_(std::move(home)),
      ctx_(ctx != nullptr ? *ctx : ctx::Context::Background()) {}

Result<json::Value> HookInventoryAPI::ListHooks() const {
  Result<std::vector<browsers::HookSummary>> rows = browsers::ListHooks(ctx_, kitsDir_, home_);
  if (!rows.ok()) return rows.error();
  json::Array out;
  for (const browsers::HookSummary& r : *rows) out.push_back(HookInventoryToJSON(r));
  return json::Value(std::move(out));
}

// Passes the page's identityKey and fingerprint on with the wanted state. The reply takes its key,
// status and fingerprint from the mutation's result, not from the request, and names a backup only
// if there was one.
Result<json::Value> HookInventoryAPI::Mutate(const json::Value& request, bool enable) const {
  Result<browsers::HookMutation> done = browsers::MutateHookRegistration(
      ctx_, kitsDir_, home_, request.GetString("identityKey"), enable,
      request.GetString("fingerprint"));
  // A refusal came before any write and leaves no trace in the feed.
  if (done.ok() || !errors::Is(done.error(), browsers::ErrHookMutationRejected())) {
    activitylog::AppendWrite(ctx_, home_, done.ok(), std::string(kWriteOp), "", "", "", 1, "",
                             "");
  }
  if (!done.ok()) return done.error();
  json::Object o{{"identityKey", done->IdentityKey}, {"status", done->Status}};
  if (!done->Fingerprint.empty()) o.Set("fingerprint", done->Fingerprint);
  if (!done->BackupPath.empty()) o.Set("backupPath", done->BackupPath);
  return json::Value(std::move(o));
}

Result<json::Value> HookInventoryAPI::DisableHook(const json::Value& request) const {
  return Mutate(request, false);
}

Result<json::Value> HookInventoryAPI::EnableHook(const json::Value& request) const {
  return Mutate(request, true);
}

Result<std::string> HookInventoryAPI::ProjectDir(const std::string& project_name) const {
  ZV_ASSIGN_OR_RETURN(projectregistry::Entry entry,
                      LookupProjectByName(ctx::Context::Background(), home_, project_name));
  return entry.Dir;
}

Result<json::Value> HookInventoryAPI::GetHookPreferences(const std::string& project_name) const {
  ZV_ASSIGN_OR_RETURN(Leaves user, ReadHookLeaves(pathx::Join({home_, "config.yaml"})));
  // Without a project name this stays empty, so every row's source is "user" and authoredProject
  // reads "unset".
  Leaves project;
  if (!project_name.empty()) {
    ZV_ASSIGN_OR_RETURN(std::string dir, ProjectDir(project_name));
    ZV_ASSIGN_OR_RETURN(project, ReadHookLeaves(ProjectConfigPath(dir)));
  }
  return json::Value(json::Object{{"preferences", BuildHookPreferences(user, project)},
                                  {"projectName", project_name},
                                  {"schemaVersion", 1}});
}

Result<json::Value> HookInventoryAPI::SetHookPreference(const json::Value& request) const {
  const std::string name = request.GetString("name");
  const std::string scope = request.GetString("scope");
  const std::string project_name = request.GetString("projectName");
  // The name and the desired state are checked before the scope is looked at, so a bad request
  // fails before a project's configuration is scaffolded.
  ZV_ASSIGN_OR_RETURN(configwriter::LeafPath leaf, configwriter::HookLeafPath(name));
  ZV_ASSIGN_OR_RETURN(bool on, DesiredToBool(request.GetString("desired")));
  std::string path, kind;
  if (scope == kUserScope) {
    path = pathx::Join({home_, "config.yaml"});
    kind = "config";
  } else if (scope == kProjectScope) {
    ZV_ASSIGN_OR_RETURN(std::string dir, ProjectDir(project_name));
    // The project's file may not exist yet, so the path to write comes from the scaffolding step
    // rather than from ProjectConfigPath.
    ZV_ASSIGN_OR_RETURN(config::ScaffoldResult made, config::ScaffoldProjectConfig(dir));
    path = made.path;
    kind = "project-config";
  } else {
    return Errorf("hook prefs: unknown scope {}; expected {} or {}", strutil::Quote(scope),
                  kUserScope, kProjectScope);
  }
  const yamlx::Node value = yamlx::Node::Bool(on);
  Result<configwriter::SetLeafResult> set =
      configwriter::SetLeaf(home_, path, kind, leaf, &value, false);
  // Logged whether or not the write succeeded, with the outcome passed along. Requests refused
  // earlier, for a bad name, state, scope or project, return before this and leave no entry.
  activitylog::AppendWrite(ctx::Context::Background(), home_, set.ok(), std::string(kWriteOp),
                           scope, "", "", 1, "", "");
  if (!set.ok()) return set.error();
  // The reply re-reads the files, and uses the project name even for a user-scope change. Enabling
  // a hook for the user while the project disables it therefore still shows it as disabled, with
  // source "project".
  return GetHookPreferences(project_name);
}

std::shared_ptr<BoundObject> BindHookInventoryAPI(std::shared_ptr<HookInventoryAPI> api) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "HookInventoryAPI";
  // The method closures below capture this helper by value, since they outlive this function. It
  // returns a copy of the argument and names the method in its error.
  auto object_arg = [](const json::Array& args, std::string_view method) -> Result<json::Value> {
    if (args.empty() || !args[0].is_object())
      return Errorf("{}: argument 1 must be an object", method);
    return args[0];
  };
  obj->Methods["ListHooks"] = [api](const json::Array&) { return api->ListHooks(); };
  obj->Methods["DisableHook"] = [api, object_arg](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(json::Value req, object_arg(args, "DisableHook"));
    return api->DisableHook(req);
  };
  obj->Methods["EnableHook"] = [api, object_arg](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(json::Value req, object_arg(args, "EnableHook"));
    return api->EnableHook(req);
  };
  obj->Methods["GetHookPreferences"] = [api](const json::Array& args) -> Result<json::Value> {
    // The page may leave the project out for the user level alone.
    if (args.empty() || args[0].is_null()) return api->GetHookPreferences("");
    ZV_ASSIGN_OR_RETURN(std::string project, StringArg(args, 0, "GetHookPreferences"));
    return api->GetHookPreferences(project);
  };
  obj->Methods["SetHookPreference"] = [api,
                                       object_arg](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(json::Value req, object_arg(args, "SetHookPreference"));
    return api->SetHookPreference(req);
  };
  return obj;
}

}  // namespace zv::api
