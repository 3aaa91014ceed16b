// How long `secrets sync now --watch` waits between cycles: the --interval
// while the device saw activity in the last ten minutes, at most every five
// minutes otherwise, each wait stretched or shrunk by up to 10% so the
// devices of one vault do not poll in step. The loop and the relay's call
// handlers touch it from their own threads.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

namespace zv::secretsync {

class WatchPace {
 public:
  using Clock = std::chrono::system_clock;
  using Now = std::function<Clock::time_point()>;
  using Jitter = std::function<double()>;

  // now and jitter empty: the system clock and DefaultJitter.
  explicit WatchPace(std::chrono::nanoseconds interval, Now now = {}, Jitter jitter = {});

  void Touch();
  std::chrono::nanoseconds Interval() const;
  // from + Interval() x factor, truncated to whole nanoseconds.
  Clock::time_point Deadline(Clock::time_point from, double factor) const;
  double DrawJitter() const { return jitter_(); }
  Clock::time_point NowTime() const { return now_(); }

  static constexpr std::chrono::seconds kIdleFloor{300};
  static constexpr std::chrono::seconds kWindow{600};

 private:
  std::chrono::nanoseconds active_, idle_;
  Now now_;
  Jitter jitter_;
  mutable std::mutex mu_;
  Clock::time_point last_;
};

// 0.9 + 0.2 u, u uniform in [0, 1) from 53 random bits.
double DefaultJitter();

}  // namespace zv::secretsync
