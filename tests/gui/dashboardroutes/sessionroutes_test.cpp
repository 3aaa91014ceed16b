#include "gui/dashboardroutes/sessionroutes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "gui/dashboardroutes/projectroutes.h"
#include "gui/dashboardroutes/routes_fixture.h"
#include "insight/sessions/locations.h"
#include "insight/sessions/sessions_fixtures.h"
#include "support/hostile_client.h"
#include "support/raw_http.h"
#include "support/testenv.h"

namespace zv::dashboardroutes {
namespace {

namespace ds = dashboardserver;
using sessions::fixtures::assistantLine;
using sessions::fixtures::userLine;
using testing::Req;
using testing::ReadUntil;
using testing::Serve;
using zv::testing::WriteFile;

struct SessionRoutes : testing::RoutesHome {
  std::string claude = home.home() + "/.claude";
  std::string app = home.home() + "/work/app";

  explicit SessionRoutes(std::chrono::milliseconds heartbeat = std::chrono::milliseconds(0)) {
    WriteFile(app + "/.keep", "");
    WriteFile(h + "/projects.json",
              R"({"version":1,"projects":[{"name":"app","dir":")" + app + R"("}]})");
    ds::Config cfg = HomeConfig();
    cfg.ClaudeHome = claude;
    cfg.StreamHeartbeat = heartbeat;
    RegisterProjectRoutes(mux, cfg, {.Sessions = ProjectSessionsHandler(cfg), .Plans = nullptr});
    RegisterSessionRoutes(mux, cfg);
  }
  std::string Transcript(const std::string& id) const {
    return claude + "/projects/" + sessions::DeriveSlug(app) + "/" + id + ".jsonl";
  }
};

TEST(SessionRoutes, SubPathGrammar) {
  struct Case {
    std::string path;
    bool session_path;
    std::string project, session;
  };
  const std::vector<Case> cases = {
      {"/api/projects/p/sessions", true, "p", ""},
      {"/api/projects/p/sessions/", true, "p", ""},
      {"/api/projects/p/sessions/abc", true, "p", "abc"},
      {"/api/projects/p/sessions/abc/stream", true, "p", "abc"},
      {"/api/projects/p/sessions/abc-stream/stream", true, "p", "abc-stream"},
      {"/api/projects/p/sessions/abc/extra/more", true, "p", "abc"},
      {"/api/projects//sessions", false, "", ""},
      {"/api/projects/p/other", false, "", ""},
      {"/api/projects/p", false, "", ""},
      {"/api/other/p/sessions", false, "", ""},
  };
  for (const Case& c : cases) {
    std::optional<SessionPath> p = ExtractProjectSessionSegments(c.path);
    ASSERT_EQ(p.has_value(), c.session_path) << c.path;
    if (!p) continue;
    EXPECT_EQ(p->Project, c.project) << c.path;
    EXPECT_EQ(p->Session, c.session) << c.path;
  }
}

TEST(SessionRoutes, ListDetailAndTheirRefusals) {
  SessionRoutes f;
  auto empty = Serve(f.mux, Req("GET", "/api/projects/app/sessions/"));
  ASSERT_EQ(empty.Status(), 200) << empty.Body();
  EXPECT_EQ(json::Compact(empty.JSON()), R"({"sessions":[],"total":0,"schema_version":1})");

  std::string lines = userLine("2026-01-02T00:00:00Z", "go") + "\n";
  for (int i = 0; i < 6; ++i) {
    lines += assistantLine("2026-01-02T00:00:0" + std::to_string(i + 1) + "Z", "m" + std::to_string(i),
                           "r" + std::to_string(i), 10, 5) + "\n";
  }
  WriteFile(f.Transcript("spent"), lines);
  WriteFile(f.Transcript("quiet"), userLine("2026-01-01T00:00:00Z", "hello") + "\n");

  for (const char* q : {"", "?since_unix_milli=0", "?since_unix_milli=-5"}) {
    auto r = Serve(f.mux, Req("GET", std::string("/api/projects/app/sessions") + q));
    ASSERT_EQ(r.Status(), 200) << q << r.Body();
    const json::Value doc = r.JSON();
    const json::Array& rows = doc.Get("sessions")->as_array();
    ASSERT_EQ(rows.size(), 2u) << q;
    EXPECT_EQ(rows[0].GetString("id"), "spent") << "newest first";
    EXPECT_EQ(rows[0].GetString("project_id"), "app");
    EXPECT_EQ(testing::Int(*rows[0].Get("usage"), "total_tokens"), 90) << q;
    EXPECT_EQ(rows[0].Get("usage")->Get("cache_read_tokens"), nullptr) << "zero counts stay out";
    EXPECT_EQ(rows[1].Get("usage"), nullptr) << "a session without tokens has no usage";
  }
  for (const auto& [q, error] : std::vector<std::pair<std::string, std::string>>{
           {"?since_unix_milli=1&since_unix_milli=2", "since_unix_milli must be a single integer"},
           {"?since_unix_milli=", "since_unix_milli must be an integer"},
           {"?since_unix_milli=soon", "since_unix_milli must be an integer"}}) {
    auto r = Serve(f.mux, Req("GET", "/api/projects/app/sessions" + q));
    EXPECT_EQ(r.Status(), 400) << q;
    EXPECT_EQ(r.Error(), error) << q;
  }

  auto page = Serve(f.mux, Req("GET", "/api/projects/app/sessions/spent?limit=2&cursor=-3"));
  ASSERT_EQ(page.Status(), 200) << page.Body();
  const json::Value doc = page.JSON();
  EXPECT_EQ(doc.Get("messages")->as_array().size(), 2u);
  EXPECT_EQ(json::Compact(*doc.Get("cursor")), R"({"next":2,"total":7})");
  EXPECT_EQ(testing::Int(doc, "schema_version"), 1);
  EXPECT_NE(doc.Get("is_worktree"), nullptr);
  auto past = Serve(f.mux, Req("GET", "/api/projects/app/sessions/spent?cursor=50&limit=x"));
  ASSERT_EQ(past.Status(), 200);
  EXPECT_EQ(json::Compact(*past.JSON().Get("messages")), "[]");
  EXPECT_EQ(json::Compact(*past.JSON().Get("cursor")), R"({"next":null,"total":7})");
  auto extra = Serve(f.mux, Req("GET", "/api/projects/app/sessions/spent/extra"));
  EXPECT_EQ(extra.Status(), 200) << "further pieces read the detail";

  struct Refusal {
    std::string method, path;
    int status;
  };
  for (const Refusal& c : std::vector<Refusal>{
           {"GET", "/api/projects/ghost/sessions", 404},
           {"GET", "/api/projects/app/sessions/missing", 404},
           {"POST", "/api/projects/app/sessions", 405},
           {"DELETE", "/api/projects/app/sessions/spent", 405},
       }) {
    EXPECT_EQ(Serve(f.mux, Req(c.method, c.path, "{}")).Status(), c.status) << c.path;
  }
  auto plain = Serve(f.mux, Req("GET", "/api/projects/app/sessions/missing"));
  EXPECT_EQ(plain.Body().rfind("404 page not found", 0), 0u) << plain.Body();
}

// Five sessions a minute apart, listed newest first: s4 ... s0.
TEST(SessionRoutes, AListPagesWithACursorAndKeepsTheWholeReplyWithoutOne) {
  SessionRoutes f;
  for (int i = 0; i < 5; ++i) {
    WriteFile(f.Transcript("s" + std::to_string(i)),
              userLine("2026-01-02T00:0" + std::to_string(i) + ":00Z", "go") + "\n");
  }
  auto ids = [](const json::Value& doc) {
    std::string out;
    for (const json::Value& row : doc.Get("sessions")->as_array()) out += row.GetString("id") + " ";
    return out;
  };
  auto whole = Serve(f.mux, Req("GET", "/api/projects/app/sessions"));
  ASSERT_EQ(whole.Status(), 200) << whole.Body();
  EXPECT_EQ(ids(whole.JSON()), "s4 s3 s2 s1 s0 ");
  EXPECT_EQ(whole.JSON().Get("cursor"), nullptr) << "an unpaged reply is unchanged";

  struct Case {
    std::string query, ids, cursor;
  };
  for (const Case& c : std::vector<Case>{
           {"?limit=2", "s4 s3 ", R"({"next":2,"total":5})"},
           {"?limit=2&cursor=2", "s2 s1 ", R"({"next":4,"total":5})"},
           {"?limit=2&cursor=4", "s0 ", R"({"next":null,"total":5})"},
           {"?limit=5", "s4 s3 s2 s1 s0 ", R"({"next":null,"total":5})"},
           {"?cursor=3", "s1 s0 ", R"({"next":null,"total":5})"},
           {"?limit=3&cursor=9", "", R"({"next":null,"total":5})"},
           {"?limit=2&since_unix_milli=0", "s4 s3 ", R"({"next":2,"total":5})"},
       }) {
    auto r = Serve(f.mux, Req("GET", "/api/projects/app/sessions" + c.query));
    ASSERT_EQ(r.Status(), 200) << c.query << r.Body();
    const json::Value doc = r.JSON();
    EXPECT_EQ(ids(doc), c.ids) << c.query;
    EXPECT_EQ(testing::Int(doc, "total"), static_cast<int>(doc.Get("sessions")->as_array().size()))
        << c.query << ": total counts the rows of this reply";
    ASSERT_NE(doc.Get("cursor"), nullptr) << c.query;
    EXPECT_EQ(json::Compact(*doc.Get("cursor")), c.cursor) << c.query;
  }
  for (const auto& [q, error] : std::vector<std::pair<std::string, std::string>>{
           {"?limit=0", "limit must be a positive integer"},
           {"?limit=-1", "limit must be a positive integer"},
           {"?limit=ten", "limit must be a positive integer"},
           {"?limit=", "limit must be a positive integer"},
           {"?limit=1&limit=2", "limit must be a single integer"},
           {"?cursor=-1", "cursor must be a non-negative integer"},
           {"?cursor=x&limit=2", "cursor must be a non-negative integer"},
           {"?cursor=1&cursor=2", "cursor must be a single integer"}}) {
    auto r = Serve(f.mux, Req("GET", "/api/projects/app/sessions" + q));
    EXPECT_EQ(r.Status(), 400) << q;
    EXPECT_EQ(r.Error(), error) << q;
  }
}

TEST(SessionRoutes, StatsAndRedaction) {
  SessionRoutes f;
  auto stats = Serve(f.mux, Req("GET", "/api/sessions/stats?window=24h"));
  ASSERT_EQ(stats.Status(), 200) << stats.Body();
  EXPECT_TRUE(stats.JSON().Get("rows")->is_array());
  for (const char* bad : {"7d", "soon"}) {
    auto r = Serve(f.mux, Req("GET", std::string("/api/sessions/stats?window=") + bad));
    EXPECT_EQ(r.Status(), 400) << bad;
    EXPECT_EQ(r.Error(), "invalid window") << bad;
  }
  EXPECT_EQ(Serve(f.mux, Req("POST", "/api/sessions/stats", "{}")).Status(), 405);

  const std::string secret = "ghp_0123456789abcdefghijABCDEFGHIJklmnop";
  WriteFile(f.Transcript("leak"), userLine("2026-01-02T00:00:00Z", "token " + secret) + "\n");
  auto refused = Serve(f.mux, Req("POST", "/api/security/session-redact",
                                  R"({"apply":true,"confirm_apply":false})"));
  EXPECT_EQ(refused.Status(), 400);
  EXPECT_EQ(refused.Error().rfind("session redaction: ", 0), 0u) << refused.Error();
  auto dry = Serve(f.mux, Req("POST", "/api/security/session-redact", R"({"projects":["app"]})"));
  ASSERT_EQ(dry.Status(), 200) << dry.Body();
  EXPECT_TRUE(dry.JSON().Get("dry_run")->as_bool());
  EXPECT_NE(zv::testing::ReadFile(f.Transcript("leak")).find(secret), std::string::npos)
      << "a dry run changes nothing";
  EXPECT_EQ(Serve(f.mux, Req("POST", "/api/security/session-redact", R"({"apply":"yes"})")).Error(),
            "invalid JSON body");
  ds::Request form = Req("POST", "/api/security/session-redact", "{}");
  form.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_EQ(Serve(f.mux, form).Status(), 403);
}

TEST(SessionRoutes, AFollowOfAMissingTranscriptEndsAtOnce) {
  SessionRoutes f;
  // "<id>-stream/stream" follows <id>.
  auto r = Serve(f.mux, Req("GET", "/api/projects/app/sessions/abc-stream/stream"));
  ASSERT_EQ(r.Status(), 200) << r.Body();
  EXPECT_EQ(r.Header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.Body(), "data: {\"event\":\"end\"}\n\n");
  auto bad = Serve(f.mux, Req("GET", "/api/projects/app/sessions/..%2F..%2Fx/stream"));
  EXPECT_NE(bad.Status(), 200);
}

TEST(SessionRoutes, AnAppendedMessageIsOneNumberedFrame) {
  SessionRoutes f;
  WriteFile(f.Transcript("live"), userLine("2026-01-02T00:00:00Z", "before") + "\n");
  testing::LoopbackMux server(f.mux);
  ASSERT_FALSE(server.Start());
  const int fd = zv::testing::ConnectLoopback(server.Port());
  ASSERT_GE(fd, 0);
  const std::string req = "GET /api/projects/app/sessions/live/stream HTTP/1.1\r\nHost: " +
                          server.Addr() + "\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string text;
  bool head = false;
  for (int i = 0; i < 50 && !head; ++i) head = ReadUntil(fd, text, "\r\n\r\n");
  ASSERT_TRUE(head) << text;
  // The follow starts at the end it saw when it began: append until a frame
  // comes back.
  bool framed = false;
  for (int i = 0; i < 60 && !framed; ++i) {
    const int out = ::open(f.Transcript("live").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(out, 0);
    const std::string line = userLine("2026-01-02T00:01:00Z", "after" + std::to_string(i)) + "\n";
    ASSERT_EQ(::write(out, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(out);
    for (int j = 0; j < 6 && !framed; ++j) framed = ReadUntil(fd, text, "}}\n\n");
  }
  ASSERT_TRUE(framed) << text;
  const size_t at = text.find("id: 0\ndata: ");
  ASSERT_NE(at, std::string::npos) << text;
  const size_t data = at + 12;
  auto frame = json::Decode(text.substr(data, text.find("\n\n", data) - data));
  ASSERT_TRUE(frame.ok()) << text;
  EXPECT_EQ(frame->GetString("event"), "message");
  EXPECT_EQ(frame->Get("payload")->GetString("type"), "user");
  EXPECT_EQ(text.find("before"), std::string::npos) << "lines already there are not sent";
  EXPECT_EQ(text.find("\"end\""), std::string::npos);
  ::close(fd);
}

TEST(SessionRoutes, StreamsWhoseClientsLeftEndWithinOneHeartbeat) {
  constexpr auto kBeat = std::chrono::milliseconds(400);
  SessionRoutes f(kBeat);
  WriteFile(f.Transcript("live"), userLine("2026-01-02T00:00:00Z", "before") + "\n");
  testing::LoopbackMux server(f.mux);
  ASSERT_FALSE(server.Start());
  const long threads = zv::testing::SettledThreads();
  ASSERT_TRUE(zv::testing::OpenStreamsAndLeave(server.Port(), "/api/projects/app/sessions/live/stream", 50));
  EXPECT_TRUE(zv::testing::WaitUntil([&] { return zv::testing::SelfThreads() <= threads; },
                                     kBeat + std::chrono::seconds(1)))
      << zv::testing::SelfThreads() << " threads now, " << threads << " before";
}

}  // namespace
}  // namespace zv::dashboardroutes
