/*
 * Drives the plan cache with a hand-moved clock to pin down its lifetime, its capacity of 32 and
 * its order of eviction. Expired plans leave only when a Get or a Put comes across them, so Len
 * alone may still count them.
 */
#include "state/migrate/plancache.h"

#include <gtest/gtest.h>

namespace zv::migrate {
namespace {

using namespace std::chrono_literals;

class PlanCacheTest : public ::testing::Test {
 protected:
  Plan P(const std::string& id, int conflicts = 0) {
    Plan p;
    p.PlanID = id;
    p.Conflicts = conflicts;
    return p;
  }
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1'000'000)};
  // The lambda reads now_ at each call, so adding to now_ ages every stored plan without waiting.
  PlanCache cache_{[this] { return now_; }};
};

TEST_F(PlanCacheTest, LivesExactlyTenMinutes) {
  cache_.Put(P("a"));
  now_ += 600s;
  ASSERT_TRUE(cache_.Get("a").has_value());
  // The limit is inclusive: at 600 s the plan is still served, one nanosecond later it is gone.
  now_ += 1ns;
  EXPECT_EQ(cache_.Len(), 1u);  // untouched, still counted
  EXPECT_FALSE(cache_.Get("a").has_value());
  EXPECT_EQ(cache_.Len(), 0u);
  EXPECT_FALSE(cache_.Get("never").has_value());
}

TEST_F(PlanCacheTest, ReplacingRestartsTheClock) {
  cache_.Put(P("a", 1));
  now_ += 500s;
  cache_.Put(P("a", 2));
  // 1000 s after the first Put but only 500 s after the second, which is the one that counts.
  now_ += 500s;
  auto got = cache_.Get("a");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Conflicts, 2);
}

TEST_F(PlanCacheTest, FullCacheDropsTheOldestFirst) {
  for (int i = 0; i < 32; ++i) {
    cache_.Put(P("p" + std::to_string(i)));
    now_ += 1s;
  }
  cache_.Put(P("p33"));
  EXPECT_EQ(cache_.Len(), 32u);
  EXPECT_FALSE(cache_.Get("p0").has_value());
  // A known id into a full cache still drops the oldest (another plan).
  cache_.Put(P("p5"));
  // Room is made before the id is looked up: p1 is evicted, then p5 overwrites its own entry,
  // leaving 32 - 1 = 31.
  EXPECT_EQ(cache_.Len(), 31u);
  EXPECT_FALSE(cache_.Get("p1").has_value());
  // When the oldest is the same id, it is stored again.
  PlanCache one([this] { return now_; });
  for (int i = 0; i < 32; ++i) {
    one.Put(P("q" + std::to_string(i)));
    now_ += 1s;
  }
  one.Put(P("q0"));
  EXPECT_EQ(one.Len(), 32u);
  EXPECT_TRUE(one.Get("q0").has_value());
}

TEST_F(PlanCacheTest, ExpiredEntriesSweptByPut) {
  cache_.Put(P("old"));
  now_ += 601s;
  cache_.Put(P("new"));
  EXPECT_EQ(cache_.Len(), 1u);
}

}  // namespace
}  // namespace zv::migrate
