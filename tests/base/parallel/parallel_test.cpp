#include "base/parallel/parallel.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The helpers kept between calls must not be counted on where they are
// busy: a call from inside a call and calls from two threads at once each
// finish every index.
TEST(ParallelForEach, FinishesWhereTheKeptHelpersCannotServe) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one hardware thread";
  constexpr size_t kOuter = 40, kInner = 50;
  std::unique_ptr<std::atomic<int>[]> calls(new std::atomic<int>[kOuter * kInner]);
  for (size_t i = 0; i < kOuter * kInner; ++i) calls[i] = 0;
  ForEach(kOuter, 8, [&](size_t o) {
    ForEach(kInner, 4, [&](size_t i) { calls[o * kInner + i]++; });
  });
  for (size_t i = 0; i < kOuter * kInner; ++i) ASSERT_EQ(calls[i].load(), 1) << i;

  std::atomic<size_t> sum{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      for (int round = 0; round < 20; ++round) ForEach(100, 8, [&](size_t i) { sum += i; });
    });
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(sum.load(), size_t{4 * 20 * 4950});
}

// A child forked after the helpers were started has none of them: its call
// starts threads of its own instead of waiting on helpers that are not there.
TEST(ParallelForEach, ACallInAForkedChildDoesNotWaitOnTheParentsHelpers) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot follow a child of a threaded process that starts threads";
#endif
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one hardware thread";
  std::atomic<size_t> warm{0};
  ForEach(100, 8, [&](size_t i) { warm += i; });  // the helpers are parked now
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(30);  // a call left waiting on the parent's helpers ends here
    std::atomic<size_t> total{0};
    ForEach(1000, 8, [&](size_t i) { total += i; });
    std::_Exit(total.load() == 499500 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ParallelForEach, DoesAllTheWorkWhenNoThreadCanStart) {
  // A child of its own: one forked from this process would hold the
  // helpers earlier tests left parked.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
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
  // A child of its own: one forked from this process would hold the
  // helpers earlier tests left parked.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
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
