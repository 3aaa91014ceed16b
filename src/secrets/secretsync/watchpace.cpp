/*
 * Picks the wait between cycles by the age of the last activity: Touch records the time, Interval
 * compares it with the window, and Deadline scales the result by a jitter factor the caller drew.
 */
#include "secrets/secretsync/watchpace.h"

#include <algorithm>
#include <random>

namespace zv::secretsync {

double DefaultJitter() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  // The shift leaves 53 bits, which a double holds exactly, so u cannot round up to 1.
  double u = static_cast<double>(rng() >> 11) / static_cast<double>(uint64_t{1} << 53);
  return 0.9 + 0.2 * u;
}

WatchPace::WatchPace(std::chrono::nanoseconds interval, Now now, Jitter jitter)
    : active_(interval),
      idle_(std::max<std::chrono::nanoseconds>(interval, kIdleFloor)),
      now_(now ? std::move(now) : Now([] { return Clock::now(); })),
      jitter_(jitter ? std::move(jitter) : Jitter(DefaultJitter)),
      last_(now_()) {}

void WatchPace::Touch() {
  std::lock_guard<std::mutex> lock(mu_);
  last_ = now_();
}

std::chrono::nanoseconds WatchPace::Interval() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_() - last_ < kWindow ? active_ : idle_;
}

WatchPace::Clock::time_point WatchPace::Deadline(Clock::time_point from, double factor) const {
  // Interval takes the lock itself, so it must not be held here: the mutex is not recursive.
  double ns = static_cast<double>(Interval().count()) * factor;
  return from + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::nanoseconds(static_cast<int64_t>(ns)));
}

}  // namespace zv::secretsync
