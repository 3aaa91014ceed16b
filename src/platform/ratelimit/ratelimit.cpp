/*
 * Keeps a fractional token count that is topped up from elapsed time whenever it is consulted, so
 * no timer is needed. Allow and NextAllowedIn both take the mutex and refill before they read the
 * count.
 */
#include "platform/ratelimit/ratelimit.h"

#include <algorithm>

namespace zv::ratelimit {

Bucket::Bucket(double capacity, std::chrono::nanoseconds refill, Clock now)
    : capacity_(capacity),
      tokens_(capacity),
      refill_(refill),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })),
      last_(now_()) {}

// The caller must hold mu_.
void Bucket::RefillLocked() {
  const auto t = now_();
  const auto elapsed = t - last_;
  // Leaving last_ alone keeps time from being credited twice after the clock steps back.
  if (elapsed <= std::chrono::nanoseconds::zero()) return;
  if (refill_ > std::chrono::nanoseconds::zero())
    tokens_ = std::min(capacity_, tokens_ + static_cast<double>(elapsed.count()) /
                                                static_cast<double>(refill_.count()));
  last_ = t;
}

bool Bucket::Allow() {
  std::lock_guard<std::mutex> lock(mu_);
  RefillLocked();
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

std::chrono::nanoseconds Bucket::NextAllowedIn() {
  std::lock_guard<std::mutex> lock(mu_);
  RefillLocked();
  if (tokens_ >= 1) return std::chrono::nanoseconds::zero();
  // With 0.25 tokens and a one-second refill, the wait is 0.75 seconds.
  return std::chrono::nanoseconds(
      static_cast<int64_t>((1 - tokens_) * static_cast<double>(refill_.count())));
}

}  // namespace zv::ratelimit
