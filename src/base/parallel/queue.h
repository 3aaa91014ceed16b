// A bounded queue between one producing thread and one consuming thread:
// how an engine that reports progress on its own thread hands events to the
// thread that shows them (a command's output, a window's stream, an event
// stream of the dashboard). A put waits while the queue is full, so a slow
// reader slows the engine instead of growing memory; a take waits until an
// item comes or the queue is closed, and what was put before the close is
// still taken.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace zv::parallel {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Only the first item of an empty queue wakes the taker, and only a take
  // from a full one wakes the putter: an engine may send two events a file.
  void Put(T v) {
    std::unique_lock<std::mutex> l(mu_);
    room_.wait(l, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(v));
    if (items_.size() == 1) ready_.notify_one();
  }
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    ready_.notify_all();
  }
  // The next item; nullopt once the queue is closed and empty.
  std::optional<T> Take() {
    std::unique_lock<std::mutex> l(mu_);
    ready_.wait(l, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    const bool was_full = items_.size() == capacity_;
    items_.pop_front();
    if (was_full) room_.notify_one();
    return v;
  }

 private:
  size_t capacity_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace zv::parallel
