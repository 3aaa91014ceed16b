/*
 * Answers the dashboard's kit requests with JSON or a mapped error status. RegisterKitRoutes binds
 * paths to handlers that check the method, validate the input, then ask a kit loader or an
 * activator. The reads share one mutex: the skills and graph routes hold it for the whole GET,
 * while the list takes it only after a look at its inputs finds no kept answer to serve. The local
 * and remote activations go through KitActivatorSlot without that mutex, and their outcome is
 * recorded before the reply is written.
 */
#include "gui/dashboardroutes/kitroutes.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "base/json/prefix.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "gui/api/kitsresolver.h"
#include "gui/api/localkits.h"
#include "insight/activitylog/activitylog.h"
#include "install/harnessconfig/url.h"
#include "kits/kitengine/errors.h"
#include "kits/kitengine/service.h"
#include "platform/fsutil/errors.h"
#include "secrets/auth/store.h"
#include "state/dashboardserver/responses.h"

namespace zv::dashboardroutes {
namespace {

namespace ds = dashboardserver;

// What follows the prefix is a kit id, a slash and an action: /api/kits/demo/skills leaves
// demo/skills. The list route has no trailing slash and is registered apart.
constexpr std::string_view kKitsPrefix = "/api/kits/";

// Adapts the two install services to the slot's signatures: each lambda spreads the request over
// the service's arguments and turns the install outcome into the page's record, passing an error
// on unchanged.
KitActivators DefaultActivators() {
  KitActivators a;
  a.Remote = [](const ctx::Context& c, const std::string& version,
                const api::RemoteKitActivationDTO& req,
                const auth::Session& session) -> Result<api::InitResultDTO> {
    // Carries what the positional arguments do not, including the session HandleActivation has
    // already loaded and matched against the registry.
    kitengine::InstallModeOptions mode;
    mode.PluginMode = req.PluginMode;
    mode.TransitionApproved = req.TransitionApproved;
    mode.RemoteAuthSession = session;
    Result<kitengine::InstallOutcome> r = kitengine::InstallRemoteKitWithOptions(
        c, req.KitID, api::ActivationRuntime(req), req.RegistryURL, req.Global, req.Channel,
        req.Version, req.ProjectDir, req.Force, version, {req.Skills, req.ExcludeSkills}, mode);
    if (!r.ok()) return r.error();
    return api::InitResultFromOutcome(*r);
  };
  a.Local = [](const ctx::Context& c, const std::string& kits_dir,
               const api::RemoteKitActivationDTO& req) -> Result<api::InitResultDTO> {
    api::LocalKitLoader loader(kits_dir, nullptr);
    Result<kitengine::InstallOutcome> r = loader.ActivateKitForTarget(
        c, req.KitID, api::ActivationRuntime(req), req.ProjectDir, req.Global, req.Force,
        req.PluginMode, req.TransitionApproved, {req.Skills, req.ExcludeSkills});
    if (!r.ok()) return r.error();
    return api::InitResultFromOutcome(*r);
  };
  return a;
}

// The method check, then the mutation guard when asked; false when the
// reply is written.
bool Admit(ds::Request& r, ds::ResponseWriter& w, std::string_view method, bool mutation) {
  // The method is tested before the guard, so a wrong method gets its own answer whatever the
  // guard would say.
  if (r.Method != method) {
    ds::MethodNotAllowed(w, ds::MethodForm::kJSONText);
    return false;
  }
  if (mutation) {
    // RefuseMutation has written the refusal when it returns true, so the caller must return
    // without writing again.
    if (ds::RefuseMutation(r, w)) return false;
  }
  return true;
}

// Maps a loader error to a status by its kind: an invalid or internal kit id is 400, a missing
// file 404, the rest 500. Only the 500 carries the label, as in "list skills: " followed by the
// message.
void WriteLoaderError(ds::ResponseWriter& w, std::string_view label, const Error& err) {
  if (Is(err, kitsource::ErrInvalidKitID()) || Is(err, kitloader::ErrInternalCompositionKit())) {
    ds::WriteError(w, 400, err.Message());
  } else if (fsutil::IsNotExist(err)) {
    ds::WriteError(w, 404, err.Message());
  } else {
    ds::WriteError(w, 500, fmt::format("{}: {}", label, err.Message()));
  }
}

// A loader over the request's own kits source: the kits directory, or,
// when there is none on disk, what a fresh resolver finds (repository
// kits, the verified download cache, or nothing).
Result<std::shared_ptr<api::LocalKitLoader>> ReadLoader(const ctx::Context& c,
                                                        const std::string& configured,
                                                        const std::string& kit) {
  // An empty kit means the request names none, so both the id check here and the existence check
  // below are skipped.
  if (!kit.empty()) {
    if (Error err = kitloader::ValidateInstallableKitID(kit); !err.ok()) return err;
  }
  // The window's rule: a local kits tree, else the verified cache.
  api::KitsSourceResolver resolver(configured);
  std::shared_ptr<const kitsource::Source> source = resolver.Source();
  if (!kit.empty()) {
    // Looking for kit.yaml first gives an unknown kit one clear outcome: the ENOENT path error
    // wrapped below is what WriteLoaderError recognises as not found and answers with 404.
    Result<bool> has = source->Exists(c, kitsource::KitID(kit), "kit.yaml");
    if (!has.ok()) return has.error();
    if (!*has) {
      return Errorf("kit {}: {}", strutil::Quote(kit),
                    fsutil::NewPathError("stat", kit + "/kit.yaml", fsutil::Errno(ENOENT)));
    }
  }
  return std::make_shared<api::LocalKitLoader>(configured, source);
}

// Wraps rows under the given member name: two skills give a "skills" array, "total" 2 and
// "schema_version" 1.
json::Value ListDocument(std::string_view member, json::Array rows) {
  json::Object o;
  // Counted before the next line moves rows away; afterwards its size could no longer be relied
  // on.
  const auto total = static_cast<long long>(rows.size());
  o.Set(std::string(member), json::Value(std::move(rows)));
  o.Set("total", total);
  o.Set("schema_version", 1);
  return json::Value(std::move(o));
}

// The last kit list answer and the look at its inputs taken before it was
// built: a write that lands while it is built changes the next look, so
// the answer is never served for a state it may not show.
struct KitListCache {
  // Guards Key and Body, which belong together. Body points to a constant string, so a reader can
  // copy the pointer under the lock and write the bytes after releasing it, even while a newer
  // answer replaces it.
  std::mutex Mu;
  std::string Key;
  std::shared_ptr<const std::string> Body;
};

// Relaxed order is enough because the number is only a count; no other data is published through
// it.
std::atomic<uint64_t> kit_list_builds{0};

void WriteJSONBody(ds::ResponseWriter& w, const std::string& body) {
  // WriteJSON's headers, over bytes it made earlier.
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body);
}

// Looks at the inputs, serves the kept body if its key matches, and otherwise builds under the kit
// read lock. When both locks are held, kit_read_mu is taken first and cache.Mu second; keep that
// order in new code.
void HandleKitsList(ds::Request& r, ds::ResponseWriter& w, const std::string& kits_dir,
                    KitListCache& cache, std::mutex& kit_read_mu) {
  if (!Admit(r, w, "GET", false)) return;
  // Outside the kit read lock: looks are read-only and run side by side.
  std::optional<api::KitListLook> look = api::LookAtKitListInputs(kits_dir, KitListClockSlot()());
  // Without a look, or with one not yet settled, the kept answer is neither served nor replaced:
  // the request just builds its own.
  const bool keep = look.has_value() && look->Settled;
  if (keep) {
    std::shared_ptr<const std::string> body;
    {
      // The inner scope ends this lock before the reply is written, so a slow client does not hold
      // up other requests at the cache.
      std::lock_guard<std::mutex> lock(cache.Mu);
      if (cache.Body != nullptr && cache.Key == look->Key) body = cache.Body;
    }
    if (body != nullptr) return WriteJSONBody(w, *body);
  }
  // The cache is not asked again after the wait, so two requests that miss together build one
  // after the other. If the one with the older look stores last, its key fails to match the next
  // look and the list is rebuilt.
  std::lock_guard<std::mutex> lock(kit_read_mu);
  kit_list_builds.fetch_add(1, std::memory_order_relaxed);
  auto loader = ReadLoader(r.Context, kits_dir, "");
  // Both error returns leave before the store below, so a failure is never kept as an answer.
  if (!loader.ok()) return WriteLoaderError(w, "list kits", loader.error());
  Result<std::vector<api::KitDTO>> kits = (*loader)->ListKits(r.Context);
  if (!kits.ok()) {
    ds::WriteError(w, 500, fmt::format("list kits: {}", kits.error().Message()));
    return;
  }
  json::Array rows;
  for (const api::KitDTO& k : *kits) rows.push_back(api::KitToJSON(k));
  json::Value doc = ListDocument("kits", std::move(rows));
  // The kits left out, as the CLI's list warns of them; only when there are.
  if (std::vector<api::UnreadableKit> bad = (*loader)->UnreadableKits(); !bad.empty()) {
    json::Array out;
    for (const api::UnreadableKit& k : bad)
      out.emplace_back(json::Object{{"id", k.ID}, {"error", k.Error}});
    doc.as_object().Set("unreadable_kits", json::Value(std::move(out)));
  }
  auto body = std::make_shared<std::string>(json::Compact(doc));
  body->push_back('\n');
  if (keep) {
    std::lock_guard<std::mutex> cache_lock(cache.Mu);
    // The key comes from the look taken before the build, not from a new one. Key and body change
    // under the same lock, so no reader can pair the new key with the old body. keep being true
    // guarantees that look holds a value.
    cache.Key = std::move(look->Key);
    cache.Body = body;
  }
  WriteJSONBody(w, *body);
}

// The kit id was checked by the dispatcher in RegisterKitRoutes; ReadLoader checks that it is
// installable and exists before the skills are listed.
void HandleKitSkills(ds::Request& r, ds::ResponseWriter& w, const std::string& kits_dir,
                     const std::string& kit) {
  if (!Admit(r, w, "GET", false)) return;
  auto loader = ReadLoader(r.Context, kits_dir, kit);
  if (!loader.ok()) return WriteLoaderError(w, "list skills", loader.error());
  Result<std::vector<api::SkillDTO>> skills = (*loader)->ListSkills(r.Context, kit);
  if (!skills.ok()) return WriteLoaderError(w, "list skills", skills.error());
  json::Array rows;
  for (const api::SkillDTO& s : *skills) rows.push_back(api::SkillToJSON(s));
  ds::WriteJSON(w, 200, ListDocument("skills", std::move(rows)));
}

// Builds the graph options from the query string. The first non-blank kit and skill win, so
// kit=&kit=demo selects demo, while every kind value is collected in order.
void HandleSkillGraph(ds::Request& r, ds::ResponseWriter& w, const std::string& kits_dir) {
  if (!Admit(r, w, "GET", false)) return;
  skillgraph::Options opts;
  bool heuristic_seen = false;
  for (const auto& [key, value] : harnessconfig::QueryValues(r.RawQuery)) {
    if (key == "kit" && opts.Kit.empty()) opts.Kit = std::string(strutil::TrimSpace(value));
    if (key == "skill" && opts.Skill.empty()) opts.Skill = std::string(strutil::TrimSpace(value));
    if (key == "kind") opts.Kinds.push_back(value);
    // The first heuristic value decides, even when it means false: heuristic=0&heuristic=1 stays
    // off. The separate flag is needed because a false option looks the same as one not yet seen.
    if (key == "heuristic" && !heuristic_seen) {
      heuristic_seen = true;
      opts.Heuristic = value == "1" || value == "true";
    }
  }
  // The kit name comes straight from the query, so ReadLoader's id check is what stands between it
  // and the kits source.
  auto loader = ReadLoader(r.Context, kits_dir, opts.Kit);
  if (!loader.ok()) return WriteLoaderError(w, "build skill graph", loader.error());
  Result<skillgraph::Graph> g = (*loader)->ListSkillGraph(r.Context, opts);
  if (!g.ok()) return WriteLoaderError(w, "build skill graph", g.error());
  json::Object o;
  o.Set("graph", skillgraph::ToJSON(*g));
  o.Set("schema_version", 1);
  ds::WriteJSON(w, 200, json::Value(std::move(o)));
}

// Comes in through SerializeKitRead, but as a POST it runs without the kit read lock. The loader
// is called directly here, not through the activator slot.
void HandleKitActivate(ds::Request& r, ds::ResponseWriter& w, const std::string& kits_dir,
                       const std::string& kit) {
  if (!Admit(r, w, "POST", true)) return;
  api::LocalKitLoader loader(kits_dir, nullptr);
  if (Error err = loader.ActivateKit(r.Context, kit); !err.ok()) {
    return WriteLoaderError(w, "activate kit", err);
  }
  ds::WriteJSON(w, 200, json::Value(json::Object{{"ok", true}}));
}

// One "kit.install" record of an activation that reached the install
// service; a refusal before any write changed nothing and leaves none.
void RecordActivation(const ctx::Context& c, const std::string& home,
                      const api::RemoteKitActivationDTO& req,
                      const Result<api::InitResultDTO>& r) {
  if (!r.ok() && Is(r.error(), kitengine::ErrInstallNotAttempted())) return;
  // A result can arrive without an error and still have Success false. It is then recorded as
  // failed with its own file count and snapshot, while an error is recorded with 0 files and an
  // empty snapshot id.
  const bool ok = r.ok() && r->Success;
  activitylog::AppendWrite(ctx::WithoutCancel(c), home, ok, "kit.install",
                           req.Global ? "global" : "project", req.KitID,
                           api::ActivationRuntime(req), r.ok() ? r->FilesWritten : 0,
                           r.ok() ? r->SnapshotID : "", "");
}

// Decodes the JSON value at the start of the body. end is not looked at, so bytes after that value
// do not refuse the request.
Result<api::RemoteKitActivationDTO> DecodeActivation(const ds::Request& r) {
  size_t end = 0;
  Result<json::Value> v = json::DecodePrefix(r.Body, &end);
  if (!v.ok()) return v.error();
  return api::ActivationFromJSON(*v);
}

// Serves both activation routes. The input checks answer 400, a missing sign-in 401 and a registry
// mismatch 409, all before an activator is called and without a record; a failed activation is
// 502.
void HandleActivation(ds::Request& r, ds::ResponseWriter& w, const ds::Config& cfg,
                      bool remote) {
  if (!Admit(r, w, "POST", true)) return;
  Result<api::RemoteKitActivationDTO> req = DecodeActivation(r);
  if (!req.ok()) return ds::WriteError(w, 400, "invalid JSON body");
  if (!IsSafeKitID(req->KitID)) return ds::WriteError(w, 400, "invalid kit id");
  // Stays in place when the slot's function is empty, so the request ends as an ordinary 502
  // instead of calling an empty std::function, which would throw.
  Result<api::InitResultDTO> result = Error::New("kit activation is unavailable");
  if (remote) {
    if (Error err = kitloader::ValidateInstallableKitID(req->KitID); !err.ok()) {
      return ds::WriteError(w, 400, err.Message());
    }
    Result<auth::Session> session = Error::New("no home");
    // With no home configured no session file is read, and the initial error leads to the same 401
    // as a failed load.
    if (!cfg.ZolvaneHome.empty()) {
      auth::Store store;
      store.Path = cfg.ZolvaneHome + "/auth/session.json";
      store.slot = auth::Slot::kCLI;
      session = store.Load();
    }
    if (!session.ok()) return ds::WriteError(w, 401, "not authenticated");
    // Must pass before the session is handed to the activator, so that a sign-in is not used with
    // a registry it does not match.
    if (Error err = auth::CheckSessionRegistry(req->RegistryURL, *session); !err.ok()) {
      return ds::WriteError(w, 409, err.Message());
    }
    // A copy, so that replacing the slot during a long install does not destroy the function being
    // run.
    KitActivators activators = KitActivatorSlot();
    if (activators.Remote) result = activators.Remote(r.Context, cfg.Version, *req, *session);
  } else {
    KitActivators activators = KitActivatorSlot();
    if (activators.Local) result = activators.Local(r.Context, cfg.KitsDir, *req);
  }
  // Placed before the error branch so that failed activations are recorded too.
  RecordActivation(r.Context, cfg.ZolvaneHome, *req, result);
  if (!result.ok()) {
    return ds::WriteError(w, 502, fmt::format("activate {} kit: {}", remote ? "remote" : "local",
                                              result.error().Message()));
  }
  ds::WriteJSON(w, 200, api::InitResultToJSON(*result));
}

// Holds the kit read lock around a GET; other methods pass without it.
ds::Handler SerializeKitRead(std::shared_ptr<std::mutex> mu, ds::Handler h) {
  // The handler holds a share of the mutex, so the mutex lives as long as the route. Letting other
  // methods through keeps kit installs from waiting behind a slow read.
  return [mu = std::move(mu), h = std::move(h)](ds::Request& r, ds::ResponseWriter& w) {
    if (r.Method != "GET") return h(r, w);
    std::lock_guard<std::mutex> lock(*mu);
    h(r, w);
  };
}

}  // namespace

// The static is made on the first call, and the returned reference lets a caller replace the clock
// in place.
std::function<std::chrono::system_clock::time_point()>& KitListClockSlot() {
  static std::function<std::chrono::system_clock::time_point()> slot = [] {
    return std::chrono::system_clock::now();
  };
  return slot;
}

uint64_t KitListBuilds() { return kit_list_builds.load(std::memory_order_relaxed); }

KitActivators& KitActivatorSlot() {
  static KitActivators slot = DefaultActivators();
  return slot;
}

bool IsSafeKitID(std::string_view id) { return kitsource::IsValidKitID(id); }

// The handlers outlive this call, so they capture copies of the configuration and shares of the
// cache and mutex, never references to the parameters.
void RegisterKitRoutes(ds::Mux& mux, const ds::Config& cfg, std::shared_ptr<std::mutex> kit_read_mu,
                       KitActionHandler skill_install) {
  const std::string kits_dir = cfg.KitsDir;
  // The list takes the kit read lock itself, only when it builds.
  auto list_cache = std::make_shared<KitListCache>();
  mux.Handle("/api/kits", [kits_dir, list_cache, kit_read_mu](ds::Request& r,
                                                              ds::ResponseWriter& w) {
    HandleKitsList(r, w, kits_dir, *list_cache, *kit_read_mu);
  });
  mux.Handle("/api/skills/graph",
             SerializeKitRead(kit_read_mu, [kits_dir](ds::Request& r, ds::ResponseWriter& w) {
               HandleSkillGraph(r, w, kits_dir);
             }));
  mux.Handle(std::string(kKitsPrefix),
             SerializeKitRead(kit_read_mu, [kits_dir, skill_install](ds::Request& r,
                                                                     ds::ResponseWriter& w) {
               // A path without the prefix starts the cut at its own end, which is still a valid
               // position and leaves an empty rest for the check below to refuse.
               std::string_view rest = std::string_view(r.Path).substr(
                   r.Path.starts_with(kKitsPrefix) ? kKitsPrefix.size() : r.Path.size());
               std::vector<std::string> parts = strutil::Split(rest, "/");
               // Exactly an id and an action are accepted: demo/skills passes, demo or
               // demo/skills/x gets 400. Handlers below may rely on the id having passed this
               // check.
               if (parts.size() != 2 || !IsSafeKitID(parts[0])) {
                 return ds::WriteError(w, 400, "invalid kit route");
               }
               const std::string& kit = parts[0];
               const std::string& action = parts[1];
               if (action == "skills") return HandleKitSkills(r, w, kits_dir, kit);
               if (action == "activate") return HandleKitActivate(r, w, kits_dir, kit);
               // When no handler was given to RegisterKitRoutes, the action falls through to the
               // same 404 as an unknown one.
               if (action == "skill-install" && skill_install) {
                 return skill_install(r, w, kits_dir, kit);
               }
               ds::WriteError(w, 404, "kit route not found");
             }));
  mux.Handle("/api/local-kits/activate", [cfg](ds::Request& r, ds::ResponseWriter& w) {
    HandleActivation(r, w, cfg, false);
  });
  mux.Handle("/api/remote-kits/activate", [cfg](ds::Request& r, ds::ResponseWriter& w) {
    HandleActivation(r, w, cfg, true);
  });
}

}  // namespace zv::dashboardroutes
