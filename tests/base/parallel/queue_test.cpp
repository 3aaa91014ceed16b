#include "base/parallel/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zv::parallel {
namespace {

// A full queue holds the producer back until the consumer takes; every
// item arrives once and in order, and what was put before the close is
// still taken after it.
TEST(BoundedQueue, AFullQueueHoldsThePutterAndLosesNothing) {
  BoundedQueue<int> q(2);
  std::atomic<int> put{0};
  std::thread producer([&] {
    for (int i = 0; i < 50; ++i) {
      q.Put(i);
      put.store(i + 1);
    }
    q.Close();
  });
  // The producer can get at most the capacity ahead, plus the one it holds.
  while (put.load() < 2) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LE(put.load(), 2);
  std::vector<int> got;
  while (std::optional<int> v = q.Take()) got.push_back(*v);
  producer.join();
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
}

TEST(BoundedQueue, CloseWakesAWaitingTakerAndDrainsFirst) {
  BoundedQueue<std::string> q(4);
  q.Put("a");
  q.Close();
  EXPECT_EQ(q.Take().value_or(""), "a");
  EXPECT_FALSE(q.Take().has_value());

  BoundedQueue<int> empty(1);
  std::thread closer([&] { empty.Close(); });
  EXPECT_FALSE(empty.Take().has_value());
  closer.join();
}

}  // namespace
}  // namespace zv::parallel
