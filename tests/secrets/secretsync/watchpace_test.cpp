// The watch pace on a fixed clock: active and idle intervals, the jitter's
// bounds.
#include "secrets/secretsync/watchpace.h"

#include <gtest/gtest.h>

namespace zv::secretsync {
namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

TEST(WatchPace, ActiveIdleAndJitterBounds) {
  SysClock::time_point t = SysClock::time_point{} + 1000h;
  WatchPace pace(30s, [&] { return t; });
  t += 5min;
  EXPECT_EQ(pace.Interval(), 30s);
  EXPECT_EQ(pace.Deadline(t, 0.9) - t, 27s);
  EXPECT_LT(pace.Deadline(t, 1.0999999) - t, 33s);
  t += 5min;  // exactly ten minutes after the activity: idle
  EXPECT_EQ(pace.Interval(), 300s);
  EXPECT_EQ(pace.Deadline(t, 0.9) - t, 270s);
  pace.Touch();
  EXPECT_EQ(pace.Interval(), 30s);
  WatchPace slow(5min, [&] { return t; });
  t += 20min;
  EXPECT_EQ(slow.Interval(), 5min);
  for (int i = 0; i < 10000; ++i) {
    double f = DefaultJitter();
    ASSERT_GE(f, 0.9);
    ASSERT_LT(f, 1.1);
  }
}

}  // namespace
}  // namespace zv::secretsync
