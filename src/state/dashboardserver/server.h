// The local dashboard server: the page bundle and the JSON API of the
// dashboard over the system's services, for a browser on this machine.
// `config start` builds it with New, runs Start on a thread of its own and
// waits for Addr; while it serves it records itself in
// <home>/dashboard/state.json so that `config status` and `config stop`,
// in other processes, can find it.
//
// Every request passes, from the outside in: the token check (only with a
// token; the page bundle's GET and HEAD pass without it, every /api/ path
// needs "Bearer <token>"), the DNS-rebind guard (guards.h), then the route
// table. The route families whose services live above this layer (the
// surfaces, the coding agents and the later families) are added by
// Config::RegisterRoutes, which the gui area fills.
//
// Threads: the caller's, accepting; one per connection (http.h); the
// shutdown watcher; one per Config::Background task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/dashboardserver/bundle.h"
#include "state/dashboardserver/http.h"

namespace zv::dashboardserver {

// One log line without its line feed ("[i] ...", "[!] ...").
using LogFunc = std::function<void(const std::string& line)>;

struct Config {
  std::string BindAddr;  // "" is 127.0.0.1:0
  std::string AuthToken;
  std::string Version;
  std::chrono::milliseconds ShutdownTimeout{0};  // zero is 30 s
  std::string ZolvaneHome;  // "" writes no state file
  std::string ClaudeHome;   // "" resolves ZOLVANE_CLAUDE_HOME, else ~/.claude
  std::string CWD;
  std::string PluginRoot;
  std::string KitsDir;
  // Adds the route families served from above this layer.
  std::function<void(Mux&, const Config&)> RegisterRoutes;
  // Tasks that run while the server serves, on a context that ends when
  // Start returns (waited for up to 5 s).
  std::vector<std::function<void(const ctx::Context&)>> Background;
  // The bundle to serve; nullptr serves the embedded one.
  const BundleFS* Bundle = nullptr;
  // Limits under hostile clients; zero keeps the default. New fills them in.
  std::chrono::milliseconds ReadHeaderTimeout{0};  // 10 s for a whole request head
  size_t MaxConns = 0;                             // 64 connections served at once
  // How often an event stream with nothing to send writes a comment, so a
  // client that left is noticed and its connection ends (15 s).
  std::chrono::milliseconds StreamHeartbeat{0};
};

inline constexpr std::chrono::milliseconds kDefaultReadHeaderTimeout{10000};
inline constexpr size_t kDefaultMaxConns = 64;
inline constexpr std::chrono::milliseconds kDefaultStreamHeartbeat{15000};
// The largest body any dashboard route takes; a larger one is refused
// before it is read.
inline constexpr size_t kMaxRequestBody = 4u << 20;
// The comment frame an idle event stream sends.
inline constexpr std::string_view kStreamHeartbeatFrame = ": keep-alive\n\n";

// A server's Start on a thread of its own, under a child of the caller's
// context: how a start command runs its server (the dashboard's or the API
// server) and waits for the bind. Going out of scope cancels the server and
// joins the thread, on every way out of the command.
class BackgroundRun {
 public:
  BackgroundRun(const ctx::Context& parent, std::function<Error(const ctx::Context&)> start);
  ~BackgroundRun();
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  // The address addr answers within limit (asked every 5 ms). Without one:
  // the server's own error when it ended within another 500 ms, else "server
  // did not bind within timeout".
  Result<std::string> WaitBound(const std::function<std::string()>& addr,
                                std::chrono::milliseconds limit);
  // Waits for the server to end and gives its error.
  Error Wait();

 private:
  // The server's end, waited for on a condition variable rather than a
  // future: a wait the thread sanitizer sees as blocking, so a signal that
  // lands on the waiting thread is handled at once there too.
  struct Outcome {
    std::mutex Mu;
    std::condition_variable Cv;
    bool Done = false;
    Error Err;
  };
  ctx::Cancellable life_;
  std::shared_ptr<Outcome> outcome_ = std::make_shared<Outcome>();
  std::thread thread_;
};

// ZOLVANE_CLAUDE_HOME when set, else <user home>/.claude.
Result<std::string> ResolveClaudeHome();

class Server {
 public:
  // Refuses a non-loopback bind without a token (the security violation,
  // exit code 7) before anything is built. Does not listen.
  static Result<std::unique_ptr<Server>> New(LogFunc logf, Config cfg);
  ~Server();

  // Listens and serves on the calling thread until ctx ends; then waits
  // for requests in flight (up to the shutdown timeout), removes the state
  // file and returns no error.
  Error Start(const ctx::Context& ctx);
  // The bound address (IPv6 in brackets), "" until Start has bound.
  std::string Addr() const;
  const Config& Cfg() const { return cfg_; }
  // The guarded handler every request goes through.
  const Handler& Root() const { return root_; }

 private:
  Server() = default;
  void Log(const std::string& line) const;

  mutable std::mutex mu_;
  Config cfg_;
  LogFunc logf_;
  Mux mux_;
  Handler root_;
  std::unique_ptr<HTTPServer> http_;
  std::string addr_;
  std::chrono::system_clock::time_point startedAt_{};
};

// The token check and the DNS-rebind guard: answers a request they refuse
// and returns true; writes nothing otherwise. They need the head only, so
// the server runs them before reading a body.
bool RefuseUnguarded(const Request& r, ResponseWriter& w, const std::string& token);
// The same checks around a handler.
Handler Guarded(Handler inner, std::string token);

}  // namespace zv::dashboardserver
