/*
 * Assembles the dashboard's HTTP server and runs it from bind to shutdown. New checks the config,
 * fills in defaults and wires the routes behind the guards; Start then binds, publishes the
 * address, starts the background tasks, writes the state file and serves until its context ends.
 * BackgroundRun lets a command run such a Start on another thread while it polls for the address.
 * Contexts carry every stop: cancelling the parent ends the tasks, wakes the watcher and so makes
 * Serve return.
 */
#include "state/dashboardserver/server.h"

#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "base/json/json.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/ids.h"
#include "state/dashboardserver/guards.h"
#include "state/dashboardserver/responses.h"
#include "state/dashboardserver/statefile.h"

namespace zv::dashboardserver {
namespace {

constexpr auto kDefaultShutdown = std::chrono::seconds(30);
constexpr auto kBackgroundStop = std::chrono::seconds(5);

// The page bundle's reads are public, as the page must load before its
// script can send the token; everything else needs it.
bool NeedsToken(const Request& r) {
  // Any other method needs the token whatever its path. For reads both the raw and the cleaned
  // path are tested, so a path that turns into /api/ only after CleanPath needs it too.
  if (r.Method != "GET" && r.Method != "HEAD") return true;
  return r.Path.rfind("/api/", 0) == 0 || CleanPath(r.Path).rfind("/api/", 0) == 0;
}

// Runs the tasks on threads; Stop cancels them and waits up to 5 s.
class BackgroundTasks {
 public:
  BackgroundTasks(const ctx::Context& parent,
                  const std::vector<std::function<void(const ctx::Context&)>>& tasks)
      : life_(ctx::WithCancel(parent)) {
    for (const auto& task : tasks) {
      {
        // Counted before the thread exists, so Stop cannot see zero while a task is still about to
        // start.
        std::lock_guard<std::mutex> lock(state_->Mu);
        ++state_->Running;
      }
      try {
        // The thread is detached and may outlive this object when Stop gives up, so it holds its
        // own copies of the task, the context and the shared counter.
        std::thread([s = state_, task, c = life_.ctx] {
          task(c);
          std::lock_guard<std::mutex> lock(s->Mu);
          --s->Running;
          s->Cv.notify_all();
        }).detach();
      } catch (const std::system_error&) {
        // The thread never started, so its count is taken back; otherwise Stop would wait the full
        // 5 s for it. The remaining tasks still get their turn.
        std::lock_guard<std::mutex> lock(state_->Mu);
        --state_->Running;
      }
    }
  }
  // False when a task did not stop in time.
  bool Stop() {
    life_.cancel();
    std::unique_lock<std::mutex> lock(state_->Mu);
    return state_->Cv.wait_for(lock, kBackgroundStop, [&] { return state_->Running == 0; });
  }

 private:
  struct Shared {
    std::mutex Mu;
    std::condition_variable Cv;
    int Running = 0;
  };
  ctx::Cancellable life_;
  std::shared_ptr<Shared> state_ = std::make_shared<Shared>();
};

}  // namespace

BackgroundRun::BackgroundRun(const ctx::Context& parent,
                             std::function<Error(const ctx::Context&)> start)
    : life_(ctx::WithCancel(parent)) {
  // The thread shares ownership of the outcome and does not touch this object. Err is stored
  // before Done under one lock, so a waiter that sees Done also sees the final error.
  thread_ = std::thread([start = std::move(start), out = outcome_, c = life_.ctx] {
    Error err = start(c);
    std::lock_guard<std::mutex> lock(out->Mu);
    out->Err = std::move(err);
    out->Done = true;
    out->Cv.notify_all();
  });
}

BackgroundRun::~BackgroundRun() {
  // Cancel has to come before the join: the thread ends only when start returns, and a start that
  // ignores its context would block here.
  life_.cancel();
  if (thread_.joinable()) thread_.join();
}

Result<std::string> BackgroundRun::WaitBound(const std::function<std::string()>& addr,
                                             std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string a = addr();
    if (!a.empty()) return a;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Reached once limit has passed without an address. A server that ended without an error also
  // falls through to the timeout message.
  std::unique_lock<std::mutex> lock(outcome_->Mu);
  if (outcome_->Cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return outcome_->Done; }) &&
      outcome_->Err)
    return outcome_->Err;
  return Error::New("server did not bind within timeout");
}

Error BackgroundRun::Wait() {
  std::unique_lock<std::mutex> lock(outcome_->Mu);
  outcome_->Cv.wait(lock, [&] { return outcome_->Done; });
  return outcome_->Err;
}

Result<std::string> ResolveClaudeHome() {
  // The override is taken as it stands, with no "/.claude" added, and before the home is looked
  // up, so it also works for a user without a home directory.
  std::string set = env::TranscriptHomeOverride(runtimeinfo::kClaudeCode);
  if (!set.empty()) return set;
  std::string home = env::UserHome();
  if (home.empty()) return Error::New("dashboardserver: resolve claude home: no home directory");
  return home + "/.claude";
}

bool RefuseUnguarded(const Request& r, ResponseWriter& w, const std::string& token) {
  // The token comes first, so a request that fails both checks gets 401 rather than 403. With an
  // empty token only the proxy check applies.
  if (!token.empty() && NeedsToken(r) && !BearerMatches(r.Header.Get("Authorization"), token)) {
    Unauthorized(w);
    return true;
  }
  if (Error refusal = ValidateProxyRequest(r.Host, r.Header.Get("Origin"))) {
    PlainError(w, 403, OriginRefusalText(refusal));
    return true;
  }
  return false;
}

Handler Guarded(Handler inner, std::string token) {
  return [inner = std::move(inner), token = std::move(token)](Request& r, ResponseWriter& w) {
    if (!RefuseUnguarded(r, w, token)) inner(r, w);
  };
}

Result<std::unique_ptr<Server>> Server::New(LogFunc logf, Config cfg) {
  // Set before the bind check so that the check sees the address that will be used. Port 0 lets
  // the system choose a free port.
  if (cfg.BindAddr.empty()) cfg.BindAddr = "127.0.0.1:0";
  if (Error e = ValidateBindWithTokenHelp(cfg.BindAddr, cfg.AuthToken, kDashboardTokenHint)) return e;
  std::unique_ptr<Server> s(new Server());
  if (cfg.ReadHeaderTimeout.count() <= 0) cfg.ReadHeaderTimeout = kDefaultReadHeaderTimeout;
  if (cfg.MaxConns == 0) cfg.MaxConns = kDefaultMaxConns;
  if (cfg.StreamHeartbeat.count() <= 0) cfg.StreamHeartbeat = kDefaultStreamHeartbeat;
  if (cfg.ClaudeHome.empty()) {
    Result<std::string> claude = ResolveClaudeHome();
    if (!claude.ok()) return claude.error();
    cfg.ClaudeHome = *claude;
  }
  // Log calls logf_ without testing it, and calling an empty std::function throws, so a missing
  // logger becomes one that does nothing.
  s->logf_ = logf ? std::move(logf) : [](const std::string&) {};
  s->cfg_ = std::move(cfg);
  const Config& c = s->cfg_;
  s->mux_.Handle("/api/health", [version = c.Version](Request&, ResponseWriter& w) {
    json::Object o;
    o.Set("status", "ok");
    o.Set("version", version);
    WriteJSON(w, 200, json::Value(std::move(o)));
  });
  // Runs after the defaults are in, so the route families see the final limits and Claude home.
  if (c.RegisterRoutes) c.RegisterRoutes(s->mux_, c);
  const BundleFS& bundle = c.Bundle != nullptr ? *c.Bundle : EmbeddedBundle();
  s->mux_.Handle("/assets/", BundleAssetsHandler(bundle));
  s->mux_.Handle("/", RootHandler(bundle));
  // The handlers keep this raw pointer. It stays valid because the mux is a member of the
  // heap-allocated Server, which also owns the handlers.
  const Mux* mux = &s->mux_;
  s->root_ = Guarded([mux](Request& r, ResponseWriter& w) { mux->Serve(r, w); }, c.AuthToken);
  HTTPServer::Options opts;
  // The guards run on the head; a request they pass is routed once its
  // body is in.
  opts.Admit = [token = c.AuthToken](Request& r, ResponseWriter& w) { (void)RefuseUnguarded(r, w, token); };
  // Goes straight to the mux, since Admit has already run the guards on the head; without Admit
  // these requests would be served unchecked.
  opts.Handle = [mux](Request& r, ResponseWriter& w) { mux->Serve(r, w); };
  opts.ReadHeaderTimeout = c.ReadHeaderTimeout;
  opts.MaxConns = c.MaxConns;
  opts.MaxBody = kMaxRequestBody;
  s->http_ = std::make_unique<HTTPServer>(std::move(opts));
  return s;
}

Server::~Server() = default;

void Server::Log(const std::string& line) const { logf_(line); }

std::string Server::Addr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return addr_;
}

Error Server::Start(const ctx::Context& ctx) {
  if (Error e = http_->Listen(cfg_.BindAddr))
    return Errorf("dashboardserver: listen {}: {}", cfg_.BindAddr, e);
  const std::string bound = http_->Addr();
  const auto started = std::chrono::system_clock::now();
  {
    // From here Addr answers, with the port really bound in place of 0. A caller polling it can go
    // on before the state file below is written.
    std::lock_guard<std::mutex> lock(mu_);
    addr_ = bound;
    startedAt_ = started;
    cfg_.BindAddr = bound;
  }
  BackgroundTasks background(ctx, cfg_.Background);
  auto stop_background = [&] {
    if (!background.Stop()) Log("[!] analytics: automatic sync did not stop within 5s");
  };
  Log(IsNonLoopback(bound) ? "[i] dashboard: non-loopback bind enabled with auth on " + bound
                           : "[i] dashboard: listening on " + bound);
  const bool has_home = !cfg_.ZolvaneHome.empty();
  if (has_home) {
    DaemonState st;
    st.PID = ::getpid();
    st.Port = http_->Port();
    st.BindAddr = bound;
    st.StartedAt = started;
    // A failed write is only logged: the server still serves, but other processes have no new
    // record to find it by.
    if (Error e = SaveState(cfg_.ZolvaneHome, st)) Log("[!] dashboard: write state: " + e.Message());
  }
  // The watcher shuts the server down when ctx ends, or when serving
  // failed on its own.
  ctx::Cancellable watch = ctx::WithCancel(ctx);
  const auto timeout = cfg_.ShutdownTimeout.count() > 0
                           ? cfg_.ShutdownTimeout
                           : std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultShutdown);
  bool drained = true;
  std::thread watcher([&] {
    while (!watch.ctx.Done()) (void)watch.ctx.SleepFor(std::chrono::hours(1));
    drained = http_->Shutdown(timeout);
  });
  Error served = http_->Serve();
  // Wakes the watcher when Serve ended on its own. The join then waits for Shutdown to return, and
  // only after it may drained be read, as the watcher writes it without a lock.
  watch.cancel();
  watcher.join();
  stop_background();
  if (served) return Errorf("dashboardserver: serve: {}", served);
  if (!drained) Log("[!] dashboard: requests still running after the shutdown timeout were cut");
  if (has_home) (void)RemoveState(cfg_.ZolvaneHome);
  return {};
}

}  // namespace zv::dashboardserver
