/*
 * Runs StreamHub with small sources and checks which events come out, in what order and through
 * which emitter. Streams run alongside the test, so Recorder gathers their events under a mutex,
 * and the tests line up with them through WaitFor or the hub's Join instead of fixed sleeps. Two
 * stream kinds are covered, which differ in how they treat a stop before the start and an entry
 * whose task has ended.
 */
#include "gui/api/streams.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace zv::api {
namespace {

struct Event {
  std::string emitter, name, value;
};

// Records the events of one or more emitters, in order.
class Recorder {
 public:
  // The tag is copied into the callback, so two emitters feeding one recorder can be told apart
  // afterwards. The recorder itself is held by pointer.
  EmitFunc Emitter(std::string tag) {
    return [this, tag](const ctx::Context&, const std::string& name, const json::Value& v) {
      std::lock_guard l(mu_);
      // Strings are stored bare and other values as compact JSON, so expectations can be written
      // as plain text.
      events_.push_back({tag, name, v.is_string() ? v.as_string() : json::Compact(v)});
      cv_.notify_all();
    };
  }
  // Returns a copy made under the lock, so a caller can loop over it while streams are still
  // emitting.
  std::vector<Event> Events() {
    std::lock_guard l(mu_);
    return events_;
  }
  // Waits (without a time limit: the stream must get there) for an event.
  void WaitFor(const std::string& name, const std::string& value) {
    std::unique_lock l(mu_);
    // The predicate scans the whole record, so an event that arrived before the call is found at
    // once and cannot be missed.
    cv_.wait(l, [&] {
      for (const Event& e : events_) {
        if (e.name == name && e.value == value) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// The kinds differ in their prefixes and in both flags. As tested below, an activity entry stays
// until Stop, while an assistant entry goes when its task ends, and an early assistant Stop is
// remembered.
const StreamKind kActivity{"activity:", "activity-status:", "activity:", false, false};
const StreamKind kAssistant{"assistant:", "assistant-status:", "assistant:", true, true};
constexpr const char* kID = "0123456789abcdef";

// A source that emits its items and then waits until its stream is cancelled.
StreamSource UntilCancelled(std::vector<std::string> items, std::string final_status = "closed") {
  // Captures copies, since the source runs after this function has returned. The string it returns
  // becomes the value of the stream's last status event.
  return [items, final_status](const ctx::Context& ctx, const ItemSink& emit) {
    for (const std::string& i : items) emit(json::Value(i));
    while (!ctx.Done()) (void)ctx.SleepFor(std::chrono::milliseconds(5));
    return final_status;
  };
}

TEST(StreamHub, RefusesMalformedAndDuplicateIds) {
  // Declared before the hub and so destroyed after it, because streams emit into it through a
  // pointer.
  Recorder rec;
  StreamHub hub(kActivity, ctx::Context::Background(), rec.Emitter("a"));
  // In turn: upper case, 15 characters, 17 characters, empty, and 16 characters ending in g, which
  // is past the hex digits.
  for (std::string bad : {"0123456789ABCDEF", "0123456789abcde", "0123456789abcdef0", "",
                          "0123456789abcdeg"}) {
    Error err = hub.Start(bad, UntilCancelled({}));
    ASSERT_FALSE(err.ok()) << bad;
    EXPECT_EQ(err.Message(), "activity: invalid streamID \"" + bad +
                                 "\" \u2014 must match ^[a-f0-9]{16}$");
  }
  // A refused start emits nothing, not even "open".
  EXPECT_TRUE(rec.Events().empty());

  ASSERT_TRUE(hub.Start(kID, UntilCancelled({"one"})).ok());
  // Waiting for the first item makes sure the stream is running when the duplicate arrives.
  rec.WaitFor("activity:0123456789abcdef", "one");
  Error dup = hub.Start(kID, UntilCancelled({"other"}));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.Message(), "activity: stream \"0123456789abcdef\" already active");
  // The first stream is untouched: it still ends with its own final status.
  ASSERT_TRUE(hub.Stop(kID).ok());
  rec.WaitFor("activity-status:0123456789abcdef", "closed");
  hub.Join();
  std::vector<std::string> seen;
  for (const Event& e : rec.Events()) seen.push_back(e.name + "=" + e.value);
  // Comparing the full list also rules out a second "open" or an "other" item from the refused
  // duplicate.
  EXPECT_EQ(seen, (std::vector<std::string>{"activity-status:0123456789abcdef=open",
                                            "activity:0123456789abcdef=one",
                                            "activity-status:0123456789abcdef=closed"}));
}

TEST(StreamHub, EntryOutlivesAnEndedTaskUntilStop) {
  Recorder rec;
  StreamHub hub(kActivity, ctx::Context::Background(), rec.Emitter("a"));
  auto ends_at_once = [](const ctx::Context&, const ItemSink&) { return std::string("closed"); };
  ASSERT_TRUE(hub.Start(kID, ends_at_once).ok());
  hub.Join();
  // The task has ended and been joined, yet its entry still holds the id; Stop is what frees it.
  EXPECT_FALSE(hub.Start(kID, ends_at_once).ok());
  ASSERT_TRUE(hub.Stop(kID).ok());
  EXPECT_TRUE(hub.Start(kID, ends_at_once).ok());
  hub.Join();
  // Stopping an id that never ran is no error.
  EXPECT_TRUE(hub.Stop("ffffffffffffffff").ok());
}

TEST(StreamHub, AssistantStopBeforeStartEmitsOnlyCancelled) {
  Recorder rec;
  StreamHub hub(kAssistant, ctx::Context::Background(), rec.Emitter("a"));
  Error bad = hub.Stop("XYZ");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.Message(), "assistant: invalid streamID \"XYZ\" \u2014 must match ^[a-f0-9]{16}$");
  // No stream has this id yet, so the hub keeps the stop for the start that follows.
  ASSERT_TRUE(hub.Stop(kID).ok());
  bool ran = false;
  ASSERT_TRUE(hub.Start(kID, [&](const ctx::Context&, const ItemSink&) {
                   ran = true;
                   return std::string("done");
                 }).ok());
  hub.Join();
  EXPECT_FALSE(ran);
  // The single event is the status: no "open" comes before "cancelled".
  ASSERT_EQ(rec.Events().size(), 1u);
  EXPECT_EQ(rec.Events()[0].name, "assistant-status:0123456789abcdef");
  EXPECT_EQ(rec.Events()[0].value, "cancelled");
  // The remembered stop was used up: the next start runs, and its entry goes
  // when the reply ends, so the id can start again at once.
  ASSERT_TRUE(hub.Start(kID, [](const ctx::Context&, const ItemSink& emit) {
                   emit(json::Value("hello"));
                   return std::string("done");
                 }).ok());
  hub.Join();
  // No Stop in between, unlike the activity kind, where this second start would be refused.
  EXPECT_TRUE(hub.Start(kID, [](const ctx::Context&, const ItemSink&) {
                   return std::string("done");
                 }).ok());
  hub.Join();
  rec.WaitFor("assistant-status:0123456789abcdef", "done");
}

TEST(StreamHub, CancelAllEndsEveryStreamWithItsFinalStatus) {
  Recorder rec;
  StreamHub hub(kActivity, ctx::Context::Background(), rec.Emitter("a"));
  hub.CancelAll();  // nothing running: nothing happens
  const std::vector<std::string> ids = {"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", "cccccccccccccccc"};
  // Each stream emits its own id as its item, so the waits below prove that all three are running
  // before CancelAll.
  for (const std::string& id : ids) ASSERT_TRUE(hub.Start(id, UntilCancelled({id})).ok());
  for (const std::string& id : ids) rec.WaitFor("activity:" + id, id);
  hub.CancelAll();
  hub.Join();
  for (const std::string& id : ids) {
    // Events of different streams may interleave in the shared record; the order is fixed only
    // within one stream, so statuses are picked out by id.
    std::vector<std::string> statuses;
    for (const Event& e : rec.Events()) {
      if (e.name == "activity-status:" + id) statuses.push_back(e.value);
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"open", "closed"})) << id;
  }
  // The registry is empty: every id starts again.
  for (const std::string& id : ids) {
    EXPECT_TRUE(hub.Start(id, UntilCancelled({})).ok()) << id;
  }
}

TEST(StreamHub, NewEmitterDoesNotRedirectARunningStream) {
  Recorder rec;
  StreamHub hub(kActivity, ctx::Context::Background(), rec.Emitter("old"));
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  // The source is held at the gate until the emitter has been replaced, so its item is certain to
  // be emitted after the change.
  ASSERT_TRUE(hub.Start(kID, [&](const ctx::Context& ctx, const ItemSink& emit) {
                   std::unique_lock l(mu);
                   cv.wait(l, [&] { return go; });
                   emit(json::Value("late item"));
                   while (!ctx.Done()) (void)ctx.SleepFor(std::chrono::milliseconds(5));
                   return std::string("closed");
                 }).ok());
  rec.WaitFor("activity-status:0123456789abcdef", "open");
  // Both emitters write to the same recorder; the tag alone tells them apart.
  ASSERT_TRUE(hub.SetEmitter(ctx::Context::Background(), rec.Emitter("new")).ok());
  {
    std::lock_guard l(mu);
    // Set under the lock, so the source cannot miss the change between testing go and starting to
    // wait.
    go = true;
  }
  cv.notify_all();
  rec.WaitFor("activity:0123456789abcdef", "late item");
  const std::string second = "1111111111111111";
  ASSERT_TRUE(hub.Start(second, UntilCancelled({"fresh"})).ok());
  rec.WaitFor("activity:" + second, "fresh");
  hub.CancelAll();
  hub.Join();
  for (const Event& e : rec.Events()) {
    // Matches item and status names alike, so the first stream's closing status must also come
    // through the old emitter, long after the change.
    if (e.name.ends_with(kID)) {
      EXPECT_EQ(e.emitter, "old") << e.name << "=" << e.value;
    } else {
      EXPECT_EQ(e.emitter, "new") << e.name << "=" << e.value;
    }
  }
}

}  // namespace
}  // namespace zv::api
