// The bounded queue between a migration's engine task and the task that
// emits its documents: the engine waits when the page falls 64 records
// behind, and the emitter drains until the engine closes the queue, which
// is what makes the engine's own error final. Only the first item of an
// empty queue wakes the taker, and only a take from a full one wakes the
// putter.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace zv::api {

inline constexpr size_t kProgressSlots = 64;

template <typename T>
class ProgressQueue {
 public:
  void Put(T p) {
    std::unique_lock l(mu_);
    room_.wait(l, [&] { return items_.size() < kProgressSlots; });
    items_.push_back(std::move(p));
    if (items_.size() == 1) ready_.notify_one();
  }
  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    ready_.notify_all();
  }
  // The next item; none once the queue is closed and empty.
  std::optional<T> Take() {
    std::unique_lock l(mu_);
    ready_.wait(l, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T p = std::move(items_.front());
    const bool was_full = items_.size() == kProgressSlots;
    items_.pop_front();
    if (was_full) room_.notify_one();
    return p;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace zv::api
