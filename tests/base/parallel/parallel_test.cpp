#include "base/parallel/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/nothreads.h"

namespace {

using zv::parallel::ForEach;

// Every index is called exactly once, whatever the thread count asked.
TEST(ParallelForEach, CallsEveryIndexOnce) {
  struct Case {
    size_t n;
    size_t threads;
  } cases[] = {{0, 4}, {1, 4}, {7, 1}, {7, 0}, {1000, 4}, {5, 100}, {3000, 64}};
  for (const Case& c : cases) {
    std::unique_ptr<std::atomic<int>[]> calls(new std::atomic<int>[c.n + 1]);
    for (size_t i = 0; i <= c.n; ++i) calls[i] = 0;
    ForEach(c.n, c.threads, [&](size_t i) { calls[i < c.n ? i : c.n]++; });
    for (size_t i = 0; i < c.n; ++i)
      ASSERT_EQ(calls[i].load(), 1) << "n=" << c.n << " threads=" << c.threads << " i=" << i;
    EXPECT_EQ(calls[c.n].load(), 0) << "an index past the end was called";
  }
}

TEST(ParallelForEach, OneThreadRunsInOrderOnTheCaller) {
  std::vector<size_t> seen;
  const std::thread::id caller = std::this_thread::get_id();
  bool elsewhere = false;
  ForEach(50, 1, [&](size_t i) {
    seen.push_back(i);
    if (std::this_thread::get_id() != caller) elsewhere = true;
  });
  ASSERT_EQ(seen.size(), 50u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i);
  EXPECT_FALSE(elsewhere);
}

// Two calls that each wait for the other can only both return when they
// run at the same time: a helper that never starts leaves the first one
// waiting until the generous limit passes.
TEST(ParallelForEach, SharesTheCallsBetweenThreads) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one hardware thread";
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> met{0};
  ForEach(2, 2, [&](size_t) {
    std::unique_lock<std::mutex> lock(mu);
    ++arrived;
    cv.notify_all();
    if (cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived == 2; })) met++;
  });
  EXPECT_EQ(met.load(), 2);
}

TEST(ParallelForEach, DoesAllTheWorkWhenNoThreadCanStart) {
  EXPECT_EXIT(
      {
        if (!zv::testing::RefuseNewThreads()) std::_Exit(2);
        std::vector<int> calls(500, 0);
        const std::thread::id caller = std::this_thread::get_id();
        bool elsewhere = false;
        ForEach(calls.size(), 4, [&](size_t i) {
          calls[i]++;
          if (std::this_thread::get_id() != caller) elsewhere = true;
        });
        for (int c : calls)
          if (c != 1) std::_Exit(3);
        std::_Exit(elsewhere ? 4 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The work runs beside the caller, which is not held up by it, and the
// object's end waits for it to finish.
TEST(ParallelBackground, RunsBesideTheCallerAndIsWaitedFor) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<bool> done{false};
  std::thread::id ran_on;
  {
    zv::parallel::Background bg([&] {
      std::unique_lock<std::mutex> lock(mu);
      ran_on = std::this_thread::get_id();
      // Only the caller, still going on, can let it finish.
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return go; });
      done = true;
    });
    EXPECT_FALSE(done.load());
    {
      std::lock_guard<std::mutex> lock(mu);
      go = true;
    }
    cv.notify_all();
  }
  EXPECT_TRUE(done.load());
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

// A warm-up that cannot get a thread is skipped, not run in the caller's
// way, and waiting for it returns.
TEST(ParallelBackground, SkipsTheWorkWhenNoThreadCanStart) {
  EXPECT_EXIT(
      {
        if (!zv::testing::RefuseNewThreads()) std::_Exit(2);
        bool ran = false;
        {
          zv::parallel::Background bg([&] { ran = true; });
          bg.Wait();
        }
        std::_Exit(ran ? 3 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
