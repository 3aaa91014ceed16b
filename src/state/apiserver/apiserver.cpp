#include "state/apiserver/apiserver.h"

#include <unistd.h>

#include <thread>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/httpx/httpx.h"
#include "state/dashboardserver/guards.h"
#include "state/dashboardserver/responses.h"

namespace zv::apiserver {
namespace {

namespace ds = dashboardserver;

constexpr auto kDefaultShutdown = std::chrono::seconds(30);
// A model's streamed reply may run long and pause while it thinks.
constexpr auto kUpstreamIdle = std::chrono::minutes(5);
constexpr int64_t kMaxStreamed = int64_t{4} << 30;

bool HopByHop(std::string_view name) {
  static const char* const kNames[] = {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
                                       "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade"};
  std::string lower = strutil::ToLower(name);
  for (const char* n : kNames)
    if (lower == n) return true;
  return false;
}

std::string RemoteIP(std::string_view remote) {
  std::string host = ds::HostOf(remote);
  return host;
}

// Copies an upstream answer's head into the writer, less the framing the
// server does itself.
void CopyHead(const httpx::Response& resp, ds::ResponseWriter& w) {
  for (const auto& [k, v] : resp.headers) {
    if (HopByHop(k) || strutil::ToLower(k) == "content-length") continue;
    w.Header().Add(k, v);
  }
  w.WriteHeader(resp.status);
}

}  // namespace

ZV_DEFINE_SENTINEL(ErrStateNotFound, "apiserver: state not found")

namespace {
const ds::StateFile& APIStateFile() {
  static const ds::StateFile f{"api", "apiserver", ErrStateNotFound()};
  return f;
}
}  // namespace

Error SaveState(const std::string& home, const ds::DaemonState& state) {
  return ds::SaveStateFile(APIStateFile(), home, state);
}
Result<ds::DaemonState> LoadState(const std::string& home) { return ds::LoadStateFile(APIStateFile(), home); }
Error RemoveState(const std::string& home) { return ds::RemoveStateFile(APIStateFile(), home); }

Result<std::vector<ProviderTarget>> ProviderTable(const Config& cfg) {
  std::vector<ProviderTarget> rows = {
      {"/anthropic", "https://api.anthropic.com", cfg.AnthropicKey, "x-api-key"},
      {"/openai", "https://api.openai.com", cfg.OpenAIKey.empty() ? "" : "Bearer " + cfg.OpenAIKey,
       "Authorization"},
      {"/gemini", "https://generativelanguage.googleapis.com",
       cfg.GeminiKey.empty() ? "" : "Bearer " + cfg.GeminiKey, "Authorization"},
  };
  for (ProviderTarget& row : rows) {
    auto it = cfg.UpstreamOverrides.find(row.PathPrefix);
    const std::string& text = it == cfg.UpstreamOverrides.end() ? row.Upstream : it->second;
    Result<httpx::URL> u = httpx::ParseURL(text);
    if (!u.ok())
      return Errorf("apiserver: invalid upstream URL {}: {}", json::Quote(text, false), u.error());
    row.Upstream = u->Origin();
  }
  return rows;
}

Result<std::unique_ptr<Server>> Server::New(Config cfg, ds::LogFunc logf) {
  if (cfg.BindAddr.empty()) cfg.BindAddr = "127.0.0.1:0";
  if (Error e = ds::ValidateBindWithTokenHelp(cfg.BindAddr, cfg.AuthToken, ds::kAPITokenHint)) return e;
  ZV_ASSIGN_OR_RETURN(std::vector<ProviderTarget> providers, ProviderTable(cfg));
  std::unique_ptr<Server> s(new Server());
  s->cfg_ = std::move(cfg);
  s->logf_ = logf ? std::move(logf) : [](const std::string&) {};
  s->providers_ = std::move(providers);
  Server* self = s.get();
  for (const ProviderTarget& t : s->providers_) {
    s->mux_.Handle(t.PathPrefix + "/", [self, &t](ds::Request& r, ds::ResponseWriter& w) {
      if (Error refusal = ds::ValidateProxyRequest(r.Host, r.Header.Get("Origin"))) {
        ds::PlainError(w, 403, ds::OriginRefusalText(refusal));
        return;
      }
      const auto began = std::chrono::steady_clock::now();
      int status = 0;
      struct Recorder final : ds::ResponseWriter {
        ds::ResponseWriter& Inner;
        int* Status;
        Recorder(ds::ResponseWriter& i, int* s) : Inner(i), Status(s) {}
        ds::Headers& Header() override { return Inner.Header(); }
        void WriteHeader(int code) override {
          if (*Status == 0) *Status = code;
          Inner.WriteHeader(code);
        }
        bool Write(std::string_view d) override {
          if (*Status == 0) *Status = 200;
          return Inner.Write(d);
        }
        bool Flush() override { return Inner.Flush(); }
      } rec(w, &status);
      self->Proxy(t, r, rec);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      self->Log(fmt::format("[i] proxy {} {}{} -> {} ({})", r.Method, t.PathPrefix,
                            r.Path.substr(t.PathPrefix.size()), status == 0 ? 200 : status,
                            timefmt::FormatDuration(ms)));
    });
  }
  s->mux_.Handle("/health", [](ds::Request&, ds::ResponseWriter& w) {
    ds::WriteJSON(w, 200, json::Value(json::Object{{"status", "ok"}}));
  });
  s->mux_.Handle("/version", [self](ds::Request&, ds::ResponseWriter& w) {
    ds::WriteJSON(w, 200, json::Value(json::Object{{"version", self->cfg_.Version}}));
  });
  s->mux_.Handle("/status", [self](ds::Request&, ds::ResponseWriter& w) {
    std::chrono::system_clock::time_point started;
    std::string addr;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      started = self->startedAt_;
      addr = self->addr_;
    }
    auto up = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - started);
    json::Object o;
    o.Set("status", "running");
    o.Set("bind_addr", addr);
    o.Set("started_at", timefmt::FormatRFC3339NanoUTC(started));
    o.Set("request_count", static_cast<long long>(self->requests_.load()));
    o.Set("uptime", timefmt::FormatDuration(std::chrono::seconds((up.count() + 500) / 1000)));
    ds::WriteJSON(w, 200, json::Value(std::move(o)));
  });
  auto route = [self](ds::Request& r, ds::ResponseWriter& w) {
    self->requests_.fetch_add(1);
    self->mux_.Serve(r, w);
  };
  s->root_ = [self, route](ds::Request& r, ds::ResponseWriter& w) {
    if (!self->Refuse(r, w)) route(r, w);
  };
  ds::HTTPServer::Options opts;
  opts.Admit = [self](ds::Request& r, ds::ResponseWriter& w) { (void)self->Refuse(r, w); };
  opts.Handle = route;
  opts.ReadHeaderTimeout =
      s->cfg_.ReadHeaderTimeout.count() > 0 ? s->cfg_.ReadHeaderTimeout : ds::kDefaultReadHeaderTimeout;
  opts.MaxConns = s->cfg_.MaxConns > 0 ? s->cfg_.MaxConns : ds::kDefaultMaxConns;
  s->http_ = std::make_unique<ds::HTTPServer>(std::move(opts));
  return s;
}

Server::~Server() = default;

bool Server::Refuse(const ds::Request& r, ds::ResponseWriter& w) const {
  if (!cfg_.AuthToken.empty() && !ds::BearerMatches(r.Header.Get("Authorization"), cfg_.AuthToken)) {
    ds::Unauthorized(w);
    return true;
  }
  for (const ProviderTarget& t : providers_) {
    if (!r.Path.starts_with(t.PathPrefix + "/")) continue;
    if (Error refusal = ds::ValidateProxyRequest(r.Host, r.Header.Get("Origin"))) {
      ds::PlainError(w, 403, ds::OriginRefusalText(refusal));
      return true;
    }
  }
  return false;
}

std::string Server::Addr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return addr_;
}

void Server::Proxy(const ProviderTarget& t, ds::Request& r, ds::ResponseWriter& w) const {
  std::string rest = r.Path.substr(t.PathPrefix.size());
  if (rest.empty()) rest = "/";
  httpx::Request out;
  out.method = r.Method;
  out.url = t.Upstream + rest + (r.RawQuery.empty() ? "" : "?" + r.RawQuery);
  out.body = r.Body;
  out.timeout = std::chrono::milliseconds(0);
  out.idle = kUpstreamIdle;
  // One cap for both: a streamed 2xx body may be large (a file download),
  // an error answer is held whole.
  out.max_body = kMaxStreamed;
  std::string forwarded_for = r.Header.Get("X-Forwarded-For");
  for (const auto& [k, v] : r.Header.Fields()) {
    std::string lower = strutil::ToLower(k);
    if (HopByHop(k) || lower == "host" || lower == "content-length" || lower == "x-forwarded-for") continue;
    // The local token is ours; with one set the client's Authorization is
    // that token and must not travel on to a provider.
    if (lower == "authorization" && !cfg_.AuthToken.empty()) continue;
    if (!t.AuthHeader.empty() && lower == strutil::ToLower(t.AuthHeaderName)) continue;
    out.headers.emplace_back(k, v);
  }
  if (!t.AuthHeader.empty())
    out.headers.emplace_back(t.AuthHeaderName.empty() ? "Authorization" : t.AuthHeaderName, t.AuthHeader);
  std::string ip = RemoteIP(r.RemoteAddr);
  out.headers.emplace_back("X-Forwarded-For", forwarded_for.empty() ? ip : forwarded_for + ", " + ip);

  bool head_written = false;
  out.head_sink = [&](const httpx::Response& head) -> Error {
    CopyHead(head, w);
    head_written = true;
    if (!w.Flush()) return Error::New("client went away");
    return {};
  };
  out.body_sink = [&](std::string_view chunk) -> Error {
    if (!w.Write(chunk) || !w.Flush()) return Error::New("client went away");
    return {};
  };
  // A 2xx body is streamed through the sinks; an error answer comes back
  // whole.
  Result<httpx::Response> resp = httpx::Do(r.Context, out);
  if (!resp.ok()) {
    if (!head_written) {
      Log("[!] proxy error: " + resp.error().Message());
      w.WriteHeader(502);
    }
    return;
  }
  if (head_written) return;
  CopyHead(*resp, w);
  if (r.Method != "HEAD") w.Write(resp->body);
}

Error Server::Start(const ctx::Context& ctx) {
  if (Error e = http_->Listen(cfg_.BindAddr)) return Errorf("apiserver: listen {}: {}", cfg_.BindAddr, e);
  const std::string bound = http_->Addr();
  const auto started = std::chrono::system_clock::now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    addr_ = bound;
    startedAt_ = started;
    cfg_.BindAddr = bound;
  }
  Log(ds::IsNonLoopback(bound) ? "[i] apiserver: non-loopback bind enabled with auth on " + bound
                               : "[i] apiserver: listening on " + bound);
  const bool has_home = !cfg_.ZolvaneHome.empty();
  if (has_home) {
    ds::DaemonState st;
    st.PID = ::getpid();
    st.Port = http_->Port();
    st.BindAddr = bound;
    st.StartedAt = started;
    if (Error e = apiserver::SaveState(cfg_.ZolvaneHome, st)) Log("[!] apiserver: write state: " + e.Message());
  }
  ctx::Cancellable watch = ctx::WithCancel(ctx);
  const auto timeout = cfg_.ShutdownTimeout.count() > 0
                           ? cfg_.ShutdownTimeout
                           : std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultShutdown);
  std::thread watcher([&] {
    while (!watch.ctx.Done()) (void)watch.ctx.SleepFor(std::chrono::hours(1));
    (void)http_->Shutdown(timeout);
  });
  Error served = http_->Serve();
  watch.cancel();
  watcher.join();
  if (served) return Errorf("apiserver: serve: {}", served);
  if (has_home) (void)apiserver::RemoveState(cfg_.ZolvaneHome);
  return {};
}

}  // namespace zv::apiserver
