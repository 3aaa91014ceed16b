#include "state/apiserver/apiserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "state/dashboardserver/guards.h"
#include "support/hostile_client.h"
#include "support/raw_http.h"
#include "support/testenv.h"

namespace zv::apiserver {
namespace {

namespace ds = dashboardserver;
using zv::testing::RawRequest;
using zv::testing::RawResponse;
using zv::testing::SendRaw;

// A provider stand-in on loopback: records each request it gets and
// answers by path: "/stream" in three flushed pieces, "/fail" with 429.
class Upstream {
 public:
  Upstream() {
    ds::HTTPServer::Options o;
    o.Handle = [this](ds::Request& r, ds::ResponseWriter& w) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(r);
      }
      if (r.Path == "/stream") {
        w.Header().Set("Content-Type", "text/event-stream");
        w.WriteHeader(200);
        w.Flush();
        for (const char* piece : {"event: a\n\n", "event: b\n\n", "event: c\n\n"}) {
          w.Write(piece);
          w.Flush();
        }
        return;
      }
      if (r.Path == "/fail") {
        w.Header().Set("Content-Type", "application/json");
        w.Header().Set("Retry-After", "7");
        w.WriteHeader(429);
        w.Write(R"({"error":{"type":"rate_limit"}})");
        return;
      }
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(201);
      w.Write("{\"ok\":true}");
    };
    server_ = std::make_unique<ds::HTTPServer>(std::move(o));
    EXPECT_FALSE(server_->Listen("127.0.0.1:0"));
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~Upstream() {
    server_->Shutdown(std::chrono::seconds(5));
    thread_.join();
  }
  std::string URL() const { return "http://" + server_->Addr(); }
  ds::Request Last() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_.empty() ? ds::Request() : seen_.back();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_.size();
  }

 private:
  std::unique_ptr<ds::HTTPServer> server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<ds::Request> seen_;
};

class Running {
 public:
  explicit Running(Config cfg) {
    auto s = Server::New(std::move(cfg), [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      log_ += line + "\n";
    });
    if (!s.ok()) {
      ADD_FAILURE() << s.error().Message();
      return;
    }
    server_ = std::move(*s);
    thread_ = std::thread([this] { result_ = server_->Start(life_.ctx); });
    for (int i = 0; i < 2000 && server_->Addr().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Running() { Stop(); }
  Error Stop() {
    life_.cancel();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  int Port() const {
    std::string a = server_->Addr();
    return std::atoi(a.substr(a.rfind(':') + 1).c_str());
  }
  RawResponse Send(RawRequest r) {
    if (r.host.empty()) r.host = "127.0.0.1:" + std::to_string(Port());
    return SendRaw(Port(), r);
  }
  Server& S() { return *server_; }
  std::string Log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }

 private:
  std::unique_ptr<Server> server_;
  ctx::Cancellable life_ = ctx::WithCancel(ctx::Context::Background());
  std::thread thread_;
  Error result_;
  std::mutex mu_;
  std::string log_;
};

Config ProxyTo(const Upstream& up) {
  Config c;
  c.AnthropicKey = "sk-ant-configured";
  c.OpenAIKey = "sk-openai-configured";
  for (const char* p : {"/anthropic", "/openai", "/gemini"}) c.UpstreamOverrides[p] = up.URL() + "/ignored?path";
  return c;
}

TEST(APIProxy, PrefixStrippingKeysAndTheQuery) {
  Upstream up;
  Running s(ProxyTo(up));
  RawRequest r;
  r.method = "POST";
  r.target = "/anthropic/v1/messages?beta=true";
  r.headers = {{"x-api-key", "client-key"}, {"Content-Type", "application/json"}, {"Authorization", "Bearer c"}};
  r.body = "{\"model\":\"m\"}";
  RawResponse got = s.Send(r);
  EXPECT_EQ(got.status, 201);
  EXPECT_EQ(got.body, "{\"ok\":true}");
  ds::Request seen = up.Last();
  EXPECT_EQ(seen.Method, "POST");
  EXPECT_EQ(seen.Target, "/v1/messages?beta=true");
  EXPECT_EQ(seen.Header.Get("x-api-key"), "sk-ant-configured");
  EXPECT_EQ(seen.Body, "{\"model\":\"m\"}");
  EXPECT_EQ(seen.Header.Get("X-Forwarded-For"), "127.0.0.1");
  // Without a server token the client's own Authorization travels on.
  EXPECT_EQ(seen.Header.Get("Authorization"), "Bearer c");

  struct Case {
    std::string target, upstream_target, header, value;
  };
  const Case cases[] = {
      {"/openai/", "/", "Authorization", "Bearer sk-openai-configured"},
      {"/openai/v1/chat/completions", "/v1/chat/completions", "Authorization", "Bearer sk-openai-configured"},
      // No Gemini key: the client's headers as sent.
      {"/gemini/v1beta/models", "/v1beta/models", "Authorization", "Bearer client-gemini"},
  };
  for (const Case& c : cases) {
    RawRequest q;
    q.target = c.target;
    q.headers = {{"Authorization", "Bearer client-gemini"}};
    EXPECT_EQ(s.Send(q).status, 201) << c.target;
    EXPECT_EQ(up.Last().Target, c.upstream_target) << c.target;
    EXPECT_EQ(up.Last().Header.Get(c.header), c.value) << c.target;
  }
  RawRequest bare;
  bare.target = "/openai";
  RawResponse moved = s.Send(bare);
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.Header("Location"), "/openai/");
  EXPECT_NE(s.Log().find("[i] proxy POST /anthropic/v1/messages -> 201 ("), std::string::npos) << s.Log();
}

TEST(APIProxy, TheLocalTokenNeverReachesAProvider) {
  Upstream up;
  Config cfg = ProxyTo(up);
  cfg.AuthToken = "local-token";
  Running s(cfg);
  RawRequest r;
  r.target = "/gemini/v1/models";
  EXPECT_EQ(s.Send(r).status, 401);
  EXPECT_EQ(up.Count(), 0u);
  r.headers = {{"Authorization", "Bearer local-token"}};
  EXPECT_EQ(s.Send(r).status, 201);
  EXPECT_FALSE(up.Last().Header.Has("Authorization"));
  // A provider with a key gets its own credential instead.
  r.target = "/openai/v1/models";
  EXPECT_EQ(s.Send(r).status, 201);
  EXPECT_EQ(up.Last().Header.Get("Authorization"), "Bearer sk-openai-configured");
}

TEST(APIProxy, StreamsArriveInPiecesAndErrorsWhole) {
  Upstream up;
  Running s(ProxyTo(up));
  RawRequest r;
  r.target = "/anthropic/stream";
  RawResponse streamed = s.Send(r);
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(streamed.chunks, (std::vector<std::string>{"event: a\n\n", "event: b\n\n", "event: c\n\n"}));

  r.target = "/anthropic/fail";
  RawResponse failed = s.Send(r);
  EXPECT_EQ(failed.status, 429);
  EXPECT_EQ(failed.Header("Retry-After"), "7");
  EXPECT_EQ(failed.body, R"({"error":{"type":"rate_limit"}})");
}

TEST(APIProxy, ForeignHostsAndUnreachableUpstreams) {
  Upstream up;
  Running s(ProxyTo(up));
  RawRequest r;
  r.target = "/anthropic/v1/messages";
  r.host = "attacker.example:8765";
  RawResponse refused = s.Send(r);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            R"({"error":"forbidden","reason":"proxy: Host \"attacker.example:8765\" is not a loopback address; possible DNS-rebind attack"})"
            "\n");
  RawRequest origin;
  origin.target = "/openai/v1/models";
  origin.headers = {{"Origin", "https://evil.example"}};
  EXPECT_EQ(s.Send(origin).status, 403);
  EXPECT_EQ(up.Count(), 0u);
  // The local endpoints stand behind the token only.
  RawRequest health;
  health.target = "/health";
  health.host = "attacker.example:8765";
  EXPECT_EQ(s.Send(health).status, 200);

  Config dead;
  dead.UpstreamOverrides["/anthropic"] = "http://127.0.0.1:1";
  Running d(dead);
  RawRequest q;
  q.target = "/anthropic/v1/messages";
  EXPECT_EQ(d.Send(q).status, 502);
}

TEST(APIServer, RefusedBodiesAreNeverReadAndTrickledHeadsAreCut) {
  Upstream up;
  Config cfg = ProxyTo(up);
  cfg.AuthToken = "tkn";
  cfg.ReadHeaderTimeout = std::chrono::milliseconds(1000);
  Running s(cfg);
  const std::string local = "127.0.0.1:" + std::to_string(s.Port());
  const std::string big = "Content-Length: " + std::to_string(size_t{60} << 20) + "\r\n";
  struct Case {
    const char* what;
    std::string head;
    int want;
  };
  const Case cases[] = {
      {"no token", "POST /anthropic/v1/messages HTTP/1.1\r\nHost: " + local + "\r\n" + big + "\r\n", 401},
      {"foreign Host", "POST /anthropic/v1/messages HTTP/1.1\r\nHost: evil.example\r\nAuthorization: Bearer tkn\r\n" +
                           big + "\r\n",
       403},
      {"Host list", "POST /openai/v1/chat HTTP/1.1\r\nHost: " + local +
                        ", evil.example\r\nAuthorization: Bearer tkn\r\n" + big + "\r\n",
       403},
  };
  (void)zv::testing::PushBody(s.Port(), cases[0].head, 1 << 20);
  const long before = zv::testing::SelfRSSKB();
  int got[std::size(cases)] = {};
  const long peak = zv::testing::PeakRSSKBDuring([&] {
    std::vector<std::thread> clients;
    for (size_t i = 0; i < std::size(cases); ++i)
      clients.emplace_back([&, i] { got[i] = zv::testing::PushBody(s.Port(), cases[i].head, size_t{60} << 20); });
    for (std::thread& t : clients) t.join();
  });
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[i], cases[i].want) << cases[i].what;
  EXPECT_LT(peak - before, 24 * 1024) << "resident " << before << " kB before, " << peak << " kB at the peak";
  EXPECT_EQ(up.Count(), 0u);

  const long threads = zv::testing::SettledThreads();
  const int fd = zv::testing::ConnectLoopback(s.Port());
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (char c : std::string("GET /health HTTP/1.1\r\nHost: localhost\r\nX-Slow: ") + std::string(100, 'a')) {
      if (stop || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  });
  EXPECT_TRUE(zv::testing::ClosedWithin(fd, std::chrono::seconds(4))) << "the trickled head outlived its deadline";
  stop = true;
  trickle.join();
  ::close(fd);
  EXPECT_TRUE(zv::testing::WaitUntil([&] { return zv::testing::SelfThreads() <= threads; }, std::chrono::seconds(2)));
}

TEST(APIServer, LocalEndpointsAndTheCount) {
  Config cfg;
  cfg.Version = "1.2.3";
  cfg.AuthToken = "tkn";
  Running s(cfg);
  struct Case {
    std::string method, target, authorization;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/health", "", 401, "{\"error\":\"unauthorized\"}\n"},
      {"GET", "/health", "Bearer tkn", 200, "{\"status\":\"ok\"}\n"},
      {"DELETE", "/health", "Bearer tkn", 200, "{\"status\":\"ok\"}\n"},
      {"GET", "/version", "Bearer tkn", 200, "{\"version\":\"1.2.3\"}\n"},
      {"GET", "/nothing", "Bearer tkn", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    RawRequest r;
    r.method = c.method;
    r.target = c.target;
    if (!c.authorization.empty()) r.headers = {{"Authorization", c.authorization}};
    RawResponse got = s.Send(r);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(got.body, c.body) << c.method << " " << c.target;
  }
  // Refused requests are not counted; the status request itself is.
  RawRequest st;
  st.target = "/status";
  st.headers = {{"Authorization", "Bearer tkn"}};
  auto doc = json::Decode(s.Send(st).body);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->GetString("status"), "running");
  EXPECT_EQ(doc->Get("request_count")->number_text(), "5");
  EXPECT_EQ(doc->GetString("bind_addr"), "127.0.0.1:" + std::to_string(s.Port()));
  EXPECT_EQ(s.S().RequestCount(), 5);
}

TEST(APIServer, NewRefusals) {
  Config open;
  open.BindAddr = "0.0.0.0:8765";
  auto refused = Server::New(open, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "security: non-loopback bind \"0.0.0.0:8765\" requires an auth token; set --auth-token, "
            "ZV_API_TOKEN, or api.token in config");
  Config bad;
  bad.UpstreamOverrides["/openai"] = "not a url";
  auto invalid = Server::New(bad, nullptr);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().Message().rfind("apiserver: invalid upstream URL \"not a url\": ", 0), 0u)
      << invalid.error().Message();
}

TEST(APIServer, StateFileLifecycle) {
  zv::testing::TempDir home;
  Config cfg;
  cfg.ZolvaneHome = home.path();
  auto s = std::make_unique<Running>(cfg);
  // The state file follows the bind by a moment.
  auto st = LoadState(home.path());
  for (int i = 0; i < 2000 && !st.ok(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    st = LoadState(home.path());
  }
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->Port, s->Port());
  std::string text = zv::testing::ReadFile(home.Join("api/state.json"));
  EXPECT_EQ(text.find("request_count"), std::string::npos) << text;
  EXPECT_FALSE(s->Stop());
  Result<ds::DaemonState> gone = LoadState(home.path());
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(errors::Is(gone.error(), ErrStateNotFound()));
  EXPECT_EQ(gone.error().Message(), "apiserver: state not found");
  zv::testing::WriteFile(home.Join("api/state.json"), "{\"version\":3}");
  EXPECT_EQ(LoadState(home.path()).error().Message(), "apiserver: unsupported state version 3 (want 1)");
}

}  // namespace
}  // namespace zv::apiserver
