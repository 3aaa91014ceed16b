/*
 * Serves the page's kit calls by parsing JSON arguments, running the matching listing or
 * activation, and turning the answer back into JSON. Each bound method stops at the first error,
 * so an argument that fails to parse never reaches the loader or the installer. The local and
 * remote activations check the kit id, settle the runtime, run the install and pass its result to
 * Finish, which writes the activity record and marks install state stale. Graphs, targeted
 * activation and invalidation are optional loader abilities found by dynamic_cast, so a loader
 * without them can still list kits.
 */
#include "gui/api/kits.h"

#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "insight/activitylog/activitylog.h"
#include "kits/kitengine/errors.h"
#include "secrets/auth/store.h"

namespace zv::api {
namespace {

json::Value Strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const std::string& s : v) a.emplace_back(s);
  return json::Value(std::move(a));
}

// A missing or null key yields an empty list, but a wrong type is an error, not an empty list,
// because a skill filter lost in silence would change the request. One bad element rejects the
// whole list: ["a", 3] fails and does not become ["a"].
Result<std::vector<std::string>> StringList(const json::Value& v, const char* key) {
  std::vector<std::string> out;
  const json::Value* m = v.Get(key);
  if (m == nullptr || m->is_null()) return out;
  if (!m->is_array()) return Errorf("kits: {} must be a list of strings", key);
  for (const json::Value& s : m->as_array()) {
    if (!s.is_string()) return Errorf("kits: {} must be a list of strings", key);
    out.push_back(s.as_string());
  }
  return out;
}

// More lenient than StringList: a missing key or a value that is not a JSON boolean, such as
// "true" or 1, reads as false. Flags like force and transitionApproved are therefore set only by a
// real true.
bool Flag(const json::Value& v, const char* key) {
  const json::Value* m = v.Get(key);
  return m != nullptr && m->is_bool() && m->as_bool();
}

// init_prefix changes only the wording of a failure, putting "init: " in front of the validator's
// message; the rule applied to the id is the same either way.
Error CheckKitID(const std::string& kit, bool init_prefix) {
  Error err = kitloader::ValidateInstallableKitID(kit);
  if (err.ok() || !init_prefix) return err;
  return Errorf("init: {}", err);
}

}  // namespace

// Checks only the shape of the request. The kit id is validated later by the activation method,
// and blank runtimes are dealt with in ActivationRuntime, so a parsed request is not yet a valid
// one.
Result<RemoteKitActivationDTO> ActivationFromJSON(const json::Value& v) {
  if (!v.is_object()) return Error::New("kits: activation request must be an object");
  RemoteKitActivationDTO r;
  r.KitID = v.GetString("kitId");
  r.Target = v.GetString("target");
  r.Runtime = v.GetString("runtime");
  r.ProjectDir = v.GetString("projectDir");
  r.RegistryURL = v.GetString("registryUrl");
  r.Channel = v.GetString("channel");
  r.Version = v.GetString("version");
  r.Global = Flag(v, "global");
  r.Force = Flag(v, "force");
  r.PluginMode = Flag(v, "pluginMode");
  r.TransitionApproved = Flag(v, "transitionApproved");
  Result<std::vector<std::string>> skills = StringList(v, "skills");
  if (!skills.ok()) return skills.error();
  Result<std::vector<std::string>> excluded = StringList(v, "excludeSkills");
  if (!excluded.ok()) return excluded.error();
  r.Skills = std::move(*skills);
  r.ExcludeSkills = std::move(*excluded);
  return r;
}

// Writes the same keys that ActivationFromJSON reads, so a new field has to be added to both or it
// is lost when a request is stored and read back. The four flags are written even when false,
// while empty lists are left out because the reader turns a missing list into an empty one.
json::Value ActivationToJSON(const RemoteKitActivationDTO& r) {
  json::Object o{{"kitId", r.KitID}, {"target", r.Target}};
  auto opt = [&](const char* k, const std::string& s) {
    if (!s.empty()) o.Set(k, s);
  };
  opt("runtime", r.Runtime);
  opt("projectDir", r.ProjectDir);
  opt("registryUrl", r.RegistryURL);
  opt("channel", r.Channel);
  opt("version", r.Version);
  o.Set("global", r.Global);
  o.Set("force", r.Force);
  o.Set("pluginMode", r.PluginMode);
  o.Set("transitionApproved", r.TransitionApproved);
  if (!r.Skills.empty()) o.Set("skills", Strings(r.Skills));
  if (!r.ExcludeSkills.empty()) o.Set("excludeSkills", Strings(r.ExcludeSkills));
  return json::Value(std::move(o));
}

// Zero skill counts and empty lists are left out, so a reader must take a missing skillsSelected
// as 0. filesWritten and success are present in every result, including a failed one.
json::Value InitResultToJSON(const InitResultDTO& r) {
  json::Object o{{"kit", r.Kit},         {"target", r.Target}, {"mode", r.Mode},
                 {"installMode", r.InstallMode}, {"scope", r.Scope}, {"outDir", r.OutDir},
                 {"filesWritten", r.FilesWritten}};
  if (r.SkillsSelected != 0) o.Set("skillsSelected", r.SkillsSelected);
  if (r.SkillsAvailable != 0) o.Set("skillsAvailable", r.SkillsAvailable);
  if (!r.Warnings.empty()) o.Set("warnings", Strings(r.Warnings));
  if (!r.Notices.empty()) o.Set("notices", Strings(r.Notices));
  o.Set("success", r.Success);
  if (!r.SnapshotID.empty()) o.Set("snapshotId", r.SnapshotID);
  return json::Value(std::move(o));
}

InitResultDTO InitResultFromOutcome(const kitengine::InstallOutcome& o) {
  const framework::InstallResult& res = o.Result;
  InitResultDTO out;
  out.Kit = res.Kit;
  out.Target = res.Target;
  out.Mode = res.Mode;
  out.InstallMode = res.InstallMode;
  out.Scope = res.Scope;
  out.OutDir = res.OutDir;
  out.FilesWritten = res.FilesWritten;
  out.SkillsSelected = res.SkillsSelected;
  out.SkillsAvailable = res.SkillsAvailable;
  out.Warnings = o.Warnings;
  out.Notices = o.Notices;
  out.Success = res.Success;
  out.SnapshotID = !res.ClaudeSnapshot.empty() ? res.ClaudeSnapshot : res.ForceSnapshot;
  return out;
}

// Only Runtime is trimmed. With Runtime "  " and Target "codex" the result is "codex", but a
// Target with spaces around it comes back with them.
std::string ActivationRuntime(const RemoteKitActivationDTO& req) {
  std::string runtime(strutil::TrimSpace(req.Runtime));
  return runtime.empty() ? req.Target : runtime;
}

KitsAPI::KitsAPI(std::shared_ptr<Loader> loader, std::string version, std::string home,
                 KitsDeps deps)
    : loader_(std::move(loader)),
      currentVersion_(strutil::TrimSpace(version)),
      home_(std::move(home)),
      deps_(std::move(deps)) {
  // Unset slots are filled here so the methods can call them without a test. The default opens and
  // loads the store on each call, so this object keeps no session between activations.
  if (!deps_.LoadSession) {
    deps_.LoadSession = []() -> Result<auth::Session> {
      Result<auth::Store> store = auth::DefaultAppStore();
      if (!store.ok()) return store.error();
      return store->Load();
    };
  }
  if (!deps_.InstallRemote) {
    deps_.InstallRemote = [](const ctx::Context& c, const std::string& kit,
                             const std::string& runtime, const RemoteKitActivationDTO& req,
                             const std::string& current_version,
                             const kitengine::InstallModeOptions& mode) {
      // req.Version is the kit version asked for and current_version is the running program's;
      // both are strings, so swapping them would still compile. The runtime passed is the one
      // already settled by ActivationRuntime, not req.Runtime, which may be blank.
      return kitengine::InstallRemoteKitWithOptions(
          c, kit, runtime, req.RegistryURL, req.Global, req.Channel, req.Version, req.ProjectDir,
          req.Force, current_version, {req.Skills, req.ExcludeSkills}, mode);
    };
  }
}

// Best effort: a loader that does not implement the invalidator interface is passed over without
// an error.
void KitsAPI::InvalidateInstallState() {
  if (auto* inv = dynamic_cast<KitInstallStateInvalidator*>(loader_.get())) {
    inv->InvalidateListKitsInstallState();
  }
}

Result<std::vector<KitDTO>> KitsAPI::ListKits() {
  Result<std::vector<KitDTO>> all = loader_->ListKits(ctx::Context::Background());
  if (!all.ok()) return all.error();
  std::vector<KitDTO> out;
  for (KitDTO& k : *all) {
    // The core kit is dropped from the page's list even when the loader returns it; the other kits
    // keep the loader's order.
    if (k.ID != "core") out.push_back(std::move(k));
  }
  return out;
}

Result<std::vector<SkillDTO>> KitsAPI::ListSkills(const std::string& kit) {
  if (Error err = CheckKitID(kit, false); !err.ok()) return err;
  return loader_->ListSkills(ctx::Context::Background(), kit);
}

Result<skillgraph::Graph> KitsAPI::ListSkillGraph(const skillgraph::Options& opts) {
  // An empty Kit means no single kit was chosen, so it skips the id check. The check comes before
  // the cast, so a bad id is reported as such even when the loader has no graph.
  if (!opts.Kit.empty()) {
    if (Error err = CheckKitID(opts.Kit, false); !err.ok()) return err;
  }
  auto* graphs = dynamic_cast<SkillGraphLoader*>(loader_.get());
  if (graphs == nullptr) return Error::New("skill graph is unavailable");
  return graphs->ListSkillGraph(ctx::Context::Background(), opts);
}

Error KitsAPI::ActivateKit(const std::string& kit) {
  if (Error err = CheckKitID(kit, true); !err.ok()) return err;
  if (Error err = loader_->ActivateKit(ctx::Context::Background(), kit); !err.ok()) return err;
  // This path does not go through Finish, so it has to mark the install state stale itself, and
  // does so only after the loader reports success.
  InvalidateInstallState();
  return {};
}

// Common end of the local and remote activations, with three outcomes. An error is recorded as a
// failure unless it says nothing was attempted, and is returned unchanged. A result with Success
// false is recorded as a failure but still returned as a value. A success also marks the install
// state stale.
Result<InitResultDTO> KitsAPI::Finish(const RemoteKitActivationDTO& req,
                                      const std::string& runtime,
                                      Result<kitengine::InstallOutcome> r) {
  const std::string scope = req.Global ? "global" : "project";
  const ctx::Context bg = ctx::Context::Background();
  if (!r.ok()) {
    // A refusal before the first write changed nothing worth a record.
    if (!Is(r.error(), kitengine::ErrInstallNotAttempted())) {
      activitylog::AppendWrite(bg, home_, false, "kit.install", scope, req.KitID, runtime, 0, "",
                               "");
    }
    return r.error();
  }
  InitResultDTO out = InitResultFromOutcome(*r);
  if (out.Success) InvalidateInstallState();
  // A failed result is recorded with no files and no snapshot whatever it carries: with
  // FilesWritten 12 and Success false the record says 0, while the returned value still says 12.
  activitylog::AppendWrite(bg, home_, out.Success, "kit.install", scope, req.KitID, runtime,
                           out.Success ? out.FilesWritten : 0,
                           out.Success ? out.SnapshotID : "", "");
  return out;
}

Result<InitResultDTO> KitsAPI::ActivateLocalKit(const RemoteKitActivationDTO& req) {
  if (Error err = CheckKitID(req.KitID, true); !err.ok()) return err;
  auto* activator = dynamic_cast<TargetKitActivator*>(loader_.get());
  // Returning here or on a bad id bypasses Finish, so neither refusal is recorded in the activity
  // feed.
  if (activator == nullptr) return Error::New("local kit activation is unavailable");
  const std::string runtime = ActivationRuntime(req);
  return Finish(req, runtime,
                activator->ActivateKitForTarget(ctx::Context::Background(), req.KitID, runtime,
                                                req.ProjectDir, req.Global, req.Force,
                                                req.PluginMode, req.TransitionApproved,
                                                {req.Skills, req.ExcludeSkills}));
}

// The checks run from the id to the version to the session, and all of them return before Finish,
// so a refusal here starts no install and leaves no activity record.
Result<InitResultDTO> KitsAPI::ActivateRemoteKit(const RemoteKitActivationDTO& req) {
  if (Error err = CheckKitID(req.KitID, false); !err.ok()) return err;
  // The constructor trims the version, so one made only of spaces also counts as missing.
  if (currentVersion_.empty()) {
    return Error::New("remote install: current zv version is required");
  }
  Result<auth::Session> session = deps_.LoadSession();
  if (!session.ok()) return session.error();
  // Must come before the session is put into the install options, so that a session refused for
  // this registry URL never reaches the installer.
  if (Error err = auth::CheckSessionRegistry(req.RegistryURL, *session); !err.ok()) return err;
  const std::string runtime = ActivationRuntime(req);
  kitengine::InstallModeOptions mode;
  mode.PluginMode = req.PluginMode;
  mode.TransitionApproved = req.TransitionApproved;
  // Hands on the very session that was checked above; loading it again could pick up a different
  // sign-in that skipped the check.
  mode.RemoteAuthSession = *session;
  return Finish(req, runtime,
                deps_.InstallRemote(ctx::Context::Background(), req.KitID, runtime, req,
                                    currentVersion_, mode));
}

// Each method captures its own shared pointer to the API, so the object lives as long as any bound
// method does. Arguments are matched by position, so their order is part of the contract with the
// page.
std::shared_ptr<BoundObject> BindKitsAPI(std::shared_ptr<KitsAPI> api) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "KitsAPI";
  obj->Methods["ListKits"] = [api](const json::Array&) -> Result<json::Value> {
    Result<std::vector<KitDTO>> kits = api->ListKits();
    if (!kits.ok()) return kits.error();
    json::Array out;
    for (const KitDTO& k : *kits) out.push_back(KitToJSON(k));
    return json::Value(std::move(out));
  };
  obj->Methods["ListSkills"] = [api](const json::Array& args) -> Result<json::Value> {
    Result<std::string> kit = StringArg(args, 0, "ListSkills");
    if (!kit.ok()) return kit.error();
    Result<std::vector<SkillDTO>> skills = api->ListSkills(*kit);
    if (!skills.ok()) return skills.error();
    json::Array out;
    for (const SkillDTO& s : *skills) out.push_back(SkillToJSON(s));
    return json::Value(std::move(out));
  };
  obj->Methods["ListSkillGraph"] = [api](const json::Array& args) -> Result<json::Value> {
    skillgraph::Options opts;
    Result<std::string> kit = StringArg(args, 0, "ListSkillGraph");
    if (!kit.ok()) return kit.error();
    Result<std::string> skill = StringArg(args, 1, "ListSkillGraph");
    if (!skill.ok()) return skill.error();
    opts.Kit = *kit;
    opts.Skill = *skill;
    // Kinds and the heuristic flag are optional. Unlike StringList, this drops entries that are
    // not strings, so ["a", 3] filters by "a" alone.
    if (args.size() > 2 && args[2].is_array()) {
      for (const json::Value& k : args[2].as_array()) {
        if (k.is_string()) opts.Kinds.push_back(k.as_string());
      }
    }
    opts.Heuristic = args.size() > 3 && args[3].is_bool() && args[3].as_bool();
    Result<skillgraph::Graph> g = api->ListSkillGraph(opts);
    if (!g.ok()) return g.error();
    return skillgraph::ToJSON(*g);
  };
  obj->Methods["ActivateKit"] = [api](const json::Array& args) -> Result<json::Value> {
    Result<std::string> kit = StringArg(args, 0, "ActivateKit");
    if (!kit.ok()) return kit.error();
    if (Error err = api->ActivateKit(*kit); !err.ok()) return err;
    return json::Value();
  };
  // Builds the handler for both request-based activations. The flag is captured by value because
  // the handler runs long after this factory call has returned.
  auto activation = [api](bool remote) {
    return [api, remote](const json::Array& args) -> Result<json::Value> {
      if (args.empty()) return Error::New("kits: activation request is required");
      Result<RemoteKitActivationDTO> req = ActivationFromJSON(args[0]);
      if (!req.ok()) return req.error();
      Result<InitResultDTO> r = remote ? api->ActivateRemoteKit(*req) : api->ActivateLocalKit(*req);
      // Only an error result fails the call. An install that ended with Success false reaches the
      // page as a normal value, so the page has to look at its success field.
      if (!r.ok()) return r.error();
      return InitResultToJSON(*r);
    };
  };
  obj->Methods["ActivateLocalKit"] = activation(false);
  obj->Methods["ActivateRemoteKit"] = activation(true);
  return obj;
}

}  // namespace zv::api
