/*
 * Serves the kit migration in three POST steps that hand over through memory. Discover stores its
 * result in a single slot, reconcile turns a candidate into a plan and keeps it in the plan cache,
 * and execute fetches that plan by its id and runs it. The engine runs on its own thread and
 * passes progress through a bounded queue to the handler, which alone writes the event stream and
 * the activity record. The two stream functions serve the legacy routes as well;
 * StartMigrateStream must come before WriteMigrateFrame because it sends the headers.
 */
#include "gui/dashboardroutes/migrateroutes.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "base/parallel/queue.h"
#include "gui/api/migrate.h"
#include "insight/activitylog/activitylog.h"
#include "gui/dashboardroutes/routeio.h"
#include "state/dashboardserver/responses.h"
#include "state/migrate/paths.h"
#include "state/migrate/preview.h"
#include "state/migrate/reconcile.h"

namespace zv::dashboardroutes {
namespace {

namespace ds = dashboardserver;

// How many events the engine may run ahead of the handler; with 64 waiting, its next Put has to
// wait for a Take.
constexpr size_t kProgressRoom = 64;

// The latest discovery, one slot for every caller: a reconcile finds the
// custom-path candidates only through it.
class DiscoveryCache {
 public:
  void Put(migrate::Discovery d) {
    std::unique_lock l(mu_);
    last_ = std::move(d);
  }
  std::optional<migrate::Discovery> Get() const {
    // Hands out a copy, so a request goes on with its own discovery while another replaces the
    // slot. The shared lock lets several readers copy at once.
    std::shared_lock l(mu_);
    return last_;
  }

 private:
  mutable std::shared_mutex mu_;
  std::optional<migrate::Discovery> last_;
};

struct MigrateState {
  // Must stay declared before Plans: members are built in declaration order, and Plans takes its
  // clock from Engine because the constructor's e has been moved from by then.
  MigrateEngine Engine;
  migrate::PlanCache Plans;
  DiscoveryCache Discovery;
  std::string Home;
  explicit MigrateState(MigrateEngine e, std::string h)
      : Engine(std::move(e)), Plans(Engine.Clock), Home(std::move(h)) {}
};

// The plan without its target folder, which the page is not sent.
json::Value PlanWire(const migrate::Plan& p, const migrate::TransitionPreview& preview) {
  json::Value out = api::MigrationPlanToDTO(p, strutil::KeyCase::kSnake);
  out.as_object().Set("transition_preview", migrate::TransitionPreviewJSON(preview));
  return out;
}

void RecordRun(const ctx::Context& c, const std::string& home, const migrate::TerminalEvent& t) {
  // The first term is widened so that the sum is made in 64 bits. Install 2, update 1 and delete 3
  // are recorded as 6 files; a status other than "completed" is recorded as a failure.
  const int64_t files = int64_t{t.Summary.Install} + t.Summary.Update + t.Summary.Delete;
  activitylog::AppendWrite(c, home, t.Status == "completed", "kit.migrate", "", "", "", files, "",
                           "");
}

Result<json::Value> BodyObject(const ds::Request& r) {
  Result<json::Value> v = json::Decode(r.Body);
  if (!v.ok()) return v.error();
  // A list or a bare number is valid JSON but is refused, so callers can use Get at once.
  if (!v->is_object()) return Error::New("the body is not a JSON object");
  return v;
}

// A member that must be text when present (absent and null read empty).
Result<std::string> Text(const json::Value& o, std::string_view key) {
  const json::Value* m = o.Get(key);
  if (m == nullptr || m->is_null()) return std::string();
  if (!m->is_string()) return Errorf("{} must be a string", key);
  return m->as_string();
}

// Absent and null read as false, but 1 or "true" is an error that names the key and is not taken
// for a boolean.
Result<bool> Flag(const json::Value& o, std::string_view key) {
  const json::Value* m = o.Get(key);
  if (m == nullptr || m->is_null()) return false;
  if (!m->is_bool()) return Errorf("{} must be a boolean", key);
  return m->as_bool();
}

void BadBody(ds::ResponseWriter& w, const Error& err) {
  ds::WriteError(w, 400, "invalid request body: " + err.Message());
}

void HandleDiscover(MigrateState& s, ds::Request& r, ds::ResponseWriter& w) {
  if (!AdmitPost(r, w)) return;
  migrate::DiscoverOpts opts;
  // Only a declared body is read: the page discovers the standard sources
  // with an empty POST.
  if (std::atoll(r.Header.Get("Content-Length").c_str()) > 0) {
    Result<json::Value> v = BodyObject(r);
    if (!v.ok()) return BadBody(w, v.error());
    if (const json::Value* paths = v->Get("paths"); paths != nullptr && !paths->is_null()) {
      if (!paths->is_array()) return BadBody(w, Error::New("paths must be a list of strings"));
      for (const json::Value& p : paths->as_array()) {
        if (!p.is_string()) return BadBody(w, Error::New("paths must be a list of strings"));
        opts.Paths.push_back(p.as_string());
      }
    }
  }
  Result<migrate::Discovery> d = s.Engine.Discover(r.Context, opts);
  if (!d.ok()) return ds::WriteError(w, 400, d.error().Message());
  // Reached only on success, so a failed discovery leaves the earlier one in place. The slot is
  // replaced, not merged: a custom-path candidate from before is gone unless this discovery found
  // it again.
  s.Discovery.Put(*d);
  ds::WriteJSON(w, 200, api::MigrationDiscoveryToDTO(*d, strutil::KeyCase::kSnake));
}

bool HasCandidate(const migrate::Discovery& d, const std::string& id) {
  for (const migrate::Candidate& c : d.Candidates)
    if (c.ID == id) return true;
  return false;
}

void HandleReconcile(MigrateState& s, ds::Request& r, ds::ResponseWriter& w) {
  if (!AdmitPost(r, w)) return;
  Result<json::Value> v = BodyObject(r);
  if (!v.ok()) return BadBody(w, v.error());
  const json::Value options = v->Get("options") != nullptr ? *v->Get("options") : json::Value();
  if (!options.is_null() && !options.is_object())
    return BadBody(w, Error::New("options must be an object"));
  Result<std::string> cand = Text(*v, "candidate_id");
  Result<std::string> project = Text(*v, "target_project_id");
  Result<std::string> dir = Text(*v, "target_dir");
  Result<std::string> mode = options.is_object() ? Text(options, "mode") : std::string();
  Result<bool> overwrite = options.is_object() ? Flag(options, "overwrite") : false;
  Result<bool> dry = options.is_object() ? Flag(options, "dry_run") : false;
  // The six results are made first and checked together; the first failure in this order is the
  // one reported, and the values below are read only when none failed.
  for (const Error& e : {cand.error(), project.error(), dir.error(), mode.error(),
                         overwrite.error(), dry.error()}) {
    if (e.failed()) return BadBody(w, e);
  }
  std::optional<migrate::Discovery> disc = s.Discovery.Get();
  if (!disc || !HasCandidate(*disc, *cand)) {
    // A fresh look, not kept: custom-path candidates come only from a
    // discover the page asked for.
    Result<migrate::Discovery> fresh = s.Engine.Discover(r.Context, {});
    if (!fresh.ok()) return ds::WriteError(w, 500, "discover: " + fresh.error().Message());
    disc = std::move(*fresh);
  }
  migrate::ReconcileRequest req;
  req.CandidateID = *cand;
  // target_dir wins when both members are sent.
  req.TargetDir = !dir->empty() ? *dir : *project;
  // An unknown mode is not refused: "Fresh", with its capital, becomes "merge", as does an absent
  // one.
  req.Mode = (*mode == "fresh" || *mode == "upgrade") ? *mode : "merge";
  req.Overwrite = *overwrite;
  req.DryRun = *dry;
  Result<migrate::Plan> plan = migrate::ReconcilePlan(r.Context, *disc, req);
  if (!plan.ok()) {
    const int status = Is(plan.error(), migrate::ErrCandidateGone()) ? 404 : 400;
    return ds::WriteError(w, status, plan.error().Message());
  }
  // Kept before the answer goes out, so execute can find the plan as soon as the page knows its
  // id.
  s.Plans.Put(*plan);
  ds::WriteJSON(w, 200, PlanWire(*plan, migrate::BuildTransitionPreview(*disc, *plan)));
}

Result<migrate::ExecuteRequest> ExecuteRequestOf(const json::Value& v) {
  migrate::ExecuteRequest req;
  ZV_ASSIGN_OR_RETURN(req.PlanID, Text(v, "plan_id"));
  ZV_ASSIGN_OR_RETURN(req.DryRun, Flag(v, "dry_run"));
  if (const json::Value* res = v.Get("conflict_resolutions"); res != nullptr && !res->is_null()) {
    if (!res->is_object()) return Error::New("conflict_resolutions must be an object");
    // Keys are paths and values the page's choices; the words themselves are not checked here.
    for (const auto& [path, choice] : res->as_object()) {
      if (!choice.is_string()) return Error::New("conflict_resolutions values must be strings");
      req.ConflictResolutions[path] = choice.as_string();
    }
  }
  return req;
}

void HandleExecute(MigrateState& s, ds::Request& r, ds::ResponseWriter& w) {
  if (!AdmitPost(r, w)) return;
  Result<json::Value> v = BodyObject(r);
  if (!v.ok()) return BadBody(w, v.error());
  Result<migrate::ExecuteRequest> req = ExecuteRequestOf(*v);
  if (!req.ok()) return BadBody(w, req.error());
  // The handler holds its own plan for the whole run. An id that was never cached gets the same
  // 410 as an expired one.
  std::optional<migrate::Plan> plan = s.Plans.Get(req->PlanID);
  if (!plan) return ds::WriteError(w, 410, migrate::ErrPlanExpired().Message());

  // Sends the 200, so each refusal with a status of its own has to come before this.
  StartMigrateStream(w);

  // The record outlives a client that left: its context is never cancelled.
  const ctx::Context record_ctx = ctx::Context::Background();
  parallel::BoundedQueue<migrate::Progress> queue(kProgressRoom);
  Error engine_err;
  // The thread uses this function's locals by reference, so the handler must not return before the
  // join. The error is stored before Close, and without Close the loop below would wait forever
  // once the queue is empty.
  std::thread engine([&] {
    engine_err = s.Engine.Execute(
        r.Context, plan->TargetDir, [&](const migrate::Progress& p) { queue.Put(p); }, *plan, *req);
    queue.Close();
  });
  // The handler alone writes; after the first terminal, or once the client
  // is gone, the rest is drained unwritten so the engine never waits on a
  // full queue.
  std::optional<migrate::TerminalEvent> terminal;
  while (std::optional<migrate::Progress> p = queue.Take()) {
    if (terminal) continue;
    if (p->Terminal) {
      // The first terminal is the one recorded, so later ones add no second record. Recording
      // precedes the write and does not depend on the client still being there.
      terminal = *p->Terminal;
      RecordRun(record_ctx, s.Home, *terminal);
      if (!r.Context.Done())
        WriteMigrateFrame(w, "terminal",
                          api::MigrationTerminalToDTO(*terminal, strutil::KeyCase::kSnake));
      continue;
    }
    if (!r.Context.Done())
      WriteMigrateFrame(w, "progress", api::MigrationProgressToDTO(*p, strutil::KeyCase::kSnake));
  }
  engine.join();  // the queue is closed: the engine's error is final now
  // A terminal event already handled stands, even if the engine returned an error after it.
  if (terminal || engine_err.ok()) return;
  // An engine that failed without a terminal event: a failed one with no
  // counts, recorded, and shown when the client is still there.
  migrate::TerminalEvent failed;
  failed.PlanID = req->PlanID;
  failed.Status = "failed";
  RecordRun(record_ctx, s.Home, failed);
  if (!r.Context.Done())
    WriteMigrateFrame(w, "terminal", api::MigrationTerminalToDTO(failed, strutil::KeyCase::kSnake));
}

}  // namespace

void StartMigrateStream(ds::ResponseWriter& w) {
  // Headers have to be set before WriteHeader. "X-Accel-Buffering: no" asks an nginx proxy not to
  // hold frames back, and the flush lets the page see the stream open before the first event.
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.Header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  w.Flush();
}

// Write errors end the request's context, which is how a stream's loop
// learns the client left.
void WriteMigrateFrame(ds::ResponseWriter& w, std::string_view event, const json::Value& v) {
  // The blank line ends the event. The data must be a single line, since a line break inside it
  // would end the field early, so this relies on Encode putting none in its output.
  w.Write("event: " + std::string(event) + "\ndata: " + json::Encode(v) + "\n\n");
  w.Flush();
}

void RegisterMigrateRoutes(ds::Mux& mux, const ds::Config& cfg, MigrateEngine engine) {
  // One state for the three routes: with one each, execute could not find the plans that reconcile
  // kept.
  auto state = std::make_shared<MigrateState>(std::move(engine), cfg.ZolvaneHome);
  mux.Handle("/api/migrate/discover",
             [state](ds::Request& r, ds::ResponseWriter& w) { HandleDiscover(*state, r, w); });
  mux.Handle("/api/migrate/reconcile",
             [state](ds::Request& r, ds::ResponseWriter& w) { HandleReconcile(*state, r, w); });
  mux.Handle("/api/migrate/execute",
             [state](ds::Request& r, ds::ResponseWriter& w) { HandleExecute(*state, r, w); });
}

}  // namespace zv::dashboardroutes
