/*
 * Runs a real dashboard server inside the test process and checks what comes back over loopback
 * sockets: guards, routes, bundle files, event streams, shutdown, and behaviour under slow,
 * numerous or oversized clients. The Running fixture drives Server::Start on its own thread, waits
 * for the bound address, and cancels and joins on the way out. Requests travel through raw HTTP
 * helpers, so headers and framing reach the server as written. TestRoutes supplies handlers that
 * the route, guard and stream tests aim at. Thread and memory checks measure the whole process, so
 * each takes a baseline first. The last test exercises the state file functions without a server.
 */
#include "state/dashboardserver/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "state/dashboardserver/guards.h"
#include "state/dashboardserver/responses.h"
#include "state/dashboardserver/statefile.h"
#include "support/hostile_client.h"
#include "support/raw_http.h"
#include "support/testenv.h"

namespace zv::dashboardserver {
namespace {

using zv::testing::RawRequest;
using zv::testing::RawResponse;
using zv::testing::SendRaw;

// The map is a function-local static because Running puts its address into Config::Bundle, so it
// has to outlive the servers that read it. The script body is 25 bytes long, a length the range
// and HEAD checks rely on.
const BundleFS& FixtureBundle() {
  static const BundleFS fs = {
      {"index.html",
       "<!doctype html><html><head><script type=\"module\" src=\"/assets/app-1a2b.js\"></script>"
       "</head><body><div id=\"root\"></div></body></html>"},
      {"assets/app-1a2b.js", "console.log('dashboard');"},
      {"assets/index-9f.css", "body{margin:0}"},
      {"favicon.png", std::string("\x89PNG\r\n\x1a\n", 8) + "icon"},
      {"images/logo.png", std::string("\x89PNG\r\n\x1a\n", 8) + "logo"},
  };
  return fs;
}

// A server on 127.0.0.1:0 serving until the object goes away.
class Running {
 public:
  // Binding happens on the server thread and the port is picked by the system, so the constructor
  // polls Addr with up to 2000 sleeps of 1 ms. Without that wait the first Port call could run
  // before there is an address.
  explicit Running(Config cfg) {
    // A null pointer means the test does not care about the bundle. A test that wants an empty one
    // must pass a pointer to an empty map, which is left alone here.
    if (cfg.Bundle == nullptr) cfg.Bundle = &FixtureBundle();
    // Log lines can arrive on server threads while the test reads them through Log, so both sides
    // take mu_.
    auto s = Server::New([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      log_ += line + "\n";
    }, std::move(cfg));
    if (!s.ok()) {
      // A fatal gtest assertion cannot be used in a constructor, so the failure is recorded and
      // the thread is left unstarted; Stop then finds nothing to join.
      ADD_FAILURE() << s.error().Message();
      return;
    }
    server_ = std::move(*s);
    // Start blocks here until life_ is cancelled, which is why it needs a thread of its own. Its
    // return value is kept for Stop.
    thread_ = std::thread([this] { result_ = server_->Start(life_.ctx); });
    for (int i = 0; i < 2000 && server_->Addr().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Running() { Stop(); }
  // Cancel has to come before the join, since Start runs until its context ends. Reading result_
  // after the join avoids a race with the server thread. The joinable check lets a test stop the
  // server itself and the destructor call this again.
  Error Stop() {
    life_.cancel();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  int Port() const {
    std::string a = server_->Addr();
    return std::atoi(a.substr(a.rfind(':') + 1).c_str());
  }
  std::string HostHeader() const { return "localhost:" + std::to_string(Port()); }
  // Sends one request with a Host header the loopback guard accepts. Tests that need a foreign
  // Host build a RawRequest by hand instead.
  RawResponse Get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
                  const std::string& method = "GET", const std::string& body = "") {
    RawRequest r;
    r.method = method;
    r.target = target;
    r.host = HostHeader();
    r.headers = std::move(headers);
    r.body = body;
    return SendRaw(Port(), r);
  }
  // Returns a copy made under the lock, so the caller can search it while the server goes on
  // logging.
  std::string Log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }

 private:
  std::unique_ptr<Server> server_;
  ctx::Cancellable life_ = ctx::WithCancel(ctx::Context::Background());
  std::thread thread_;
  // Written by thread_ without a lock; the join in Stop is what makes it readable from the test
  // thread.
  Error result_;
  std::mutex mu_;
  std::string log_;
};

// Raised by the stream route once a held stream has sent its frames.
std::atomic<bool> g_holding{false};

// Routes standing in for the families above this layer: one per "method
// not allowed" form, a mutating route and an event stream.
void TestRoutes(Mux& mux, const Config&) {
  const std::pair<const char*, MethodForm> forms[] = {{"/api/t/plain", MethodForm::kPlain},
                                                      {"/api/t/jsontext", MethodForm::kJSONText},
                                                      {"/api/t/document", MethodForm::kDocument},
                                                      {"/api/t/bare", MethodForm::kBare}};
  // The init-capture copies form into the handler, which is called long after this loop and its
  // local table are gone.
  for (const auto& [path, form] : forms)
    mux.Handle(path, [form = form](Request& r, ResponseWriter& w) {
      if (r.Method != "GET") return MethodNotAllowed(w, form, "GET");
      WriteJSON(w, 200, json::Value("ok"));
    });
  // Echoes the body as a JSON string, so a reply is the body plus two quotes and a newline: "{}"
  // takes five bytes, and a body of plain letters grows by exactly three.
  mux.Handle("/api/t/mutate", [](Request& r, ResponseWriter& w) {
    if (Error e = ValidateMutationRequest(r)) return WriteError(w, 403, e.Message());
    WriteJSON(w, 200, json::Value(r.Body));
  });
  // Flushing after each frame sends it as a chunk of its own, which the stream test compares one
  // by one. A failed write or flush ends the handler, as there is no longer anyone to send to.
  mux.Handle("/api/t/stream", [](Request& r, ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    if (!w.Flush()) return;
    for (int i = 0; i < 3; ++i) {
      if (!w.Write("data: " + std::to_string(i) + "\n\n") || !w.Flush()) return;
    }
    // The flag goes up after the three frames are flushed and before the wait begins, so a test
    // that sees it knows the frames are out and the handler is still open. The wait ends when the
    // request's context does.
    if (r.RawQuery == "hold") g_holding = true;
    if (r.RawQuery == "hold")
      while (!r.Context.Done()) (void)r.Context.SleepFor(std::chrono::seconds(1));
  });
}

// Shared starting point for the server tests. Fields not set here keep their Config defaults, and
// tests add a token, bundle, address or limit on top.
Config WithRoutes() {
  Config c;
  c.ClaudeHome = "/nonexistent/claude";
  c.RegisterRoutes = TestRoutes;
  return c;
}

// Sends each request with its own Host and compares status, body and redirect target. The Host
// rule covers the page as well as the API, while an unknown path answers 404 to GET and 405 to
// POST.
TEST(DashboardRoutes, GuardsAndRouteTable) {
  Running s(WithRoutes());
  const std::string host = s.HostHeader();
  struct Case {
    std::string method, target, host;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;  // exact, when not empty
    // Compared when not empty, like body; an empty string here means no check, not that the header
    // must be absent.
    std::string location;
  };
  // The message quotes the Host as sent, port included. The newline is a separate literal because
  // a raw string would keep a backslash and an n as two characters.
  const std::string rebind =
      R"({"error":"forbidden","reason":"proxy: Host \"myhost:8766\" is not a loopback address; possible DNS-rebind attack"})"
      "\n";
  const Case cases[] = {
      {"GET", "/api/health", "myhost:8766", {}, 403, rebind, ""},
      {"GET", "/", "myhost:8766", {}, 403, rebind, ""},
      {"GET", "/api/health", host, {{"Origin", "http://127.0.0.1"}}, 403,
       R"({"error":"forbidden","reason":"proxy: Origin host \"127.0.0.1\" does not match request Host \"localhost\""})"
       "\n",
       ""},
      {"GET", "/api/health", host, {{"Origin", "http://localhost:3000"}}, 200, "", ""},
      {"POST", "/api/health", host, {}, 200, "{\"status\":\"ok\",\"version\":\"\"}\n", ""},
      {"GET", "/api/nothing", host, {}, 404, "404 page not found\n", ""},
      {"POST", "/api/nothing", host, {}, 405, "method not allowed\n", ""},
      {"POST", "/", host, {}, 405, "method not allowed\n", ""},
      {"GET", "/assets", host, {}, 301, "", "/assets/"},
      {"GET", "/assets?x=1", host, {}, 301, "", "/assets/?x=1"},
      {"GET", "//api//health", host, {}, 301, "", "/api/health"},
      {"GET", "/kits/../api/./health", host, {}, 301, "", "/api/health"},
      {"POST", "/api/t/plain", host, {}, 405, "method not allowed\n", ""},
      {"POST", "/api/t/jsontext", host, {}, 405, "{\"error\":\"method not allowed\"}\n", ""},
      {"POST", "/api/t/document", host, {}, 405, "{\"error\":\"method not allowed\"}\n", ""},
  };
  for (const Case& c : cases) {
    RawRequest r;
    r.method = c.method;
    r.target = c.target;
    r.host = c.host;
    r.headers = c.headers;
    RawResponse got = SendRaw(s.Port(), r);
    SCOPED_TRACE(c.method + " " + c.target + " Host " + c.host);
    EXPECT_EQ(got.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(got.body, c.body);
    }
    if (!c.location.empty()) {
      EXPECT_EQ(got.Header("Location"), c.location);
    }
    // The 403 bodies hold JSON but are sent as plain text, and clients must not sniff another
    // type. The jsontext and document 405 bodies fall outside this condition because their types
    // differ and are checked after the loop.
    if (c.status == 403 || c.body == "404 page not found\n" || c.body == "method not allowed\n") {
      EXPECT_EQ(got.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(got.Header("X-Content-Type-Options"), "nosniff");
    }
  }
  // The four 405 forms differ in content type and body.
  EXPECT_EQ(s.Get("/api/t/jsontext", {}, "POST").Header("Content-Type"), "text/plain; charset=utf-8");
  // The document form has the same bytes as jsontext, so the content type is what tells them
  // apart.
  EXPECT_EQ(s.Get("/api/t/document", {}, "POST").Header("Content-Type"), "application/json");
  RawResponse bare = s.Get("/api/t/bare", {}, "POST");
  EXPECT_EQ(bare.status, 405);
  EXPECT_EQ(bare.Header("Allow"), "GET");
  EXPECT_EQ(bare.body, "");
}

TEST(DashboardRoutes, MutationGuard) {
  Running s(WithRoutes());
  const std::string host = s.HostHeader();
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {{{"Content-Type", "text/plain"}}, 403, "content-type must be application/json"},
      {{}, 403, "content-type must be application/json"},
      {{{"Content-Type", "Application/JSON; charset=utf-8"}}, 200, ""},
      {{{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "same-site"}}, 403,
       "cross-site mutation rejected"},
      {{{"Content-Type", "application/json"}, {"Sec-Fetch-Site", " Cross-Site "}}, 403,
       "cross-site mutation rejected"},
      {{{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "same-origin"}}, 200, ""},
      {{{"Content-Type", "application/json"}, {"Origin", "http://" + host}}, 200, ""},
      {{{"Content-Type", "application/json"}, {"Origin", "http://localhost:1"}}, 403,
       "origin \"localhost:1\" does not match host \"" + host + "\""},
  };
  for (const Case& c : cases) {
    RawResponse got = s.Get("/api/t/mutate", c.headers, "POST", "{}");
    EXPECT_EQ(got.status, c.status) << got.body;
    if (c.status == 403) {
      // The expected body goes through the JSON encoder because the origin message contains quotes
      // that have to be escaped.
      EXPECT_EQ(got.body, json::Compact(json::Value(json::Object{{"error", c.error}})) + "\n");
      EXPECT_EQ(got.Header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(got.body, "\"{}\"\n");
    }
  }
}

// GET and HEAD of pages and assets need no token, whereas API paths do, and so does a POST to the
// page. The doubled slash in "//api/health" gets 401 and not the redirect, so an untidy path does
// not slip past the token check.
TEST(DashboardRoutes, TokenGuardsTheAPIButNotThePage) {
  Config cfg = WithRoutes();
  cfg.AuthToken = "s3cret-token";
  Running s(cfg);
  struct Case {
    std::string method, target, authorization;
    int status;
  };
  // The scheme is matched without regard to case. "Basic" is followed by two spaces so that it is
  // as long as "Bearer" and one space: a check that merely skipped seven characters would accept
  // it. One character missing and one too many cover prefix comparisons in both directions.
  const Case cases[] = {
      {"GET", "/", "", 200},
      {"HEAD", "/", "", 200},
      {"GET", "/kits/demo", "", 200},
      {"GET", "/assets/app-1a2b.js", "", 200},
      {"GET", "/api/health", "", 401},
      {"GET", "/api/health", "Bearer s3cret-token", 200},
      {"GET", "/api/health", "bearer s3cret-token", 200},
      {"GET", "/api/health", "Basic  s3cret-token", 401},
      {"GET", "/api/health", "Bearer s3cret-toke", 401},
      {"GET", "/api/health", "Bearer s3cret-tokenX", 401},
      {"GET", "/api/health", "Bearer ", 401},
      {"GET", "//api/health", "", 401},
      {"POST", "/", "", 401},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    // An empty string sends no header at all, which differs from the "Bearer " case, where the
    // header is there but the token is empty.
    if (!c.authorization.empty()) h.emplace_back("Authorization", c.authorization);
    RawResponse got = s.Get(c.target, h, c.method);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.target << " [" << c.authorization << "]";
    if (c.status == 401) {
      EXPECT_EQ(got.body, "{\"error\":\"unauthorized\"}\n");
    }
  }
  // The token is checked before the Host.
  RawRequest foreign;
  // No token and a foreign Host together: 401 instead of 403 shows which check ran first.
  foreign.target = "/api/health";
  foreign.host = "myhost:1";
  EXPECT_EQ(SendRaw(s.Port(), foreign).status, 401);
}

// Covers how a path picks its file and its caching. Paths that match no file get the entry page,
// so that page must be revalidated, whereas names under assets are cached for a year as immutable.
TEST(DashboardBundle, PagesRootFilesAndAssets) {
  Running s(WithRoutes());
  struct Case {
    std::string target;
    int status;
    std::string cache, type, body_has;
  };
  const std::string index = FixtureBundle().at("index.html");
  // A missing image outside assets still gets the entry page with 200, but a missing asset is a
  // 404 that keeps the long cache header. "/api" without a trailing slash counts as a page, and
  // "/assets/" lists its files.
  const Case cases[] = {
      {"/", 200, "no-cache, must-revalidate", "text/html; charset=utf-8", index},
      {"/kits/demo", 200, "no-cache, must-revalidate", "text/html; charset=utf-8", index},
      {"/api", 200, "no-cache, must-revalidate", "text/html; charset=utf-8", index},
      {"/missing.png", 200, "no-cache, must-revalidate", "text/html; charset=utf-8", index},
      {"/favicon.png", 200, "public, max-age=86400", "image/png", "icon"},
      {"/images/logo.png", 200, "public, max-age=86400", "image/png", "logo"},
      {"/assets/app-1a2b.js", 200, "public, max-age=31536000, immutable",
       "text/javascript; charset=utf-8", "dashboard"},
      {"/assets/index-9f.css", 200, "public, max-age=31536000, immutable", "text/css; charset=utf-8",
       "margin"},
      {"/assets/gone-1.js", 404, "public, max-age=31536000, immutable", "text/plain; charset=utf-8",
       "404 page not found"},
      {"/assets/", 200, "public, max-age=31536000, immutable", "text/html; charset=utf-8",
       "app-1a2b.js"},
  };
  for (const Case& c : cases) {
    RawResponse got = s.Get(c.target);
    SCOPED_TRACE(c.target);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.Header("Cache-Control"), c.cache);
    EXPECT_EQ(got.Header("Content-Type"), c.type);
    EXPECT_NE(got.body.find(c.body_has), std::string::npos) << got.body;
  }
  RawResponse redirected = s.Get("/index.html");
  EXPECT_EQ(redirected.status, 301);
  EXPECT_EQ(redirected.Header("Location"), "./");

  // Range ends are inclusive, so 0-6 is seven bytes, "console", out of 25. A suffix of 3 gives the
  // last three bytes, and a start of 99 lies past the end and yields 416.
  RawResponse part = s.Get("/assets/app-1a2b.js", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "console");
  EXPECT_EQ(part.Header("Content-Range"), "bytes 0-6/25");
  EXPECT_EQ(s.Get("/assets/app-1a2b.js", {{"Range", "bytes=-3"}}).body, "');");
  EXPECT_EQ(s.Get("/assets/app-1a2b.js", {{"Range", "bytes=99-"}}).status, 416);

  RawResponse full = s.Get("/assets/app-1a2b.js");
  // The tag is sent back in the next request, so an empty one would make the 304 check
  // meaningless; hence the fatal assertion.
  ASSERT_FALSE(full.Header("ETag").empty());
  RawResponse cached = s.Get("/assets/app-1a2b.js", {{"If-None-Match", full.Header("ETag")}});
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(cached.body, "");

  // HEAD must announce the length GET would send, 25, while sending no body.
  RawResponse head = s.Get("/assets/app-1a2b.js", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "25");
  EXPECT_EQ(head.body, "");
}

// The bundle is empty but its pointer is not null, so Running does not swap in the fixture. The
// built-in page replaces just the entry page: a missing asset remains a 404.
TEST(DashboardBundle, WithoutAnEntryPageTheBuiltInPageAnswers) {
  static const BundleFS empty;
  Config cfg = WithRoutes();
  cfg.Bundle = &empty;
  Running s(cfg);
  RawResponse page = s.Get("/kits/x");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Cache-Control"), "no-cache, must-revalidate");
  EXPECT_NE(page.body.find("UI bundle not built"), std::string::npos);
  // The ampersands are searched for in escaped form, because the command is shown inside HTML.
  EXPECT_NE(page.body.find("pnpm install &amp;&amp; make build"), std::string::npos);
  EXPECT_EQ(s.Get("/assets/app.js").status, 404);
}

// A bundle counts as real when its entry page names a script under assets, the bundle holds that
// script, and the placeholder mark is absent. Each failing case breaks one of these conditions,
// and the marked one carries a valid script so that the mark alone decides.
TEST(DashboardBundle, PlaceholderTest) {
  struct Case {
    std::string name;
    BundleFS fs;
    bool placeholder;
  };
  // The URL starts with a slash while bundle keys do not, so a lookup has to drop it.
  const std::string script = "<script type=\"module\" src=\"/assets/index-a1.js\"></script>";
  const Case cases[] = {
      {"no files", {}, true},
      {"no entry page", {{"assets/index-a1.js", "x"}}, true},
      {"no script under assets", {{"index.html", "<script src=\"/app.js\"></script>"}}, true},
      {"script named but missing", {{"index.html", script}}, true},
      {"marked placeholder",
       {{"index.html", "<meta name=\"zv-bundle\" content=\"placeholder\">" + script},
        {"assets/index-a1.js", "x"}},
       true},
      {"real bundle", {{"index.html", script}, {"assets/index-a1.js", "x"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPlaceholderBundleFS(c.fs), c.placeholder) << c.name;
  // The embedded bundle is either the committed placeholder (a build without
  // the front-end toolchain) or the page's build, which names its hashed
  // script and carries it, with the theme set before the first paint.
  const BundleFS& fs = EmbeddedBundle();
  // The entry page is dereferenced on the next line, so its absence must end the test here.
  ASSERT_EQ(fs.count("index.html"), 1u);
  const std::string& index = fs.find("index.html")->second;
  if (index.find("name=\"zv-bundle\" content=\"placeholder\"") != std::string::npos) {
    EXPECT_TRUE(IsPlaceholderBundle());
    EXPECT_EQ(fs.count("assets/index.js"), 1u);
    return;
  }
  EXPECT_FALSE(IsPlaceholderBundle());
  std::smatch m;
  // The capture leaves out the leading slash, so m[1] can be used directly as a bundle key. The
  // raw string needs its own delimiter because the pattern contains a closing parenthesis followed
  // by a quote, which would otherwise end it.
  ASSERT_TRUE(std::regex_search(index, m, std::regex(R"re(src="/(assets/index-[A-Za-z0-9_-]+\.js)")re"))) << index;
  EXPECT_EQ(fs.count(m[1].str()), 1u) << m[1];
  EXPECT_NE(index.find("\"zolvane-theme\""), std::string::npos);
  EXPECT_NE(index.find("<div id=\"root\"></div>"), std::string::npos);
  size_t sheets = 0;
  for (const auto& [path, body] : fs)
    if (path.starts_with("assets/") && path.ends_with(".css")) ++sheets;
  EXPECT_EQ(sheets, 1u);
}

// Follows one server from its first stream to its shutdown: frames arrive as separate chunks, the
// state file appears and matches the process, and stopping ends open connections and removes the
// file. The temporary directory is declared before the server so that it is destroyed after it.
TEST(DashboardServer, StreamsArriveInPiecesAndEndWithTheServer) {
  zv::testing::TempDir home;
  Config cfg = WithRoutes();
  cfg.ZolvaneHome = home.path();
  auto s = std::make_unique<Running>(cfg);
  RawResponse streamed = s->Get("/api/t/stream");
  EXPECT_EQ(streamed.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(streamed.chunks,
            (std::vector<std::string>{"data: 0\n\n", "data: 1\n\n", "data: 2\n\n"}));

  // The state file follows the bind by a moment.
  auto state = LoadState(home.path());
  for (int i = 0; i < 2000 && !state.ok(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state = LoadState(home.path());
  }
  ASSERT_TRUE(state.ok()) << state.error().Message();
  EXPECT_EQ(state->Port, s->Port());
  EXPECT_EQ(state->PID, ::getpid());
  EXPECT_EQ(state->BindAddr, "127.0.0.1:" + std::to_string(s->Port()));

  // A held stream, an idle kept-alive connection and a half-sent request
  // head are all open when the server is told to stop.
  int port = s->Port();
  RawResponse held;
  // Get does not return until the stream ends, so it runs on a second thread; held may be read
  // once that thread is joined.
  std::thread holder([&] { held = s->Get("/api/t/stream?hold"); });
  int idle = zv::testing::ConnectLoopback(port);
  int half = zv::testing::ConnectLoopback(port);
  ASSERT_GE(idle, 0);
  ASSERT_GE(half, 0);
  // The blank line that ends a request head is missing, so the server is still waiting for more
  // when it is stopped.
  std::string partial = "GET /api/health HTTP/1.1\r\nHost: localhost\r\n";
  // MSG_NOSIGNAL turns a write to a closed socket into an error return; otherwise SIGPIPE would
  // kill the test process.
  ASSERT_EQ(::send(half, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
  while (!g_holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // An Error tests true when it holds a failure, so false means Start returned without one. Stop
  // joins the server thread, so coming back at all shows that the three open connections did not
  // block shutdown.
  EXPECT_FALSE(s->Stop()) << "clean stop";
  holder.join();
  EXPECT_EQ(held.status, 200);
  // The frames sent before the stop are kept, and the chunk count shows that shutdown adds none.
  EXPECT_EQ(held.chunks.size(), 3u);
  EXPECT_TRUE(errors::Is(LoadState(home.path()).error(), ErrStateNotFound()));
  EXPECT_NE(s->Log().find("[i] dashboard: listening on 127.0.0.1:"), std::string::npos);
  ::close(idle);
  ::close(half);
}

// Separates what New refuses from what Start refuses. A non-loopback address without a token fails
// in New, before Start is ever called, whereas an occupied port is noticed when Start tries to
// listen.
TEST(DashboardServer, NewAndStartFailures) {
  Config open;
  open.BindAddr = "0.0.0.0:8766";
  open.ClaudeHome = "/x";
  auto refused = Server::New(nullptr, open);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(AsSecurityViolation(refused.error()), nullptr);
  EXPECT_EQ(refused.error().Message(),
            "security: non-loopback bind \"0.0.0.0:8766\" requires an auth token; set --auth-token or "
            "ZV_DASHBOARD_TOKEN");

  // This server has to stay up for the rest of the test, because it holds the port the second one
  // is given.
  Running first(WithRoutes());
  zv::testing::TempDir home;
  Config taken = WithRoutes();
  taken.BindAddr = "127.0.0.1:" + std::to_string(first.Port());
  taken.ZolvaneHome = home.path();
  auto second = Server::New(nullptr, taken);
  ASSERT_TRUE(second.ok());
  // Start is called on the test thread, since it returns at once when listening fails.
  Error e = (*second)->Start(ctx::Context::Background());
  // A match of rfind at position 0 means "starts with"; the text after the prefix comes from the
  // system and is not compared.
  EXPECT_EQ(e.Message().rfind("dashboardserver: listen " + taken.BindAddr + ": ", 0), 0u) << e.Message();
  // No directory means a server that never got its port wrote no state, so it cannot overwrite the
  // record of the one that is running.
  EXPECT_FALSE(std::filesystem::exists(home.Join("dashboard")));
}

// The log must show the numeric address and real port that were bound, not the configured
// "localhost:0".
TEST(DashboardServer, LocalhostBindRecordsTheBoundAddress) {
  Config cfg = WithRoutes();
  cfg.BindAddr = "localhost:0";
  Running s(cfg);
  EXPECT_EQ(s.Get("/api/health").status, 200);
  EXPECT_NE(s.Log().find("[i] dashboard: listening on 127.0.0.1:"), std::string::npos) << s.Log();
}

// ---- hostile clients ----

using zv::testing::ClosedWithin;
using zv::testing::PushBody;
using zv::testing::SelfRSSKB;
using zv::testing::SelfThreads;
using zv::testing::WaitUntil;

// The deadline covers the head as a whole, not each read. At 200 ms a byte the 251-byte head would
// take about 50 s, so a close near 1.5 s can only come from the server's limit; a per-read timeout
// would never fire.
TEST(DashboardHostile, ATrickledHeadIsCutAtItsDeadlineWhateverItsPace) {
  Config cfg = WithRoutes();
  cfg.ReadHeaderTimeout = std::chrono::milliseconds(1500);
  Running s(cfg);
  // One served request comes before the baseline, so threads the server keeps after its first use
  // are already in the count.
  ASSERT_EQ(s.Get("/api/health").status, 200);
  const long threads = zv::testing::SettledThreads();
  const int fd = zv::testing::ConnectLoopback(s.Port());
  ASSERT_GE(fd, 0);
  // One byte every 200 ms: each read is quick, the head as a whole is not.
  std::atomic<bool> stop{false};
  // The clock starts after the connection is made, so the server's own may be slightly ahead. The
  // lower bound of 1400 ms leaves room for that under a limit of 1500 ms.
  const auto began = std::chrono::steady_clock::now();
  std::thread trickle([&] {
    const std::string head = "GET /api/health HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + std::string(200, 'a');
    for (char c : head) {
      // The flag keeps the join below short, and a failed send ends the loop once the server has
      // closed the connection.
      if (stop || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  EXPECT_TRUE(WaitUntil([&] { return SelfThreads() > threads; }, std::chrono::seconds(2)));
  std::string got;
  const bool closed = ClosedWithin(fd, std::chrono::seconds(6), &got);
  const auto took = std::chrono::steady_clock::now() - began;
  // The sender is stopped and joined before the descriptor is closed, otherwise it could write to
  // a number the system has already reused.
  stop = true;
  trickle.join();
  ::close(fd);
  EXPECT_TRUE(closed) << "the trickled head was still being read after 6 s";
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LE(took, std::chrono::milliseconds(3500));
  EXPECT_EQ(got, "") << "nothing is answered to a head that never ended";
  // The connection's thread is gone, not parked.
  EXPECT_TRUE(WaitUntil([&] { return SelfThreads() <= threads; }, std::chrono::seconds(2)))
      << SelfThreads() << " threads, " << threads << " before";
}

// With a cap of 4, forty silent clients may cost at most four extra threads. The other connections
// still succeed on the client side, because the kernel completes the handshake before the server
// accepts.
TEST(DashboardHostile, ConnectionsPastTheCapWaitWithoutThreads) {
  Config cfg = WithRoutes();
  cfg.MaxConns = 4;
  Running s(cfg);
  ASSERT_EQ(s.Get("/api/health").status, 200);
  const long threads = zv::testing::SettledThreads();
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    int fd = zv::testing::ConnectLoopback(s.Port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(SelfThreads(), threads + 4) << "40 silent clients, a cap of 4";
  // A real request queues behind them and is served once they go.
  RawResponse late;
  std::atomic<bool> answered{false};
  // The request is expected to hang behind the idle connections, so it needs a thread of its own
  // while the test checks that nothing has been answered.
  std::thread client([&] {
    late = s.Get("/api/health");
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(answered) << "served past the cap";
  // Closing the silent connections frees their slots, which lets the queued request through.
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(WaitUntil([&] { return answered.load(); }, std::chrono::seconds(5)));
  client.join();
  EXPECT_EQ(late.status, 200);
  EXPECT_TRUE(WaitUntil([&] { return SelfThreads() <= threads; }, std::chrono::seconds(2)));
}

// Six clients each offer 60 MiB together, 360 MiB in total, and resident memory may grow by less
// than 24 MiB. The expected codes also show the order of checks: 401 for the token, then 403 for
// the Host, then 413 for the size.
TEST(DashboardHostile, RefusedBodiesAreNeverReadAndMemoryStaysFlat) {
  Config cfg = WithRoutes();
  cfg.AuthToken = "tok-1";
  Running s(cfg);
  const std::string port = std::to_string(s.Port());
  // The auth and framing arguments are either empty or whole lines with their own line ends, since
  // the last line break here forms the blank line that closes the head.
  auto head = [&](const std::string& host, const std::string& auth, const std::string& framing) {
    return "POST /api/t/mutate HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/json\r\n" + auth +
           framing + "\r\n";
  };
  const size_t big = size_t{60} << 20;
  const std::string big_len = "Content-Length: " + std::to_string(big) + "\r\n";
  struct Case {
    const char* what;
    std::string head;
    size_t push;
    int want;
  };
  // The chunked case declares no total length, so the limit must act while the body is read. Its
  // first chunk announces 0x7fffff bytes, one short of 8 MiB and well past the 4 MiB limit.
  const Case cases[] = {
      {"no token, foreign Host", head("evil.example", "", big_len), big, 401},
      {"no token", head("localhost:" + port, "", big_len), big, 401},
      {"token, foreign Host", head("evil.example", "Authorization: Bearer tok-1\r\n", big_len), big, 403},
      {"token, Host list", head("127.0.0.1:" + port + ", evil.example", "Authorization: Bearer tok-1\r\n", big_len),
       big, 403},
      // Admitted, but past the 4 MiB every route stays under: refused from
      // its length, and while a chunked body grows.
      {"admitted, too long", head("localhost:" + port, "Authorization: Bearer tok-1\r\n", big_len), big, 413},
      {"admitted, chunked", head("localhost:" + port, "Authorization: Bearer tok-1\r\n", "Transfer-Encoding: chunked\r\n") +
                                "7fffff\r\n",
       big, 413},
  };
  (void)PushBody(s.Port(), cases[0].head, 1 << 20);  // warm the paths up
  // All at once, as an attacker would send them; the peak is what counts.
  const long before = SelfRSSKB();
  // Each client thread writes its own element and is joined before the results are read, so no
  // lock is needed.
  int got[std::size(cases)] = {};
  const long peak = zv::testing::PeakRSSKBDuring([&] {
    std::vector<std::thread> clients;
    for (size_t i = 0; i < std::size(cases); ++i)
      clients.emplace_back([&, i] { got[i] = PushBody(s.Port(), cases[i].head, cases[i].push); });
    for (std::thread& t : clients) t.join();
  });
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[i], cases[i].want) << cases[i].what;
  // Both figures are in kB, so 24 * 1024 is 24 MiB. Server and clients share the process, so the
  // clients' own buffers count towards it too.
  EXPECT_LT(peak - before, 24 * 1024) << "resident " << before << " kB before, " << peak << " kB at the peak";
  // A body inside the cap is still read and served.
  RawResponse ok = s.Get("/api/t/mutate", {{"Authorization", "Bearer tok-1"}, {"Content-Type", "application/json"}},
                         "POST", std::string(1 << 20, 'y'));
  EXPECT_EQ(ok.status, 200);
  // One MiB of letters comes back as a JSON string: two quotes and a newline make the three extra
  // bytes.
  EXPECT_EQ(ok.body.size(), (size_t{1} << 20) + 3);
}

// Two Host headers make the request malformed, so it gets 400 and the connection is closed. One
// header holding a comma-separated list is well formed but not loopback, and gets 403.
TEST(DashboardHostile, RepeatedHostHeadersAreRefused) {
  Running s(WithRoutes());
  const int fd = zv::testing::ConnectLoopback(s.Port());
  ASSERT_GE(fd, 0);
  // Written out by hand because RawRequest has a single host field.
  const std::string req = "GET /api/health HTTP/1.1\r\nHost: localhost:" + std::to_string(s.Port()) +
                          "\r\nHost: evil.example\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got;
  EXPECT_TRUE(ClosedWithin(fd, std::chrono::seconds(5), &got));
  ::close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << got;
  RawResponse listed = s.Get("/api/health", {});
  EXPECT_EQ(listed.status, 200);
  RawRequest r;
  r.target = "/api/health";
  r.host = "127.0.0.1:" + std::to_string(s.Port()) + ", evil.example";
  EXPECT_EQ(SendRaw(s.Port(), r).status, 403);
}

// Checks the exact bytes and permissions of a saved state, then how tolerant loading is, and
// finally removal. The file is rewritten in place between steps, so their order matters.
TEST(DashboardState, RoundTripModesAndRefusals) {
  zv::testing::TempDir home;
  DaemonState st;
  st.PID = 4242;
  st.Port = 8766;
  st.BindAddr = "127.0.0.1:8766";
  // The half second checks fractional times: it is written as ".5Z" without trailing zeros and
  // must come back equal.
  st.StartedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1798848000)) +
                 std::chrono::milliseconds(500);
  ASSERT_FALSE(SaveState(home.path(), st));
  const std::string path = home.Join("dashboard/state.json");
  EXPECT_EQ(zv::testing::ReadFile(path),
            "{\n  \"version\": 1,\n  \"pid\": 4242,\n  \"port\": 8766,\n  \"bind_addr\": "
            "\"127.0.0.1:8766\",\n  \"started_at\": \"2027-01-02T00:00:00.5Z\"\n}\n");
  struct stat file{}, dir{};
  ASSERT_EQ(::stat(path.c_str(), &file), 0);
  ASSERT_EQ(::stat(home.Join("dashboard").c_str(), &dir), 0);
  // The mask drops the file type bits. File and directory are open to the owner alone.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  auto back = LoadState(home.path());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->PID, 4242);
  EXPECT_EQ(back->StartedAt, st.StartedAt);

  // Keys match without regard to case, unknown ones are ignored, and the missing port stays 0.
  zv::testing::WriteFile(path, R"({"PID": 7, "Bind_Addr": "[::1]:1", "extra": [1], "VERSION": 1})");
  back = LoadState(home.path());
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->PID, 7);
  EXPECT_EQ(back->BindAddr, "[::1]:1");
  EXPECT_EQ(back->Port, 0);

  // The version is what gets refused here; the pid beside it is acceptable.
  zv::testing::WriteFile(path, R"({"version": 2, "pid": 7})");
  EXPECT_EQ(LoadState(home.path()).error().Message(),
            "dashboardserver: unsupported state version 2 (want 1)");
  // Only the prefix is compared, because the rest is the parser's own wording.
  zv::testing::WriteFile(path, "{not json");
  EXPECT_EQ(LoadState(home.path()).error().Message().rfind("dashboardserver: parse state: ", 0), 0u);

  ASSERT_FALSE(RemoveState(home.path()));
  EXPECT_FALSE(RemoveState(home.path())) << "a missing file is no error";
  Result<DaemonState> gone = LoadState(home.path());
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(errors::Is(gone.error(), ErrStateNotFound()));
  EXPECT_EQ(gone.error().Message(), "dashboardserver: state not found");
}

}  // namespace
}  // namespace zv::dashboardserver
