/*
 * Serves the three POST steps that move a user off the legacy kits: discover, plan and execute.
 * The handlers pass the same gate first, Admit and then Binding, and hand the work to the api
 * functions, whose failure comes back as a step that WriteLegacyFailure turns into a status and
 * wording. The routes share one LegacyState, so a token that one step puts in the review store can
 * be taken by the next, as long as the caller's cookie stays the same. Execute alone answers with
 * an event stream, so its refusals must be decided before the stream starts.
 */
#include "gui/dashboardroutes/legacymigrateroutes.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/strutil/strutil.h"
#include "gui/dashboardroutes/migrateroutes.h"
#include "state/dashboardserver/responses.h"

namespace zv::dashboardroutes {
namespace {

namespace ds = dashboardserver;

// 1048576 bytes: a body of exactly that size passes Admit, one byte more is a 400.
constexpr size_t kMaxLegacyBody = 1 << 20;

struct LegacyState {
  // Filled at registration and then shared by the requests of the three routes; the handlers here
  // assign nothing to it.
  api::LegacyMigrateSetting Setting;
  // Not null once the routes are registered, which is why the handlers dereference it unchecked.
  std::shared_ptr<migrate::LegacyReviewStore> Store;
};

bool IsTokenText(std::string_view v) {
  // 32 bytes are 256 bits; at 6 bits a character they need 42.67 characters, so 43 without
  // padding.
  if (v.size() != 43) return false;
  for (const char c : v) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// POST, the mutation guard, and a body within the cap; otherwise the
// refusal is written.
bool Admit(ds::Request& r, ds::ResponseWriter& w) {
  // The method comes first, so a GET gets the method refusal even if the guard would refuse it
  // too.
  if (r.Method != "POST") {
    ds::MethodNotAllowed(w, ds::MethodForm::kDocument);
    return false;
  }
  if (Error err = ds::ValidateMutationRequest(r); !err.ok()) {
    ds::WriteError(w, 403, err.Message());
    return false;
  }
  if (r.Body.size() > kMaxLegacyBody) {
    ds::WriteError(w, 400, "invalid request body: http: request body too large");
    return false;
  }
  return true;
}

// The review store's refusal: 409 for a plan id that is not the stored
// plan's, 410 for a token that cannot be used (unknown, spent, expired, of
// another caller), 400 for anything else.
void WriteLegacyReviewError(ds::ResponseWriter& w, const Error& err) {
  int status = 400;
  if (Is(err, migrate::ErrLegacyReviewPlanIdentity())) status = 409;
  else if (Is(err, migrate::ErrLegacyReviewState())) status = 410;
  ds::WriteError(w, status, err.Message());
}

// The dashboard's answer to a failed step of the bridge's functions.
void WriteLegacyFailure(ds::ResponseWriter& w, const api::LegacyFailure& why, const Error& err,
                        std::string_view retain_words) {
  // The step's own cause is preferred; err's message stands in when why carries none.
  const std::string cause = why.Cause.failed() ? why.Cause.Message() : err.Message();
  switch (why.Step) {
    case api::LegacyStep::kDecode:
      return ds::WriteError(w, 400, "invalid request body: " + cause);
    case api::LegacyStep::kCodexRoots:
      return ds::WriteError(w, 400, "resolve Codex skills root: " + cause);
    case api::LegacyStep::kTakeReview:
      return WriteLegacyReviewError(w, why.Cause);
    case api::LegacyStep::kRetain:
      // The one step answered as the server's own failure. The prefix names the caller's
      // operation, so a plan that could not be kept reads "retain legacy plan: " and then the
      // cause.
      return ds::WriteError(w, 500, std::string(retain_words) + cause);
    case api::LegacyStep::kClaudeHome:
      return ds::WriteError(w, 400, "resolve Claude home: " + cause);
    case api::LegacyStep::kPlan:
      // The bridge's word for the window; the page is told without it.
      if (Is(why.Cause, api::ErrActivationRuntimeRequired()))
        return ds::WriteError(w, 400, "selected activation runtime is required");
      return ds::WriteError(w, 400, cause);
    // kNone shares this plain 400, so a failure that named no step is still answered.
    case api::LegacyStep::kDiscover:
    case api::LegacyStep::kRetainWithInstalls:
    case api::LegacyStep::kNone:
      return ds::WriteError(w, 400, cause);
  }
}

// A caller binding, or the refusal written: without one no token can be
// put or taken.
std::optional<std::string> Binding(const ds::Request& r, ds::ResponseWriter& w) {
  // May add a Set-Cookie header to w, so it has to run before the handler writes its answer.
  std::string b = MigrateCallerBinding(r, w);
  if (b.empty()) {
    ds::WriteError(w, 500, "migrate: caller binding unavailable");
    return std::nullopt;
  }
  return b;
}

void HandleDiscover(LegacyState& s, ds::Request& r, ds::ResponseWriter& w) {
  if (!Admit(r, w)) return;
  std::optional<std::string> binding = Binding(r, w);
  if (!binding) return;
  // Only a declared body is read: the page discovers both scopes with an
  // empty POST.
  const bool declared = std::atoll(r.Header.Get("Content-Length").c_str()) > 0;
  api::LegacyFailure why;
  Result<json::Value> d = api::DiscoverLegacyKitsFor(r.Context, s.Setting, *s.Store, *binding,
                                                     declared ? r.Body : "", &why);
  if (!d.ok()) return WriteLegacyFailure(w, why, d.error(), "retain legacy discovery: ");
  ds::WriteJSON(w, 200, *d);
}

void HandlePlan(LegacyState& s, ds::Request& r, ds::ResponseWriter& w) {
  if (!Admit(r, w)) return;
  std::optional<std::string> binding = Binding(r, w);
  if (!binding) return;
  api::LegacyFailure why;
  // The body is handed over undecoded; a malformed one comes back as a failure whose step picks
  // the wording.
  Result<json::Value> p =
      api::PlanLegacyKitTransitionFor(r.Context, s.Setting, *s.Store, *binding, r.Body, &why);
  if (!p.ok()) return WriteLegacyFailure(w, why, p.error(), "retain legacy plan: ");
  ds::WriteJSON(w, 200, *p);
}

void HandleExecute(LegacyState& s, ds::Request& r, ds::ResponseWriter& w) {
  if (!Admit(r, w)) return;
  std::optional<std::string> binding = Binding(r, w);
  if (!binding) return;
  api::LegacyFailure why;
  // The plan token is spent here, also when the take is refused.
  Result<api::LegacyRunRequest> run =
      api::TakeLegacyRunRequest(r.Context, *s.Store, *binding, r.Body, &why);
  if (!run.ok()) return WriteLegacyFailure(w, why, run.error(), "");
  // Only the existence of the folder matters here, not its name: a root such as "/a/b" is too
  // short and is refused while a status can still be sent.
  if (LegacyTargetDirFromArchiveRoot(run->Reviewed.Plan.ArchiveRoot).empty())
    return ds::WriteError(w, 400, "legacy plan archiveRoot is invalid");

  // From here the 200 is out, and later failures can reach the page only as frames.
  StartMigrateStream(w);
  // The Data sink holds w and r by reference, so it must not be called after this handler has
  // returned.
  api::LegacyRunSinks sinks;
  // Progress stops with the client; the engine's outcome is still drained
  // and recorded by the loop.
  sinks.Data = [&](const json::Value& doc, bool final) {
    if (!r.Context.Done()) WriteMigrateFrame(w, final ? "terminal" : "progress", doc);
  };
  // Status text has no frame on this stream and is dropped.
  sinks.Status = [](const std::string&) {};
  // The record outlives a client that left: its context is never cancelled.
  api::RunLegacyExecuteLoop(r.Context, ctx::Context::Background(), s.Setting, *run, sinks);
}

}  // namespace

std::string MigrateCallerBinding(const ds::Request& r, ds::ResponseWriter& w) {
  for (const auto& [name, value] : r.Header.Fields()) {
    if (strutil::ToLower(name) != "cookie") continue;
    std::string found;
    // True moves on to the next part, false stops. A value of the wrong shape under the right name
    // is passed over: in "zv_migrate_caller=abc; zv_migrate_caller=V", with V of 43 allowed
    // characters, V is the result.
    strutil::ForEachField(value, ';', [&](std::string_view part) {
      part = strutil::TrimSpace(part);
      const size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != kMigrateCallerCookie) return true;
      if (IsTokenText(part.substr(eq + 1))) found = std::string(part.substr(eq + 1));
      return found.empty();
    });
    if (!found.empty()) return found;
  }
  Result<std::string> fresh = migrate::GenerateLegacyReviewToken();
  if (!fresh.ok()) return "";
  // Add leaves other Set-Cookie fields in place. A route outside /api/migrate would not be sent
  // this cookie and would mint a new caller on each request.
  w.Header().Add("Set-Cookie", std::string(kMigrateCallerCookie) + "=" + *fresh +
                                   "; Path=/api/migrate; HttpOnly; SameSite=Strict");
  return *fresh;
}

// Works on the text alone, without touching the disk: "/h/archives/legacy-kit-migration/s1" loses
// its last three parts and gives "/h".
std::string LegacyTargetDirFromArchiveRoot(const std::string& archive_root) {
  if (archive_root.empty()) return "";
  std::filesystem::path p = std::filesystem::path(archive_root).lexically_normal();
  if (!p.has_filename()) p = p.parent_path();  // a trailing separator
  for (int i = 0; i < 3; ++i) {
    // The parent of the root is the root itself, so without this stop "/a/b" would give "/" on the
    // third step instead of the empty answer.
    if (!p.has_relative_path()) return "";
    p = p.parent_path();
  }
  return p.string();
}

void RegisterLegacyMigrateRoutes(ds::Mux& mux, const ds::Config& cfg, api::LegacyMigrateDeps deps,
                                 std::shared_ptr<migrate::LegacyReviewStore> store) {
  auto s = std::make_shared<LegacyState>();
  s->Setting.ZolvaneHome = cfg.ZolvaneHome;
  if (!cfg.ClaudeHome.empty()) {
    s->Setting.ClaudeHome = cfg.ClaudeHome;
  } else {
    // A failed lookup does not stop registration: the error is kept in the setting and the routes
    // are still added.
    Result<std::string> claude = ds::ResolveClaudeHome();
    if (claude.ok()) s->Setting.ClaudeHome = *claude;
    else s->Setting.ClaudeHomeErr = claude.error();
  }
  s->Setting.KitsDir = cfg.KitsDir;
  s->Setting.CurrentVersion = cfg.Version;
  s->Setting.DefaultProjectDir = cfg.CWD;
  s->Setting.Deps = api::CompleteLegacyMigrateDeps(std::move(deps));
  s->Store = store ? std::move(store) : std::make_shared<migrate::LegacyReviewStore>();
  mux.Handle("/api/migrate/legacy/discover",
             [s](ds::Request& r, ds::ResponseWriter& w) { HandleDiscover(*s, r, w); });
  mux.Handle("/api/migrate/legacy/plan",
             [s](ds::Request& r, ds::ResponseWriter& w) { HandlePlan(*s, r, w); });
  mux.Handle("/api/migrate/legacy/execute",
             [s](ds::Request& r, ds::ResponseWriter& w) { HandleExecute(*s, r, w); });
}

}  // namespace zv::dashboardroutes
