/*
 * Tests the activity feed as HTTP clients see it: the list with its limit and cursor, the stats
 * windows, and the live event stream. Events are appended straight to the feed in a temporary home
 * and read back through the routes. List and stats requests run in process, but the stream tests
 * serve the mux on a loopback port and speak raw HTTP over a socket, since a stream stays open and
 * has to be read piece by piece. The frame format is also checked alone, by writing one event to a
 * recorder.
 */
#include "gui/dashboardroutes/activityroutes.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "gui/dashboardroutes/routes_fixture.h"
#include "support/hostile_client.h"
#include "support/raw_http.h"
#include "support/testenv.h"

namespace zv::dashboardroutes {
namespace {

namespace fs = std::filesystem;
namespace ds = dashboardserver;
using testing::Req;
using testing::ReadUntil;
using testing::Serve;

struct ActivityRoutes : testing::RoutesHome {
  explicit ActivityRoutes(std::chrono::milliseconds heartbeat = std::chrono::milliseconds(0)) {
    ds::Config cfg = HomeConfig();
    cfg.StreamHeartbeat = heartbeat;
    cfg.ClaudeHome = home.home() + "/.claude";
    RegisterActivityRoutes(mux, cfg);
  }
  // Gives back the new event's ID, which tests use as a cursor and as the expected value. The
  // check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
  // value.
  std::string Append(const std::string& skill) {
    activitylog::Event e;
    e.ID = activitylog::NewID(std::chrono::system_clock::now());
    e.Timestamp = activitylog::FormatTimestamp(std::chrono::system_clock::now());
    e.Kind = "skill.run";
    e.Skill = skill;
    EXPECT_FALSE(activitylog::Append(ctx::Context::Background(), h, e));
    return e.ID;
  }
};

TEST(ActivityRoutes, ListLimitsAndCursor) {
  ActivityRoutes f;
  // No feed file: an empty list.
  auto none = Serve(f.mux, Req("GET", "/api/activity"));
  ASSERT_EQ(none.Status(), 200) << none.Body();
  EXPECT_EQ(json::Compact(none.JSON()), R"({"events":[],"total":0,"schema_version":1})");

  std::vector<std::string> ids;
  // More than the largest page of 1000, so that the cap shows up as a shorter list.
  for (int i = 0; i < 1050; ++i) ids.push_back(f.Append("s" + std::to_string(i)));
  struct Case {
    std::string query;
    size_t want;
  };
  // No limit and an empty one both mean 100. The last number, about 10^20, does not fit in 64
  // bits, and must be capped at 1000 like 5000 is, not refused.
  for (const Case& c : std::vector<Case>{{"", 100},
                                         {"?limit=", 100},
                                         {"?limit=7", 7},
                                         {"?limit=5000", 1000},
                                         {"?limit=99999999999999999999", 1000}}) {
    auto r = Serve(f.mux, Req("GET", "/api/activity" + c.query));
    ASSERT_EQ(r.Status(), 200) << c.query;
    const json::Value doc = r.JSON();
    const json::Array& events = doc.Get("events")->as_array();
    ASSERT_EQ(events.size(), c.want) << c.query;
    // The total counts the events returned, not those in the feed: limit=7 gives 7 although 1050
    // exist.
    EXPECT_EQ(testing::Int(doc, "total"), static_cast<int64_t>(c.want));
    // The newest ones, oldest first.
    EXPECT_EQ(events.back().GetString("id"), ids.back()) << c.query;
    // With 1050 events, a page of 100 starts at ids[950] and a page of 1000 at ids[50].
    EXPECT_EQ(events.front().GetString("id"), ids[ids.size() - c.want]) << c.query;
  }
  // "5x" and "1.5" start with a valid number, so a parser that stops at the first odd character
  // would wrongly accept them.
  for (const char* bad : {"0", "-1", "x", "5x", "1.5"}) {
    auto r = Serve(f.mux, Req("GET", std::string("/api/activity?limit=") + bad));
    EXPECT_EQ(r.Status(), 400) << bad;
    EXPECT_EQ(r.Error(), "limit must be a positive integer") << bad;
  }
  // A cursor gives what follows it; a POST lists like a GET.
  auto after = Serve(f.mux, Req("POST", "/api/activity?since=" + ids[1046], "{}"));
  ASSERT_EQ(after.Status(), 200);
  const json::Value doc = after.JSON();
  // The cursor itself is left out: after s1046 come s1047, s1048 and s1049.
  ASSERT_EQ(doc.Get("events")->as_array().size(), 3u);
  EXPECT_EQ(doc.Get("events")->as_array()[0].GetString("skill"), "s1047");
  auto newest = Serve(f.mux, Req("GET", "/api/activity?since=" + ids.back()));
  // A cursor at the newest event gives null for events, where a missing feed gives []. The exact
  // texts hold both forms in place.
  EXPECT_EQ(json::Compact(newest.JSON()), R"({"events":null,"total":0,"schema_version":1})");
}

TEST(ActivityRoutes, StatsWindows) {
  ActivityRoutes f;
  // The escaped space must be decoded first, so that "2%20weeks" is read as "2 weeks"; an empty
  // window is accepted too.
  for (const char* ok : {"", "7d", "2w", "2%20weeks", "36h", "90m"}) {
    auto r = Serve(f.mux, Req("GET", std::string("/api/activity/stats?window=") + ok));
    EXPECT_EQ(r.Status(), 200) << ok << r.Body();
    EXPECT_NE(r.JSON().Get("rows"), nullptr) << ok;
  }
  // Zero and negative lengths are refused though well formed, and so is "24H": units are
  // case-sensitive.
  for (const char* bad : {"0h", "-1h", "0d", "24H", "1y", "soon"}) {
    auto r = Serve(f.mux, Req("GET", std::string("/api/activity/stats?window=") + bad));
    EXPECT_EQ(r.Status(), 400) << bad;
    EXPECT_EQ(r.Error(), "window must be a positive duration like 24h, 7d, or 2w") << bad;
  }
}

TEST(ActivityRoutes, FramesCarryTheEventID) {
  testing::Recorder w;
  activitylog::Event e;
  e.ID = "00000000000000000001-000001";
  e.Timestamp = "2026-01-02T03:04:05Z";
  e.Kind = "write.completed";
  e.Operation = "config.write";
  e.FileCount = 1;
  ASSERT_TRUE(WriteSSEEvent(w, e));
  // In server-sent events the blank line is what ends an event; without it a client would keep
  // collecting lines and deliver nothing.
  EXPECT_EQ(w.Body(), "id: 00000000000000000001-000001\ndata: " + activitylog::EncodeLine(e) +
                          "\n\n");
}

// Reads from fd until the text holds needle or the peer closes; a poll
// bound keeps a broken stream from hanging the suite.
TEST(ActivityRoutes, AnAppendedEventReachesAnOpenStreamAsOneFrame) {
  ActivityRoutes f;
  // Written before the stream opens, so its ID must not be the one that arrives.
  const std::string before = f.Append("old");
  testing::LoopbackMux server(f.mux);
  ASSERT_FALSE(server.Start());

  const int fd = zv::testing::ConnectLoopback(server.Port());
  ASSERT_GE(fd, 0);
  const std::string req = "GET /api/activity/stream HTTP/1.1\r\nHost: " + server.Addr() + "\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string text;
  bool head = false;
  for (int i = 0; i < 50 && !head; ++i) head = ReadUntil(fd, text, "\r\n\r\n");
  ASSERT_TRUE(head) << text;
  EXPECT_NE(text.find("Content-Type: text/event-stream"), std::string::npos) << text;
  EXPECT_NE(text.find("X-Accel-Buffering: no"), std::string::npos) << text;

  // The follower notes the feed's end when it starts, which this side
  // cannot see: append until a frame comes back.
  std::set<std::string> appended;
  bool framed = false;
  for (int i = 0; i < 100 && !framed; ++i) {
    appended.insert(f.Append("new" + std::to_string(i)));
    // A blank line alone could also end a keep-alive comment, so the id field is looked for as
    // well.
    framed = ReadUntil(fd, text, "\n\n") && text.find("id: ") != std::string::npos;
    for (int j = 0; j < 3 && !framed; ++j) framed = ReadUntil(fd, text, "id: ");
  }
  ASSERT_TRUE(framed) << text;
  // The id line can arrive before its data line, so read on to the end of the JSON before cutting
  // the frame apart.
  ReadUntil(fd, text, "}\n\n");
  const size_t at = text.find("id: ");
  const size_t eol = text.find('\n', at);
  const std::string id = text.substr(at + 4, eol - at - 4);
  EXPECT_NE(id, before) << "events already in the feed are not sent";
  EXPECT_TRUE(appended.contains(id)) << text;
  const size_t data = text.find("data: ", eol);
  // The data line must start right after the newline that ends the id line, with nothing between
  // them.
  ASSERT_EQ(data, eol + 1) << text;
  const size_t end = text.find("\n\n", data);
  ASSERT_NE(end, std::string::npos);
  // Skips the 6 characters of "data: " and stops before the blank line, leaving just the JSON.
  auto event = json::Decode(text.substr(data + 6, end - data - 6));
  ASSERT_TRUE(event.ok()) << text;
  EXPECT_EQ(event->GetString("id"), id) << "the id line repeats the event's id";

  ::close(fd);
}

TEST(ActivityRoutes, StreamsWhoseClientsLeftEndWithinOneHeartbeat) {
  constexpr auto kBeat = std::chrono::milliseconds(400);
  ActivityRoutes f(kBeat);
  f.Append("old");
  testing::LoopbackMux server(f.mux);
  ASSERT_FALSE(server.Start());
  // Both baselines are taken after the server has started, so its own threads and listening socket
  // are included, and before the first client connects.
  const long threads = zv::testing::SettledThreads();
  const long fds = zv::testing::SelfFds();

  // A quiet stream that stays gets a comment each beat.
  const int stay = zv::testing::ConnectLoopback(server.Port());
  ASSERT_GE(stay, 0);
  const std::string req = "GET /api/activity/stream HTTP/1.1\r\nHost: " + server.Addr() + "\r\n\r\n";
  ASSERT_EQ(::send(stay, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string text;
  for (int i = 0; i < 30 && text.find(": keep-alive\n\n") == std::string::npos; ++i)
    ReadUntil(stay, text, ": keep-alive\n\n");
  EXPECT_NE(text.find(": keep-alive\n\n"), std::string::npos) << text;
  ::close(stay);

  // Fifty that leave at once: two threads and a descriptor each, all given
  // back within a beat of their leaving (and a second of scheduling slack).
  ASSERT_TRUE(zv::testing::OpenStreamsAndLeave(server.Port(), "/api/activity/stream", 50));
  // Used only in the failure message, to show how far the count had risen.
  const long peak = zv::testing::SelfThreads();
  // The bound is 400 ms + 1 s = 1.4 s. A stream with no events to send can notice that its client
  // has left when it writes a beat.
  EXPECT_TRUE(zv::testing::WaitUntil([&] { return zv::testing::SelfThreads() <= threads; },
                                     kBeat + std::chrono::seconds(1)))
      << zv::testing::SelfThreads() << " threads now, " << threads << " before, " << peak << " after leaving";
  // Has no wait of its own, so it must come after the wait for the threads.
  EXPECT_LE(zv::testing::SelfFds(), fds);
}

}  // namespace
}  // namespace zv::dashboardroutes
