#include "platform/fsutil/retry.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "platform/fsutil/errors.h"

namespace zv::fsutil {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr int kMaxAttempts = 20;
constexpr nanoseconds kBudget = std::chrono::seconds(4);
constexpr nanoseconds kFirstWait = milliseconds(25);
constexpr nanoseconds kMaxWait = milliseconds(350);

struct StopMarker {
  Error inner;
};

RetryClock DefaultClock() {
  return RetryClock{
      [] {
        return std::chrono::duration_cast<nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch());
      },
      [](nanoseconds d) { std::this_thread::sleep_for(d); },
  };
}

std::mutex g_clock_mu;
RetryClock& ClockRef() {
  static RetryClock c = DefaultClock();
  return c;
}

RetryClock CurrentClock() {
  std::lock_guard<std::mutex> l(g_clock_mu);
  return ClockRef();
}

}  // namespace

bool RenameIsTransient(const Error& err) {
  return errors::Walk(err, [](const Error& e) {
    const errors::detail::Node* n = e.node();
    if (n->payload_type == nullptr || *n->payload_type != typeid(WinError)) return false;
    uint32_t code = static_cast<const WinError*>(n->payload.get())->code;
    return code == kWinSharingViolation || code == kWinAccessDenied || code == kWinLockViolation;
  });
}

Error RenameStop(Error inner) {
  std::string msg = inner.Message();
  return Error::Typed(std::move(msg), StopMarker{inner}, {inner});
}

Error UnwrapRenameStop(const Error& err) {
  if (err && err.node()->payload_type && *err.node()->payload_type == typeid(StopMarker))
    return static_cast<const StopMarker*>(err.node()->payload.get())->inner;
  return err;
}

Error RetryTransientRename(const std::function<Error()>& step) {
  RetryClock clock = CurrentClock();
  const nanoseconds start = clock.now();
  Error last;
  for (int i = 0; i < kMaxAttempts; ++i) {
    if (i > 0) {
      if (clock.now() - start >= kBudget) break;
      nanoseconds wait = std::min(kFirstWait * (int64_t{1} << std::min(i - 1, 5)), kMaxWait);
      wait += nanoseconds(clock.now().count() % (wait.count() / 5 + 1));
      nanoseconds elapsed = clock.now() - start;
      if (elapsed + wait > kBudget) {
        wait = kBudget - elapsed;
        if (wait <= nanoseconds::zero()) break;
      }
      clock.sleep(wait);
    }
    Error err = step();
    if (!err) return {};
    if (err.node()->payload_type && *err.node()->payload_type == typeid(StopMarker)) return err;
    if (!RenameIsTransient(err)) return err;
    last = err;
  }
  return last;
}

RetryClock SwapRetryClock(RetryClock clock) {
  std::lock_guard<std::mutex> l(g_clock_mu);
  RetryClock old = ClockRef();
  ClockRef() = std::move(clock);
  return old;
}

}  // namespace zv::fsutil
