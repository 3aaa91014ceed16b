// A token bucket: a burst of `capacity` calls, then one call per `refill`.
// Safe for concurrent use. A clock that goes backwards adds nothing.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

namespace zv::ratelimit {

class Bucket {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Starts full. An empty clock is the system clock.
  Bucket(double capacity, std::chrono::nanoseconds refill, Clock now = {});

  // Takes a token when one is there.
  bool Allow();
  // How long until a token is there; zero when one is there now.
  std::chrono::nanoseconds NextAllowedIn();

 private:
  void RefillLocked();
  std::mutex mu_;
  double capacity_;
  double tokens_;
  std::chrono::nanoseconds refill_;
  Clock now_;
  std::chrono::system_clock::time_point last_;
};

}  // namespace zv::ratelimit
