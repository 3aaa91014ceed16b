/*
 * Builds the JSON project views out of the registry, the project folders and a scan of session
 * stores, and carries out adding, removing and folder picking. A listing makes one Summary per
 * registry entry, has Merge fold the result of Activity into them, and encodes with SummaryJSON;
 * List keeps the registered side and ListDiscovered what is left over. Get and GetProjectConfig
 * start from LookupProjectByName instead and read the manifest without the scan. Projects shares
 * two pieces of state between calls under separate locks, the scan with its roots and the window's
 * context, so a long scan does not hold up SelectFolder. Until SetActivityRoots supplies roots,
 * Activity returns nothing and listings show no sessions.
 */
#include "gui/api/projects.h"

#include <map>

#include "base/pathx/pathx.h"
#include "base/timefmt/timefmt.h"
#include "core/projects/detect.h"
#include "core/projects/enrich.h"
#include "core/projects/ownership.h"
#include "platform/fsutil/file.h"

namespace zv::api {

using strutil::Key;
using strutil::KeyCase;

namespace {

constexpr auto kActivityCacheFor = std::chrono::seconds(30);

// An unset time becomes "", which SummaryJSON takes as the sign to leave the member out. Fractions
// are floored away: 10:00:05.9 is sent as second 05.
std::string Seconds(projects::ActivityTime t) {
  if (t == projects::ActivityTime{}) return "";
  return timefmt::FormatRFC3339NanoUTC(std::chrono::floor<std::chrono::seconds>(t));
}

// A path that cannot be examined counts as no folder, so callers need no error path of their own.
bool IsFolder(const std::string& path) {
  Result<fsutil::FileInfo> info = fsutil::Stat(path);
  return info.ok() && info->IsDir();
}

// Reduces registry errors to the three texts the page knows. The ambiguous-name error is returned
// as the bare sentinel, without whatever detail the original carried, and every other failure
// becomes "unavailable", so its cause is lost here.
Error MapLookup(const Error& err) {
  if (errors::Is(err, projectregistry::ErrProjectNotFound())) {
    return Error::New("projects: project not found");
  }
  if (errors::Is(err, projectregistry::ErrAmbiguousProjectName())) {
    return projectregistry::ErrAmbiguousProjectName();
  }
  return Error::New("projects: project registry unavailable");
}

// A project summary under construction: the page's members in their order.
struct Summary {
  std::string Name, Dir, RegisteredAt, UpdatedAt;
  bool Exists = false;
  // Only Registered replaces this default, so a discovered folder is sent as "missing" with zero
  // file counts.
  std::string ManifestStatus = "missing";
  int64_t TrackedFiles = 0, UserModified = 0;
  std::string DriftFingerprint;
  projects::Detection Detected;
  bool Discovered = false;
  int64_t SessionCount = 0;
  std::string LastActivity;
  std::optional<std::vector<projects::RuntimeActivity>> Runtimes;  // none: null
};

json::Value SummaryJSON(const Summary& s) {
  json::Object o{{"name", s.Name},
                 {"dir", s.Dir},
                 {"registeredAt", s.RegisteredAt},
                 {"updatedAt", s.UpdatedAt},
                 {"exists", s.Exists},
                 {"manifestStatus", s.ManifestStatus},
                 {"trackedFiles", s.TrackedFiles},
                 {"userModified", s.UserModified}};
  // Empty optional texts are left out of the object rather than sent as "", here and for
  // lastActivity below.
  if (!s.DriftFingerprint.empty()) o.Set("driftFingerprint", s.DriftFingerprint);
  o.Set("detectedKits", DetectionKits(s.Detected));
  o.Set("runtimeSurfaces", DetectionSurfaces(s.Detected));
  o.Set("projectScopedInstalls", DetectionInstalls(s.Detected));
  o.Set("discovered", s.Discovered);
  o.Set("sessionCount", s.SessionCount);
  if (!s.LastActivity.empty()) o.Set("lastActivity", s.LastActivity);
  // Null and an empty list are different answers: null means the summary never went through a scan
  // merge, as in Add's reply, while [] means it did and no sessions were found.
  if (!s.Runtimes) {
    o.Set("activityRuntimes", json::Value());
  } else {
    json::Array a;
    for (const projects::RuntimeActivity& r : *s.Runtimes) {
      json::Object ro{{"runtime", r.Runtime}, {"sessions", r.Sessions}};
      if (std::string at = Seconds(r.LastActivity); !at.empty()) ro.Set("lastActivity", at);
      a.emplace_back(std::move(ro));
    }
    o.Set("activityRuntimes", json::Value(std::move(a)));
  }
  return json::Value(std::move(o));
}

// Fills everything except the activity members, which stay at zero and null until Merge sees the
// summary. Enrich and Detect run for each entry, so the cost grows with the number of registered
// projects.
Summary Registered(const projectregistry::Entry& e) {
  projects::EnrichedProject p = projects::Enrich(ctx::Context::Background(), e);
  Summary s;
  s.Name = e.Name;
  s.Dir = e.Dir;
  s.RegisteredAt = p.RegisteredAt;
  s.UpdatedAt = p.UpdatedAt;
  s.Exists = p.Exists;
  s.ManifestStatus = p.ManifestStatus;
  s.TrackedFiles = p.TrackedFiles;
  s.UserModified = p.UserModified;
  s.DriftFingerprint = p.DriftFingerprint;
  s.Detected = projects::Detect(e.Dir);
  return s;
}

void Apply(Summary& s, const projects::ActivityProject& a) {
  s.SessionCount = a.Sessions;
  s.LastActivity = Seconds(a.LastActivity);
  s.Runtimes = a.Runtimes;
}

// Whether some reference folder lies strictly inside dir.
bool HoldsAny(const std::string& dir, const std::vector<std::string>& refs) {
  const std::string base = pathx::Clean(dir);
  // The closing slash keeps the match on whole path parts: "/w/app" holds "/w/app/lib" but not
  // "/w/app2". The root already ends in one, and "//" would match nothing.
  const std::string prefix = base == "/" ? base : base + "/";
  for (const std::string& r : refs) {
    const std::string ref = pathx::Clean(r);
    // The inequality matters for the root: "/" starts with the prefix "/" and would otherwise
    // count as lying inside itself.
    if (ref != base && ref.starts_with(prefix)) return true;
  }
  return false;
}

// Merges the scan into the registered summaries and returns the discovered
// ones, with the folders that only contain known projects hidden.
std::vector<Summary> Merge(std::vector<Summary>& registered,
                           const std::vector<projects::ActivityProject>& activity) {
  // Maps a project's root to its position in registered. When two entries share a root, the later
  // one takes the slot and gets the activity, and the earlier one keeps zero sessions.
  std::map<std::string, size_t> by_root;
  for (size_t i = 0; i < registered.size(); ++i) {
    // Set for all entries before matching, so a registered project without sessions is sent [] and
    // not null.
    registered[i].Runtimes.emplace();
    const std::string root = projects::ProjectRoot(registered[i].Dir);
    // An entry with no root cannot be matched to activity, but its Dir still counts as a reference
    // folder further down.
    if (!root.empty()) by_root[root] = i;
  }
  std::vector<Summary> discovered;
  for (const projects::ActivityProject& a : activity) {
    if (auto it = by_root.find(a.Dir); it != by_root.end()) {
      Apply(registered[it->second], a);
      continue;
    }
    // Session stores can name folders that are gone from disk; those are dropped instead of listed
    // as missing.
    if (!IsFolder(a.Dir)) continue;
    Summary s;
    s.Name = pathx::Base(a.Dir);
    s.Dir = a.Dir;
    s.Exists = true;
    s.Discovered = true;
    s.Detected = projects::Detect(a.Dir);
    Apply(s, a);
    discovered.push_back(std::move(s));
  }
  // The references are gathered in full before anything is filtered, so the outcome does not
  // depend on the scan's order. They are the registered folders plus the discovered repository
  // roots; a plain discovered folder is not one and hides nothing.
  std::vector<std::string> refs;
  for (const Summary& s : registered) refs.push_back(s.Dir);
  std::vector<bool> repo(discovered.size());
  for (size_t i = 0; i < discovered.size(); ++i) {
    repo[i] = projects::IsRepositoryRoot(discovered[i].Dir);
    if (repo[i]) refs.push_back(discovered[i].Dir);
  }
  std::vector<Summary> kept;
  for (size_t i = 0; i < discovered.size(); ++i) {
    // A repository root stays even when it contains other projects. Say the scan finds /w, /w/app
    // and /w/notes, and only /w/app is a repository: /w holds a reference and is hidden, while
    // /w/app and /w/notes are kept. Moving the summary out is fine because refs holds its own
    // copies of the paths.
    if (repo[i] || !HoldsAny(discovered[i].Dir, refs)) kept.push_back(std::move(discovered[i]));
  }
  return kept;
}

json::Value ManifestJSON(const std::vector<projects::ManifestFile>& files) {
  json::Array a;
  for (const projects::ManifestFile& f : files) {
    a.emplace_back(json::Object{{"relPath", f.RelPath},
                                {"sha256", f.SHA256},
                                {"createdBy", f.CreatedBy},
                                {"installedAt", f.InstalledAt}});
  }
  return json::Value(std::move(a));
}

}  // namespace

json::Value DetectionKits(const projects::Detection& d) {
  json::Array a;
  for (const std::string& k : d.KitIDs) a.emplace_back(k);
  return json::Value(std::move(a));
}

// Only the two-word member names go through Key; "runtime" reads the same in either case. A
// surface without a settings or install path lacks that member.
json::Value DetectionSurfaces(const projects::Detection& d, KeyCase keys) {
  json::Array a;
  for (const projects::RuntimeSurface& s : d.Surfaces) {
    json::Object o{{"runtime", s.Runtime}};
    if (!s.SettingsPath.empty()) o.Set(Key(keys, "settingsPath"), s.SettingsPath);
    if (!s.InstallPath.empty()) o.Set(Key(keys, "installPath"), s.InstallPath);
    a.emplace_back(std::move(o));
  }
  return json::Value(std::move(a));
}

json::Value DetectionInstalls(const projects::Detection& d, KeyCase keys) {
  json::Array a;
  for (const projects::KitInstall& i : d.Installs)
    a.emplace_back(
        json::Object{{Key(keys, "kitId"), i.KitID}, {"runtime", i.Runtime}, {"path", i.Path}});
  return json::Value(std::move(a));
}


// The name is checked before the registry is read, and that check's error is returned as it is.
// Only errors from the registry itself pass through MapLookup.
Result<projectregistry::Entry> LookupProjectByName(const ctx::Context& ctx,
                                                   const std::string& home,
                                                   const std::string& name) {
  if (Error err = projects::ValidateProjectName(name); !err.ok()) return err;
  Result<projectregistry::Entry> e = projectregistry::GetByNameFrom(ctx, home, name);
  if (!e.ok()) return MapLookup(e.error());
  return e;
}

// The roots start out unset and the clock is the system's, which SetClock can replace. An empty
// picker is allowed; see SelectFolder.
Projects::Projects(std::string home, ctx::Context app_ctx, ProjectFolderPicker picker)
    : home_(std::move(home)),
      appCtx_(std::move(app_ctx)),
      picker_(std::move(picker)),
      now_([] { return std::chrono::system_clock::now(); }) {}

// Takes the same lock as the scan, so a change of roots waits for a running scan to end. Dropping
// the cache in the same step keeps results of the old roots from being served for the new ones.
void Projects::SetActivityRoots(std::optional<projects::ActivityRoots> roots) {
  std::lock_guard lock(activityMu_);
  roots_ = std::move(roots);
  cache_.reset();
}

void Projects::SetContext(ctx::Context app_ctx) {
  std::lock_guard lock(ctxMu_);
  appCtx_ = std::move(app_ctx);
}

std::vector<projects::ActivityProject> Projects::Activity() {
  // Held through the scan: a second caller waits and reads the cache.
  std::lock_guard lock(activityMu_);
  if (!roots_) return {};
  const auto now = now_();
  // The age is measured from the moment before the scan began, and the limit is strict: a result
  // 29 seconds old is reused, one of exactly 30 is scanned again. The caller gets a copy, made
  // while the lock is still held.
  if (cache_ && now - cachedAt_ < kActivityCacheFor) return *cache_;
  cache_ = projects::DiscoverActivity(ctx::Context::Background(), *roots_);
  cachedAt_ = now;
  return *cache_;
}

json::Value Projects::List() {
  Result<std::vector<projectregistry::Entry>> entries =
      projectregistry::ListFrom(ctx::Context::Background(), home_);
  std::vector<Summary> registered;
  if (entries.ok()) {
    for (const projectregistry::Entry& e : *entries) registered.push_back(Registered(e));
  }
  (void)Merge(registered, Activity());
  json::Array out;
  for (const Summary& s : registered) out.push_back(SummaryJSON(s));
  return json::Value(std::move(out));
}

// Merge needs only the folder of a registered project, so name and folder are filled in and the
// costlier Enrich and Detect are skipped. With an unreadable registry nothing is known as
// registered, so registered folders that have sessions appear here too.
json::Value Projects::ListDiscovered() {
  Result<std::vector<projectregistry::Entry>> entries =
      projectregistry::ListFrom(ctx::Context::Background(), home_);
  std::vector<Summary> registered;
  if (entries.ok()) {
    for (const projectregistry::Entry& e : *entries) {
      Summary s;
      s.Name = e.Name;
      s.Dir = e.Dir;
      registered.push_back(std::move(s));
    }
  }
  json::Array out;
  for (const Summary& s : Merge(registered, Activity())) out.push_back(SummaryJSON(s));
  return json::Value(std::move(out));
}

// Alias and path are checked before the registry is written, so a refused call leaves it
// unchanged.
Result<json::Value> Projects::Add(const std::string& path, const std::string& alias) {
  if (!alias.empty()) return Error::New("projects: alias is not supported yet");
  Result<fsutil::FileInfo> info = fsutil::Stat(path);
  if (!info.ok()) return Errorf("projects: stat path: {}", info.error());
  if (!info->IsDir()) return Error::New("projects: path is not a directory");
  const ctx::Context bg = ctx::Context::Background();
  if (Error err = projectregistry::AddFrom(bg, home_, path); !err.ok()) return err;
  // The entry is read back by path so that the reply shows the name and folder as the registry
  // holds them. The reply skips Merge and therefore carries no activity: a sessionCount of 0 and
  // null activityRuntimes.
  ZV_ASSIGN_OR_RETURN(projectregistry::Entry e, projectregistry::GetFrom(bg, home_, path));
  return SummaryJSON(Registered(e));
}

// Goes straight to the registry without a lookup first, but applies the same name check and
// MapLookup, so the page sees the same error texts as for the other named calls.
Error Projects::Remove(const std::string& name) {
  if (Error err = projects::ValidateProjectName(name); !err.ok()) return err;
  Error err = projectregistry::RemoveFrom(ctx::Context::Background(), home_, name);
  return err.ok() ? err : MapLookup(err);
}

Result<std::string> Projects::SelectFolder(const std::string& start_dir) {
  // Without a dialog to show, the answer is an empty path and not an error.
  if (!picker_) return std::string();
  // The context is copied under the lock and the lock released before the dialog opens; holding it
  // would block SetContext for as long as the dialog stays up.
  const ctx::Context c = [&] {
    std::lock_guard lock(ctxMu_);
    return appCtx_;
  }();
  return PickProjectFolder(picker_, c, start_dir);
}

Result<json::Value> Projects::Get(const std::string& name) {
  const ctx::Context bg = ctx::Context::Background();
  ZV_ASSIGN_OR_RETURN(projectregistry::Entry e, LookupProjectByName(bg, home_, name));
  projects::EnrichedProject p = projects::Enrich(bg, e);
  projects::Detection d = projects::Detect(e.Dir);
  std::vector<projects::ManifestFile> files;
  // A project whose folder is gone still gets an answer, with exists false and an empty manifest
  // list.
  if (p.Exists) files = projects::LoadManifestFiles(bg, e.Dir);
  return json::Value(json::Object{{"name", e.Name},
                                  {"dir", e.Dir},
                                  {"registeredAt", p.RegisteredAt},
                                  {"updatedAt", p.UpdatedAt},
                                  {"exists", p.Exists},
                                  {"manifestFiles", ManifestJSON(files)},
                                  {"detectedKits", DetectionKits(d)},
                                  {"runtimeSurfaces", DetectionSurfaces(d)},
                                  {"projectScopedInstalls", DetectionInstalls(d)}});
}

// Each handler holds its own shared pointer, so the Projects object lives as long as the bound
// methods do. The argument checks here only cover shape; the rules on values are left to the
// methods called.
std::shared_ptr<BoundObject> NewProjectsAPI(std::shared_ptr<Projects> p) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "ProjectsAPI";
  obj->Methods["ListProjects"] = [p](const json::Array&) -> Result<json::Value> {
    return p->List();
  };
  obj->Methods["ListDiscoveredProjects"] = [p](const json::Array&) -> Result<json::Value> {
    return p->ListDiscovered();
  };
  obj->Methods["AddProject"] = [p](const json::Array& args) -> Result<json::Value> {
    if (args.empty() || !args[0].is_object()) {
      return Error::New("AddProject: argument 1 must be an object");
    }
    const json::Value* path = args[0].Get("path");
    const json::Value* alias = args[0].Get("alias");
    if (path == nullptr || !path->is_string()) return Error::New("AddProject: path must be a text");
    if (alias != nullptr && !alias->is_null() && !alias->is_string()) {
      return Error::New("AddProject: alias must be a text");
    }
    return p->Add(path->as_string(), alias != nullptr ? alias->as_string() : "");
  };
  obj->Methods["RemoveProject"] = [p](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string name, StringArg(args, 0, "RemoveProject"));
    if (Error err = p->Remove(name); !err.ok()) return err;
    return json::Value();
  };
  obj->Methods["SelectProjectFolder"] = [p](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string start, StringArg(args, 0, "SelectProjectFolder"));
    ZV_ASSIGN_OR_RETURN(std::string dir, p->SelectFolder(start));
    return json::Value(dir);
  };
  obj->Methods["GetProject"] = [p](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string name, StringArg(args, 0, "GetProject"));
    return p->Get(name);
  };
  return obj;
}

// Needs no Projects object: the handler keeps a copy of home and reads the registry and manifest
// again on each call.
std::shared_ptr<BoundObject> NewProjectConfigAPI(std::string home) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "ProjectConfigAPI";
  obj->Methods["GetProjectConfig"] = [home](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string name, StringArg(args, 0, "GetProjectConfig"));
    const ctx::Context bg = ctx::Context::Background();
    ZV_ASSIGN_OR_RETURN(projectregistry::Entry e, LookupProjectByName(bg, home, name));
    std::vector<projects::ManifestFile> files;
    if (IsFolder(e.Dir)) files = projects::LoadManifestFiles(bg, e.Dir);
    std::string raw;
    // The raw text is encoded from the loaded list with a two-space indent, not copied from disk.
    // With no manifest files it stays "", while manifestFiles is sent as [].
    if (!files.empty()) {
      json::EncodeOptions indent;
      indent.indent = "  ";
      raw = json::Encode(json::Object{{"projectName", e.Name},
                                      {"dir", e.Dir},
                                      {"files", ManifestJSON(files)}},
                         indent);
    }
    return json::Value(json::Object{{"name", e.Name},
                                    {"dir", e.Dir},
                                    {"manifestFiles", ManifestJSON(files)},
                                    {"rawJson", raw},
                                    {"schemaVersion", 1}});
  };
  return obj;
}

}  // namespace zv::api
