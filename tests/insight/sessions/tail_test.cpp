/*
 * Runs a live tail against a transcript in a temporary directory, appending lines as a running
 * session would and reading back the events. The tests that call follow() create the file first,
 * wait there until probes come through, then append their own data and check what next() yields.
 * The tail polls on its own, so the sleeps and timeouts decide how many polls had a chance to run.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "insight/sessions/sessions.h"
#include "insight/sessions/sessions_fixtures.h"
#include "support/testenv.h"

namespace zv::sessions {
namespace {

using namespace fixtures;
using testing::TempDir;
using testing::WriteFile;

// The file must already exist, since there is no O_CREAT. A failed ASSERT leaves only this helper,
// and the calling test goes on.
void append(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

// path needs claude and project, so they are declared before it; sub comes last to be destroyed
// first, ending the tail before its directories go.
struct Tail : ::testing::Test {
  TempDir claude, disk;
  std::string project = disk.Join("app");
  std::string path = claude.Join("projects/" + DeriveSlug(project) + "/s.jsonl");
  std::unique_ptr<Subscription> sub;

  // Waits for one event, giving up after `ms`.
  Subscription::Event next(Update* u, int ms = 3000) {
    // The deadline bounds this one wait, not the subscription: a timeout comes back as Cancelled,
    // and sub can be read again.
    ctx::Cancellable t = ctx::WithTimeout(ctx::Context::Background(), std::chrono::milliseconds(ms));
    return sub->Next(t.ctx, u);
  }

  // Subscribes and appends probe lines until the tail is seen following.
  void follow(TailFull full = TailFull::kDrop) {
    auto s = Subscribe(ctx::Context::Background(), claude.path(), project, "s", full);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    sub = std::move(s).value();
    // A line appended before the tail has its starting point may not arrive, so probes repeat, for
    // at most 60 waits of 700 ms, or 42 seconds.
    for (int i = 0; i < 60; ++i) {
      append(path, userLine("t", "probe") + "\n");
      Update u;
      if (next(&u, 700) == Subscription::Event::Update) {
        // Take every probe already queued.
        while (next(&u, 1200) == Subscription::Event::Update) {
        }
        // By now 1200 ms have passed in silence, so the queue is empty; the exact counts in the
        // tests depend on that.
        return;
      }
    }
    FAIL() << "the tail never delivered a probe";
  }

  std::string text(const Update& u) { return u.Message.Content.empty() ? "" : u.Message.Content[0].Text; }
};

TEST_F(Tail, DeliversOnlyAppendedDisplayableLines) {
  WriteFile(path, userLine("t", "old") + "\n");
  follow();
  // The lines with nothing to display come first, so letting one through would fail the check for
  // "a". The carriage return after "a" must not spoil its line.
  append(path, lines({codexTokens("t", 1, 1, 1, 1), R"({"type":"user","message":{"role":"user","content":[]}})",
                      "not json"}) +
                   userLine("t", "a") + "\r\n" + userLine("t", "b") + "\n");
  Update u;
  ASSERT_EQ(next(&u), Subscription::Event::Update);
  EXPECT_EQ(text(u), "a");
  ASSERT_EQ(next(&u), Subscription::Event::Update);
  EXPECT_EQ(text(u), "b");
  EXPECT_EQ(next(&u, 1200), Subscription::Event::Cancelled);  // nothing else came
}

TEST_F(Tail, ALineWrittenInPiecesIsReadWhole) {
  WriteFile(path, "");
  follow();
  std::string line = userLine("t", "whole line") + "\n";
  // These 20 bytes hold no newline, so the tail must keep them; neither piece is valid JSON alone.
  append(path, line.substr(0, 20));
  ::usleep(700 * 1000);  // at least one poll sees only the first piece
  append(path, line.substr(20));
  Update u;
  ASSERT_EQ(next(&u), Subscription::Event::Update);
  EXPECT_EQ(text(u), "whole line");
  EXPECT_EQ(next(&u, 1200), Subscription::Event::Cancelled);
}

TEST_F(Tail, AFullQueueDropsNewUpdates) {
  WriteFile(path, "");
  follow();
  std::string burst;
  for (int i = 0; i < 40; ++i) burst += userLine("t", "m" + std::to_string(i)) + "\n";
  append(path, burst);
  ::usleep(1500 * 1000);  // several polls while nobody reads
  int got = 0;
  Update u;
  while (next(&u, 700) == Subscription::Event::Update) {
    EXPECT_EQ(text(u), "m" + std::to_string(got));
    ++got;
  }
  // The queue holds 32 updates: m0 to m31 stay, in order, and the 8 newest, m32 to m39, are
  // dropped and counted.
  EXPECT_EQ(got, 32);
  EXPECT_EQ(sub->Dropped(), 8);
}

TEST_F(Tail, AWaitingTailKeepsEveryUpdateOfABurst) {
  WriteFile(path, "");
  follow(TailFull::kWait);
  std::string burst;
  // 80 updates exceed two full queues of 32, so the tail can deliver them all only by waiting for
  // room.
  for (int i = 0; i < 80; ++i) burst += userLine("t", "m" + std::to_string(i)) + "\n";
  append(path, burst);
  ::usleep(1500 * 1000);  // several polls while nobody reads
  int got = 0;
  Update u;
  while (next(&u, 1200) == Subscription::Event::Update) {
    EXPECT_EQ(text(u), "m" + std::to_string(got));
    ++got;
  }
  EXPECT_EQ(got, 80);
  EXPECT_EQ(sub->Dropped(), 0);
}

TEST_F(Tail, AWaitingTailStillEndsWhenCancelled) {
  WriteFile(path, "");
  follow(TailFull::kWait);
  std::string burst;
  for (int i = 0; i < 40; ++i) burst += userLine("t", "m" + std::to_string(i)) + "\n";
  append(path, burst);
  ::usleep(1500 * 1000);  // the tail fills the queue and waits for room
  // Destroying the subscription cancels the waiting tail and joins it; a
  // tail that waited without looking at its context would hang here.
  EXPECT_EQ(sub->Dropped(), 0);
  sub.reset();
  EXPECT_EQ(sub, nullptr);
}

TEST_F(Tail, AnOverLongLineIsSkippedAndCounted) {
  WriteFile(path, "");
  follow();
  // Slightly over 9 MiB, with its only newline at the end. Written in two pieces, it must still
  // count as one skipped line.
  std::string huge = R"({"type":"user","content":")" + std::string(9u << 20, 'x') + "\"}\n";
  append(path, huge.substr(0, 5u << 20));
  ::usleep(300 * 1000);  // the line is likely read over two polls
  append(path, huge.substr(5u << 20) + userLine("t", "after") + "\n");
  Update u;
  ASSERT_EQ(next(&u), Subscription::Event::Update);
  EXPECT_EQ(text(u), "after");
  EXPECT_EQ(sub->SkippedLongLines(), 1);
}

TEST_F(Tail, RefusalsMissingFilesAndCancelling) {
  auto bad = Subscribe(ctx::Context::Background(), claude.path(), project, "a.b");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("invalid characters"), std::string::npos);

  auto missing = Subscribe(ctx::Context::Background(), claude.path(), project, "nothing");
  ASSERT_TRUE(missing.ok());
  sub = std::move(missing).value();
  Update u;
  // A session without a transcript is no error at Subscribe; it ends as Closed, which differs from
  // the Cancelled of a timeout.
  EXPECT_EQ(next(&u), Subscription::Event::Closed);

  WriteFile(path, "");
  ctx::Cancellable c = ctx::WithCancel(ctx::Context::Background());
  auto live = Subscribe(c.ctx, claude.path(), project, "s");
  ASSERT_TRUE(live.ok());
  c.cancel();
  EXPECT_EQ(live.value()->Next(c.ctx, &u), Subscription::Event::Cancelled);
  live.value().reset();  // joins the task, which ends with the context
}

}  // namespace
}  // namespace zv::sessions
