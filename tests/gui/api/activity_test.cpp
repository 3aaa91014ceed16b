#include "gui/api/activity.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/testenv.h"

namespace zv::api {
namespace {

using Clock = std::chrono::system_clock;

Result<json::Value> Call(const BoundObject& o, const std::string& method, json::Array args) {
  return o.Methods.at(method)(args);
}

// The events one emitter received, in order.
class Recorder {
 public:
  EmitFunc Emitter() {
    return [this](const ctx::Context&, const std::string& name, const json::Value& v) {
      std::lock_guard l(mu_);
      events_.emplace_back(name, v.is_string() ? v.as_string() : json::Compact(v));
      cv_.notify_all();
    };
  }
  std::vector<std::pair<std::string, std::string>> Events() {
    std::lock_guard l(mu_);
    return events_;
  }
  // Waits (with no time limit: the stream must get there) for a matching event.
  std::pair<std::string, std::string> WaitFor(const std::function<bool(const std::string&, const std::string&)>& match) {
    std::unique_lock l(mu_);
    std::pair<std::string, std::string> found;
    cv_.wait(l, [&] {
      for (const auto& e : events_) {
        if (match(e.first, e.second)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
};

struct Fixture {
  testing::ScopedHome scoped;
  std::string home = scoped.zolvane_home();
  std::string claude = scoped.home() + "/claude-empty";
  Recorder rec;
  std::shared_ptr<ActivityAPI> api =
      std::make_shared<ActivityAPI>(ctx::Context::Background(), home, claude, rec.Emitter());
  std::shared_ptr<BoundObject> obj = NewActivityAPIObject(api);

  ~Fixture() {
    api->Hub()->CancelAll();
    api->Hub()->Join();
  }

  activitylog::Event Append(const std::string& kind, const std::string& skill,
                            Clock::time_point when) {
    activitylog::Event e;
    e.ID = activitylog::NewID(Clock::now());
    e.Timestamp = activitylog::FormatTimestamp(when);
    e.Kind = kind;
    e.Skill = skill;
    e.Runtime = "claude-code";
    EXPECT_TRUE(activitylog::Append(ctx::Context::Background(), home, e).ok());
    return e;
  }
};

TEST(ActivityAPI, ListsTheLastPageAfterTheCursorOldestFirst) {
  Fixture f;
  // No feed yet: an empty list, not an error.
  Result<json::Value> none = Call(*f.obj, "ListActivity", {json::Value(0), json::Value("")});
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_EQ(json::Compact(*none), "[]");

  std::vector<activitylog::Event> events;
  for (int i = 0; i < 150; ++i) events.push_back(f.Append("run.completed", "kit/s" + std::to_string(i), Clock::now()));
  struct Case {
    int64_t limit;
    std::string since;
    size_t first, count;
  };
  for (const Case& c : std::vector<Case>{{0, "", 50, 100},
                                         {-3, "", 50, 100},
                                         {0, events[139].ID, 140, 10},
                                         {5, "", 145, 5},
                                         {0, events[149].ID, 0, 0}}) {
    Result<json::Value> got = Call(*f.obj, "ListActivity", {json::Value(c.limit), json::Value(c.since)});
    ASSERT_TRUE(got.ok()) << got.error().Message();
    const json::Array& list = got->as_array();
    ASSERT_EQ(list.size(), c.count) << c.limit << " " << c.since;
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].GetString("id"), events[c.first + i].ID);
    }
  }
}

TEST(ActivityAPI, EventDocumentsUseThePageNamesAndLeaveOutDetail) {
  activitylog::Event e;
  e.ID = "00000000000000000001-000001";
  e.Timestamp = "2026-01-02T03:04:05Z";
  e.Kind = "write.completed";
  e.Operation = "kit.install";
  e.Scope = "user";
  e.Kit = "k";
  e.FileCount = 3;
  e.SnapshotID = "snap";
  e.DurationMS = 12;
  e.Detail = "/private/path failed";
  EXPECT_EQ(json::Compact(ActivityEventToDTO(e)),
            R"({"id":"00000000000000000001-000001","ts":"2026-01-02T03:04:05Z","kind":"write.completed",)"
            R"("durationMs":12,"operation":"kit.install","scope":"user","kit":"k","fileCount":3,"snapshotId":"snap"})");
}

TEST(ActivityAPI, StatsCountTheWindowAndRefuseBadWindows) {
  Fixture f;
  const Clock::time_point now = Clock::now();
  for (double days : {0.5, 2.0, 4.0, 6.0, 10.0, 13.0, 15.0, 20.0}) {
    f.Append("run.completed", "kit/skill",
             now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(days * 86400)));
  }
  struct Case {
    std::string window;
    int64_t total;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"", 4, ""},
           {"24h", 1, ""},
           {"3 days", 2, ""},
           {"2w", 6, ""},
           {"1 WEEK", 4, ""},
           {"0d", 0, "window must be positive"},
           {"fortnight", 0, "window must be a positive duration like 24h, 7d, or 2w"},
       }) {
    Result<json::Value> got =
        Call(*f.obj, "GetActivityStats", {json::Value(""), json::Value(""), json::Value(c.window), json::Value(false)});
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.window;
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.window << ": " << got.error().Message();
    EXPECT_EQ(got->Get("total")->number_text(), std::to_string(c.total)) << c.window;
    EXPECT_EQ(got->Get("schemaVersion")->number_text(), "1");
    ASSERT_FALSE(got->Get("rows")->as_array().empty());
    const json::Value& row = got->Get("rows")->as_array()[0];
    EXPECT_EQ(row.GetString("kit"), "kit");
    EXPECT_EQ(row.GetString("status"), "succeeded");
    EXPECT_NE(row.Get("dateBucket"), nullptr);
    EXPECT_NE(row.Get("durationBucket"), nullptr);
  }
}

TEST(ActivityAPI, StatsThatRequireTheIndexSayItIsNotReady) {
  Fixture f;
  f.Append("run.completed", "kit/skill", Clock::now());
  Result<json::Value> got =
      Call(*f.obj, "GetActivityStats", {json::Value(""), json::Value(""), json::Value(""), json::Value(true)});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(json::Compact(*got->Get("rows")), "[]");
  EXPECT_EQ(got->Get("total")->number_text(), "0");
  EXPECT_EQ(got->Get("schemaVersion")->number_text(), "1");
  EXPECT_EQ(got->GetString("indexState"), "not_ready");
}

TEST(ActivityAPI, StreamRefusesABadIdAndRegistersNothing) {
  Fixture f;
  Result<json::Value> got = Call(*f.obj, "StartActivityStream", {json::Value("../x")});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "activity: invalid streamID \"../x\" \u2014 must match ^[a-f0-9]{16}$");
  f.api->Hub()->CancelAll();
  f.api->Hub()->Join();
  EXPECT_TRUE(f.rec.Events().empty());
}

TEST(ActivityAPI, StreamCarriesOnlyEventsAppendedAfterItOpened) {
  Fixture f;
  std::set<std::string> old;
  for (int i = 0; i < 3; ++i) old.insert(f.Append("run.completed", "kit/old", Clock::now()).ID);
  const std::string id = "0123456789abcdef";
  ASSERT_TRUE(Call(*f.obj, "StartActivityStream", {json::Value(id)}).ok());
  f.rec.WaitFor([&](const std::string& n, const std::string& v) { return n == "activity-status:" + id && v == "open"; });
  // The tail takes the feed's size a moment after "open", so keep appending
  // until one arrives; whichever it is, it must be a new one.
  std::string seen;
  std::mutex mu;
  std::thread writer([&] {
    for (;;) {
      {
        std::lock_guard l(mu);
        if (!seen.empty()) return;
      }
      f.Append("run.failed", "kit/new", Clock::now());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto item = f.rec.WaitFor([&](const std::string& n, const std::string&) { return n == "activity:" + id; });
  {
    std::lock_guard l(mu);
    seen = item.second;
  }
  writer.join();
  Result<json::Value> doc = json::Decode(item.second);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->GetString("skill"), "kit/new");
  EXPECT_FALSE(old.contains(doc->GetString("id")));
  ASSERT_TRUE(Call(*f.obj, "StopActivityStream", {json::Value(id)}).ok());
  f.rec.WaitFor([&](const std::string& n, const std::string& v) { return n == "activity-status:" + id && v == "closed"; });
  f.api->Hub()->Join();
  std::vector<std::pair<std::string, std::string>> events = f.rec.Events();
  EXPECT_EQ(events.front(), std::make_pair("activity-status:" + id, std::string("open")));
  EXPECT_EQ(events.back(), std::make_pair("activity-status:" + id, std::string("closed")));
  for (const auto& [name, value] : events) {
    if (name != "activity:" + id) continue;
    Result<json::Value> d = json::Decode(value);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->GetString("skill"), "kit/new");
  }
}

}  // namespace
}  // namespace zv::api
