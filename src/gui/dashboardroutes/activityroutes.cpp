#include "gui/dashboardroutes/activityroutes.h"

#include <atomic>
#include <charconv>
#include <filesystem>
#include <thread>

#include "base/strutil/strutil.h"
#include "gui/dashboardroutes/routeio.h"
#include "insight/analyticsindex/lifecycle.h"
#include "insight/analyticsindex/readers.h"
#include "insight/skillstats/skillstats.h"
#include "state/dashboardserver/responses.h"
#include "state/dashboardserver/server.h"

namespace zv::dashboardroutes {
namespace {

namespace ds = dashboardserver;

constexpr int kDefaultLimit = 100;
constexpr int kMaxLimit = 1000;
// Events a slow client may have pending; the tail drops the surplus.
constexpr size_t kStreamSlots = 32;

void HandleList(ds::Request& r, ds::ResponseWriter& w, const std::string& home) {
  int limit = kDefaultLimit;
  if (const std::string text = QueryValue(r, "limit"); !text.empty()) {
    long long n = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, n);
    if (ec == std::errc::result_out_of_range && p == end && text[0] != '-') {
      n = kMaxLimit;  // a huge count is as many as are kept
    } else if (ec != std::errc() || p != end || n < 1) {
      return ds::WriteError(w, 400, "limit must be a positive integer");
    }
    limit = static_cast<int>(std::min<long long>(n, kMaxLimit));
  }
  Result<std::vector<activitylog::Event>> events =
      activitylog::ReadSince(r.Context, home, QueryValue(r, "since"), limit);
  if (!events.ok()) return ds::WriteError(w, 500, "activity log unavailable");
  json::Value rows;  // null when the feed has nothing after the cursor
  if (!events->empty()) {
    json::Array a;
    for (const activitylog::Event& e : *events) a.push_back(activitylog::EventJSON(e));
    rows = json::Value(std::move(a));
  } else if (!std::filesystem::exists(activitylog::FeedPath(home))) {
    rows = json::Value(json::Array{});
  }
  ds::WriteJSON(w, 200, json::Object{{"events", std::move(rows)},
                                     {"total", static_cast<long long>(events->size())},
                                     {"schema_version", 1}});
}

void HandleStats(ds::Request& r, ds::ResponseWriter& w, const std::string& home,
                 const std::string& claude_home, const analyticsindex::Config& index) {
  Result<std::chrono::nanoseconds> window = skillstats::ParseWindow(QueryValue(r, "window"));
  if (!window.ok() || window->count() <= 0) {
    return ds::WriteError(w, 400, "window must be a positive duration like 24h, 7d, or 2w");
  }
  analyticsindex::LiveReader reader(index);
  skillstats::Options opts;
  opts.ZolvaneHome = home;
  opts.ClaudeHome = claude_home;
  opts.Runtime = QueryValue(r, "runtime");
  opts.Kit = QueryValue(r, "kit");
  opts.Window = *window;
  opts.Index = &reader;
  opts.RequireIndex = QueryValue(r, "require_index") == "true";
  Result<skillstats::Stats> stats = skillstats::Collect(r.Context, std::move(opts));
  if (!stats.ok()) return ds::WriteError(w, 500, "activity stats unavailable");
  ds::WriteJSON(w, 200, stats->ToJSON());
}

void HandleStream(ds::Request& r, ds::ResponseWriter& w, const std::string& home,
                  std::chrono::milliseconds heartbeat) {
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.Header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  if (!w.Flush()) return;
  // The tail follows the feed on its own thread and never waits on the
  // queue; it ends with the request, or when this handler stops reading.
  ctx::Cancellable follow = ctx::WithCancel(r.Context);
  activitylog::EventQueue queue(kStreamSlots);
  std::atomic<bool> tail_done{false};
  std::thread tail([&] {
    (void)activitylog::Tail(follow.ctx, home, queue);
    tail_done.store(true);
  });
  // A quiet stream writes a comment now and then: only a write finds out
  // that the client has left, and then the stream and its tail end.
  auto last_write = std::chrono::steady_clock::now();
  for (;;) {
    // Read the flag before the pop, so an event pushed just before the tail
    // ended is still sent.
    const bool ended = tail_done.load();
    std::optional<activitylog::Event> e = queue.Pop(std::chrono::milliseconds(50));
    if (e) {
      if (!WriteSSEEvent(w, *e)) break;
      last_write = std::chrono::steady_clock::now();
      continue;
    }
    if (ended || follow.ctx.Done()) break;
    if (std::chrono::steady_clock::now() - last_write >= heartbeat) {
      if (!w.Write(ds::kStreamHeartbeatFrame) || !w.Flush()) break;
      last_write = std::chrono::steady_clock::now();
    }
  }
  follow.cancel();
  tail.join();
}

}  // namespace

bool WriteSSEEvent(ds::ResponseWriter& w, const activitylog::Event& e) {
  const std::string data = activitylog::EncodeLine(e);
  if (data.empty()) return true;
  return w.Write("id: " + e.ID + "\ndata: " + data + "\n\n") && w.Flush();
}

void RegisterActivityRoutes(ds::Mux& mux, const ds::Config& cfg) {
  const std::string home = cfg.ZolvaneHome;
  const std::string claude_home = cfg.ClaudeHome;
  mux.Handle("/api/activity",
             [home](ds::Request& r, ds::ResponseWriter& w) { HandleList(r, w, home); });
  const auto index = std::make_shared<const analyticsindex::Config>(
      analyticsindex::DefaultIndexConfig(home, claude_home));
  mux.Handle("/api/activity/stats",
             [home, claude_home, index](ds::Request& r, ds::ResponseWriter& w) {
               HandleStats(r, w, home, claude_home, *index);
             });
  const auto heartbeat =
      cfg.StreamHeartbeat.count() > 0 ? cfg.StreamHeartbeat : ds::kDefaultStreamHeartbeat;
  mux.Handle("/api/activity/stream", [home, heartbeat](ds::Request& r, ds::ResponseWriter& w) {
    HandleStream(r, w, home, heartbeat);
  });
}

}  // namespace zv::dashboardroutes
