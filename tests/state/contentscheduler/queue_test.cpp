/*
 * Tests the file-backed queue of scheduled posts and the runs that send them. Entries are added to
 * content/queue.json; a run takes the lock beside it, picks the pending entries that are due,
 * counts an attempt, publishes through the adapter registered for the channel and saves the
 * outcome. Time comes from a fixed clock and the channels are recorders, so due times and failures
 * are exact. Since the state lives in the file, the tests load it afresh after each step, and
 * forked children stand in for other processes that hold the lock or die in the middle of a run.
 */
#include "state/contentscheduler/queue.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/json/json.h"
#include "base/timefmt/timefmt.h"
#include "state/contentadapters/adapter.h"
#include "support/child.h"
#include "support/testenv.h"

namespace zv::contentscheduler {
namespace {

namespace fs = std::filesystem;
using contentadapters::Post;
using contentadapters::PublishResult;
using std::chrono::seconds;
using zv::testing::TempDir;
using TimePoint = std::chrono::system_clock::time_point;

// Time stands still for a whole run, so whether an entry is due can be tested to the nanosecond.
class FixedClock : public Clock {
 public:
  explicit FixedClock(TimePoint t) : t_(t) {}
  TimePoint Now() const override { return t_; }

 private:
  TimePoint t_;
};

TimePoint At(const char* rfc3339) { return timefmt::ParseRFC3339(rfc3339).value(); }

// Records every post and fails the first `failures` of them.
class Recorder : public contentadapters::Adapter {
 public:
  explicit Recorder(std::string id) : id_(std::move(id)) {}
  contentadapters::Capabilities Capabilities() const override { return {0, false, false, false}; }
  Error Delete(const ctx::Context&, const std::string&) const override { return {}; }
  std::string ID() const override { return id_; }
  Error Validate(const ctx::Context&, const Post&) const override { return {}; }
  // Runs the hook first, then records the body, then decides on failure, so refused posts are in
  // bodies too. The mutex is held throughout and is not recursive: a hook that came back to
  // Publish or Channel() for this recorder would deadlock.
  Result<PublishResult> Publish(const ctx::Context& ctx, const Post& p) const override {
    std::lock_guard g(mu_);
    if (during) during();
    bodies.push_back(p.Body);
    if (failures > 0) {
      --failures;
      return Error::New("channel said no");
    }
    (void)ctx;
    return PublishResult{"id-" + p.Body, "", std::chrono::system_clock::now()};
  }
  // Publish is const in the adapter interface, so whatever it changes has to be mutable.
  mutable std::mutex mu_;
  mutable std::vector<std::string> bodies;
  mutable int failures = 0;
  std::function<void()> during;

 private:
  std::string id_;
};

// The default registry lives as long as the process and refuses a second adapter with the same id.
// The recorder is therefore made and registered once per id, kept in a static map, and reset on
// later calls. Resetting the hook matters as well, because hooks capture local variables of the
// test that set them.
Recorder& Channel(const std::string& id) {
  static std::map<std::string, std::shared_ptr<Recorder>> made;
  auto& slot = made[id];
  if (!slot) {
    slot = std::make_shared<Recorder>(id);
    EXPECT_FALSE(contentadapters::DefaultRegistry().Register(slot));
  }
  std::lock_guard g(slot->mu_);
  slot->bodies.clear();
  slot->failures = 0;
  slot->during = nullptr;
  return *slot;
}

// The helpers keep no queue object between calls. Each one loads the file again, so what a test
// sees is what was really saved.
class QueueTest : public ::testing::Test {
 protected:
  std::unique_ptr<Queue> Load() {
    auto q = LoadQueue(tmp_.path());
    EXPECT_TRUE(q.ok()) << q.error().Message();
    return q.ok() ? std::move(*q) : nullptr;
  }
  std::string Add(const std::string& channel, const std::string& body, TimePoint when) {
    // The creation time is fixed here, and the test of the file's shape expects exactly this
    // value.
    auto id = Load()->Add(channel, body, when, {}, FixedClock(At("2026-01-01T00:00:00Z")));
    EXPECT_TRUE(id.ok()) << id.error().Message();
    return id.ok() ? *id : "";
  }
  // For tests with a single entry; any other number fails the test, and an empty queue gives a
  // blank Entry instead of reading past the end.
  Entry Only() {
    auto all = Load()->List("");
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Entry{} : all[0];
  }
  // Expects the run itself to succeed. A failed post shows up in the returned output and in the
  // entry, not as an error of RunPending.
  std::string Run(TimePoint now) {
    io::StringWriter out;
    EXPECT_FALSE(RunPending(ctx::Context::Background(), tmp_.path(), FixedClock(now), &out));
    return out.str();
  }
  std::string QueuePath() const { return tmp_.path() + "/content/queue.json"; }
  TempDir tmp_;
};

TEST_F(QueueTest, MissingFileIsAnEmptyQueueAndRemoveMakesNothing) {
  auto q = Load();
  EXPECT_TRUE(q->List("").empty());
  Error err = q->Remove("abc");
  EXPECT_EQ(err.Message(), "contentscheduler: entry \"abc\" not found");
  // Neither loading nor a failed Remove may create the directory; the first Add does that.
  EXPECT_FALSE(fs::exists(tmp_.path() + "/content"));
}

TEST_F(QueueTest, AddWritesAPrivateFileOfTheFixedShape) {
  const std::string id = Add("discord", "hello <world> & co", At("2026-05-01T10:00:00.500+02:00"));
  ASSERT_EQ(id.size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat((tmp_.path() + "/content").c_str(), &st), 0);
  // The queue holds unpublished text, so directory and file are open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(QueuePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = zv::testing::ReadFile(QueuePath());
  EXPECT_EQ(text,
            "{\n  \"schema_version\": 1,\n  \"entries\": [\n    {\n      \"id\": \"" + id +
                "\",\n      \"channel\": \"discord\",\n      \"body\": \"hello \\u003cworld\\u003e \\u0026 co\",\n"
                "      \"scheduled_at\": \"2026-05-01T08:00:00.5Z\",\n      \"status\": \"pending\",\n"
                "      \"attempts\": 0,\n      \"created_at\": \"2026-01-01T00:00:00Z\"\n    }\n  ]\n}");
}

TEST_F(QueueTest, DueEntriesGoOutInFileOrderAndOnlyWhenDue) {
  Recorder& ch = Channel("qtest-order");
  const TimePoint now = At("2026-03-01T12:00:00Z");
  // The first entry is due 10 seconds ago and the second 100 seconds ago, yet they go out in the
  // order they were added: the queue is not sorted by time. An entry is due when its time is not
  // after now, so the one at exactly now goes out and the one a nanosecond later stays.
  Add("qtest-order", "later-in-time", now - seconds(10));
  Add("qtest-order", "earlier-in-time", now - seconds(100));
  Add("qtest-order", "exactly-now", now);
  Add("qtest-order", "one-nanosecond-late", now + std::chrono::nanoseconds(1));
  const std::string out = Run(now);
  EXPECT_EQ(ch.bodies, (std::vector<std::string>{"later-in-time", "earlier-in-time", "exactly-now"}));
  auto all = Load()->List("");
  ASSERT_EQ(all.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(all[i].Status, kPublished) << i;
    EXPECT_EQ(all[i].Attempts, 1) << i;
  }
  EXPECT_EQ(all[3].Status, kPending);
  EXPECT_EQ(all[3].Attempts, 0);
  EXPECT_NE(out.find("[OK] scheduler: entry \"" + all[0].ID + "\" published to qtest-order\n"), std::string::npos) << out;
  EXPECT_EQ(Run(now), "") << "published entries are final";
}

TEST_F(QueueTest, UnknownChannelFailsAfterThreeAttempts) {
  const TimePoint now = At("2026-03-01T12:00:00Z");
  // Add accepts a channel that nobody registered; the adapter is looked up during the run, where
  // its absence counts as a failed attempt.
  Add("no-such-channel", "x", now);
  for (int run = 1; run <= 3; ++run) {
    const std::string out = Run(now);
    Entry e = Only();
    EXPECT_EQ(e.Attempts, run);
    // Attempts 1 and 2 leave the entry pending for the next run, and the third makes it failed for
    // good.
    EXPECT_EQ(e.Status, run < 3 ? kPending : kFailed);
    EXPECT_EQ(e.LastError, "adapter not found: contentadapters: adapter not found");
    EXPECT_NE(out.find("[X] scheduler: entry \"" + e.ID + "\": adapter not found"), std::string::npos) << out;
  }
  const std::string before = zv::testing::ReadFile(QueuePath());
  EXPECT_EQ(Run(now), "");
  EXPECT_EQ(zv::testing::ReadFile(QueuePath()), before) << "the fourth run leaves it alone";
}

TEST_F(QueueTest, TwoFailuresThenSuccessEndsPublished) {
  Recorder& ch = Channel("qtest-flaky");
  // Fails the first two posts, so the third and last permitted attempt is the one that succeeds.
  ch.failures = 2;
  const TimePoint now = At("2026-03-01T12:00:00Z");
  Add("qtest-flaky", "x", now);
  std::string out = Run(now);
  EXPECT_NE(out.find("attempt 1 failed: channel said no"), std::string::npos) << out;
  EXPECT_EQ(Only().LastError, "channel said no");
  Run(now);
  out = Run(now);
  Entry e = Only();
  EXPECT_EQ(e.Status, kPublished);
  EXPECT_EQ(e.Attempts, 3);
  EXPECT_EQ(e.LastError, "");
  // Success clears the error, and an empty one is left out of the file altogether.
  EXPECT_EQ(zv::testing::ReadFile(QueuePath()).find("last_error"), std::string::npos);
}

TEST_F(QueueTest, ThirdFailureIsFinal) {
  Recorder& ch = Channel("qtest-down");
  // More failures are prepared than there are attempts, so it is the limit of three that ends this
  // and not the recorder.
  ch.failures = 5;
  const TimePoint now = At("2026-03-01T12:00:00Z");
  Add("qtest-down", "x", now);
  Run(now);
  Run(now);
  const std::string out = Run(now);
  EXPECT_NE(out.find("failed after 3 attempts: channel said no"), std::string::npos) << out;
  EXPECT_EQ(Only().Status, kFailed);
  EXPECT_EQ(ch.bodies.size(), 3u);
}

TEST_F(QueueTest, HeldLockSkipsTheRunAndLeavesTheFile) {
  const TimePoint now = At("2026-03-01T12:00:00Z");
  Channel("qtest-held");
  Add("qtest-held", "x", now);
  // Kept to show that a skipped run writes nothing, so it does not use up an attempt either.
  const std::string before = zv::testing::ReadFile(QueuePath());
  zv::testing::ReadyPipe locked, done;
  // The lock must belong to another process for this message, hence a fork. The child signals once
  // it holds the lock and then sleeps until it is killed, so it never releases the lock by itself.
  pid_t child = zv::testing::ForkChild([&] {
    auto lock = AcquireLock(tmp_.path() + "/content/queue.json.lock");
    if (!lock.ok()) return 3;
    locked.Signal();
    ::pause();
    return 0;
  });
  // Without this wait the run could come before the child has the lock and publish the entry.
  ASSERT_TRUE(locked.Wait(10000));
  EXPECT_EQ(Run(now), "[i] scheduler: lock held by another process, skipping\n");
  EXPECT_EQ(zv::testing::ReadFile(QueuePath()), before);
  ::kill(child, SIGKILL);
  zv::testing::WaitChild(child);
  // The kernel let go of the dead holder's lock: the next run publishes.
  Run(now);
  EXPECT_EQ(Only().Status, kPublished);
}

TEST_F(QueueTest, LeftoverLockFileDoesNotBlock) {
  const TimePoint now = At("2026-03-01T12:00:00Z");
  Channel("qtest-leftover");
  Add("qtest-leftover", "x", now);
  // The file exists but nobody holds a lock on it. Its mere presence must not count, or a crash
  // would block the queue until someone deleted the file.
  zv::testing::WriteFile(tmp_.path() + "/content/queue.json.lock", "");
  Run(now);
  EXPECT_EQ(Only().Status, kPublished);
}

TEST_F(QueueTest, RunKilledMidPublishDoesNotBlockAndItsAttemptCounts) {
  const TimePoint now = At("2026-03-01T12:00:00Z");
  Recorder& ch = Channel("qtest-killed");
  Add("qtest-killed", "x", now);
  zv::testing::ReadyPipe publishing;
  // The child inherits the hook through the fork. Comparing process ids lets it stop inside
  // Publish in the child, while the parent's later run passes straight through.
  const pid_t parent = ::getpid();
  ch.during = [&publishing, parent] {
    if (::getpid() == parent) return;
    publishing.Signal();
    ::pause();
  };
  pid_t child = zv::testing::ForkChild([&] {
    (void)RunPending(ctx::Context::Background(), tmp_.path(), FixedClock(now), nullptr);
    return 0;
  });
  // After the signal the child is known to be inside Publish, so the kill falls between the saved
  // attempt and the saved result.
  ASSERT_TRUE(publishing.Wait(10000));
  ::kill(child, SIGKILL);
  zv::testing::WaitChild(child);
  // The child's memory is gone, so the file alone can tell what happened. Counting before sending
  // means a post that kills the process again and again still reaches its limit.
  Entry mid = Only();
  EXPECT_EQ(mid.Attempts, 1) << "the attempt was recorded before the post went out";
  EXPECT_EQ(mid.Status, kPending);
  Run(now);
  Entry after = Only();
  EXPECT_EQ(after.Status, kPublished);
  // One attempt from the killed run and one from this run. The post may thus go out twice if a
  // process dies after sending but before saving.
  EXPECT_EQ(after.Attempts, 2);
}

TEST_F(QueueTest, EntryAddedDuringARunSurvives) {
  const TimePoint now = At("2026-03-01T12:00:00Z");
  Recorder& ch = Channel("qtest-concurrent");
  Add("qtest-concurrent", "first", now);
  std::thread writer;
  std::atomic<bool> added{false};
  std::string added_id;
  // Runs inside Publish, while the run holds the queue's lock, and starts a second writer at just
  // that moment.
  ch.during = [&] {
    writer = std::thread([&] {
      auto q = LoadQueue(tmp_.path());
      if (!q.ok()) return;
      auto id = (*q)->Add("qtest-concurrent", "second", now + seconds(3600), {}, FixedClock(now));
      // Set before the flag and read after join(), so the string needs no lock of its own.
      if (id.ok()) added_id = *id;
      added = true;
    });
    // The writer waits for the run's lock instead of racing its saves.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(added.load());
  };
  Run(now);
  // Joined after the run has ended and let go of the lock. Joining inside the hook would deadlock,
  // as the writer waits for that same lock.
  writer.join();
  ASSERT_TRUE(added.load());
  auto all = Load()->List("");
  // Both changes are there: the run's result for the first entry and the new second one. Neither
  // save was made from a stale copy that lacked the other.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Body, "first");
  EXPECT_EQ(all[0].Status, kPublished);
  EXPECT_EQ(all[1].ID, added_id);
  EXPECT_EQ(all[1].Status, kPending);
}

TEST_F(QueueTest, UnreadableQueueStopsEveryOperation) {
  zv::testing::WriteFile(QueuePath(), "{\"entries\": [");
  auto q = LoadQueue(tmp_.path());
  ASSERT_FALSE(q.ok());
  // A broken file must be an error and not an empty queue, since the next save would then
  // overwrite its entries. The last check shows that the file keeps its bytes.
  EXPECT_EQ(q.error().Message().rfind("contentscheduler: parse queue \"" + QueuePath() + "\": json: ", 0), 0u)
      << q.error().Message();
  Error run = RunPending(ctx::Context::Background(), tmp_.path(), RealClock(), nullptr);
  EXPECT_NE(run.Message().find("contentscheduler: RunPending: load queue: contentscheduler: parse queue"), std::string::npos);
  EXPECT_EQ(zv::testing::ReadFile(QueuePath()), "{\"entries\": [");
}

TEST_F(QueueTest, UnknownStatusIsListedButNeverDue) {
  // Besides the odd status the file has a different schema_version and unknown keys, and none of
  // these stops it from loading. The entry was due in 2020, so it is the status alone that holds
  // it back.
  zv::testing::WriteFile(QueuePath(),
                         R"({"schema_version":7,"extra":1,"entries":[{"id":"a","channel":"qtest-odd","body":"b",)"
                         R"("scheduled_at":"2020-01-01T00:00:00Z","status":"paused","attempts":0,"created_at":"2020-01-01T00:00:00Z","x":2}]})");
  Recorder& ch = Channel("qtest-odd");
  Run(At("2026-01-01T00:00:00Z"));
  EXPECT_TRUE(ch.bodies.empty());
  EXPECT_EQ(Only().Status, "paused");
}

TEST(GenerateID, ThirtyTwoLowerHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = GenerateID();
    ASSERT_TRUE(id.ok());
    ASSERT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
    seen.insert(*id);
  }
  // All 50 ids must differ, as entries are found and removed by id.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Daemon, PassesUntilTheContextEnds) {
  TempDir tmp;
  io::StringWriter out;
  auto c = ctx::WithCancel(ctx::Context::Background());
  std::thread stopper([&] {
    // Cancels long before the 30 second interval is over. A daemon that slept through its interval
    // without watching the context would hold up the test for that long.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c.cancel();
  });
  Error err = RunDaemon(c.ctx, tmp.path(), RealClock(), std::chrono::seconds(30), &out);
  stopper.join();
  // Cancelling is the normal way to stop, so it is not reported as an error. The passes over a
  // missing queue print nothing between the two lines.
  EXPECT_FALSE(err);
  EXPECT_EQ(out.str(), "[i] scheduler: daemon started (poll interval: 30s)\n[i] scheduler: daemon stopped\n");
}

}  // namespace
}  // namespace zv::contentscheduler
