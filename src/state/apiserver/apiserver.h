// The local API server that `api start` runs: "/health", "/status" and
// "/version" for local tools, and a proxy that forwards everything under
// "/anthropic/", "/openai/" and "/gemini/" to that provider's HTTP API with
// the provider key of the user's configuration set, so agents on this
// machine point at one local address and never hold the keys themselves.
//
// It stands on the dashboard server's HTTP layer and guards
// (dashboardserver/http.h, guards.h): a non-loopback bind needs a token,
// every request then needs "Bearer <token>", and every provider request
// must name a loopback Host and Origin (the DNS-rebind guard). The
// client's own Authorization is dropped when the server has a token, as it
// would otherwise reach the provider. A streamed answer (server-sent
// events of a model reply) is forwarded chunk by chunk as it arrives.
//
// While it serves it records itself in <home>/api/state.json.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/dashboardserver/http.h"
#include "state/dashboardserver/server.h"
#include "state/dashboardserver/statefile.h"

namespace zv::apiserver {

struct Config {
  std::string BindAddr;  // "" is 127.0.0.1:0
  std::string AuthToken;
  std::string Version;
  std::chrono::milliseconds ShutdownTimeout{0};  // zero is 30 s
  std::string ZolvaneHome;  // "" writes no state file
  std::string AnthropicKey;
  std::string OpenAIKey;
  std::string GeminiKey;
  // Per path prefix ("/anthropic"), an upstream base address in place of
  // the provider's; only its scheme and host:port count.
  std::map<std::string, std::string> UpstreamOverrides;
  // Limits under hostile clients; zero keeps the dashboard server's
  // defaults (10 s for a whole request head, 64 connections at once).
  std::chrono::milliseconds ReadHeaderTimeout{0};
  size_t MaxConns = 0;
};

// One row of the provider table.
struct ProviderTarget {
  std::string PathPrefix;
  std::string Upstream;        // scheme://host[:port]
  std::string AuthHeader;      // the credential value, "" to leave the client's headers
  std::string AuthHeaderName;  // "x-api-key" or "Authorization"
};

// The table for a configuration, in order; an override that does not parse
// is "apiserver: invalid upstream URL %q: <why>".
Result<std::vector<ProviderTarget>> ProviderTable(const Config& cfg);

class Server {
 public:
  // Refuses a non-loopback bind without a token (exit code 7).
  static Result<std::unique_ptr<Server>> New(Config cfg, dashboardserver::LogFunc logf);
  ~Server();
  // Listens and serves until ctx ends; removes the state file after a
  // clean end.
  Error Start(const ctx::Context& ctx);
  std::string Addr() const;
  int64_t RequestCount() const { return requests_.load(); }
  const dashboardserver::Handler& Root() const { return root_; }

 private:
  Server() = default;
  void Log(const std::string& line) const { logf_(line); }
  void Proxy(const ProviderTarget& t, dashboardserver::Request& r, dashboardserver::ResponseWriter& w) const;
  // The token check, and the Host and Origin guard of a provider path: on
  // the head, before a body is read. True when it answered.
  bool Refuse(const dashboardserver::Request& r, dashboardserver::ResponseWriter& w) const;

  Config cfg_;
  dashboardserver::LogFunc logf_;
  std::vector<ProviderTarget> providers_;
  dashboardserver::Mux mux_;
  dashboardserver::Handler root_;
  std::unique_ptr<dashboardserver::HTTPServer> http_;
  mutable std::mutex mu_;
  std::string addr_;
  std::chrono::system_clock::time_point startedAt_{};
  std::atomic<int64_t> requests_{0};
};

// "apiserver: state not found".
const Error& ErrStateNotFound();
Error SaveState(const std::string& home, const dashboardserver::DaemonState& state);
Result<dashboardserver::DaemonState> LoadState(const std::string& home);
Error RemoveState(const std::string& home);

}  // namespace zv::apiserver
