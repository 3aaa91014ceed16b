// A cancellable context, handed to every command and long operation.
//
// Contexts form a tree: cancelling one cancels every context derived from it.
// A deadline cancels by itself when it passes. Values attach small facts to a
// context (for example "this process holds the kit lifecycle lock").
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/errors/error.h"

namespace zv::ctx {

using Clock = std::chrono::steady_clock;

namespace detail {
struct State;
}

class Context {
 public:
  // A context that is never cancelled.
  static Context Background();

  // True once cancelled or past its deadline.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; no error before.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Waits up to d; returns early with Err() when the context ends first.
  Error SleepFor(std::chrono::nanoseconds d) const;

  // The value stored under key by this context or an ancestor, or nullptr.
  template <typename T>
  std::shared_ptr<const T> Value(const void* key) const {
    return std::static_pointer_cast<const T>(RawValue(key));
  }
  Context WithValue(const void* key, std::shared_ptr<const void> value) const;

 private:
  explicit Context(std::shared_ptr<detail::State> s) : state_(std::move(s)) {}
  std::shared_ptr<const void> RawValue(const void* key) const;
  std::shared_ptr<detail::State> state_;
  friend struct Cancellable;
  static struct Cancellable Derive(const Context& parent, std::optional<Clock::time_point> dl);
  friend Cancellable WithCancel(const Context&);
  friend Cancellable WithDeadline(const Context&, Clock::time_point);
  friend Context WithSignalFlag(const Context&, const std::atomic<int>*);
  friend Context WithoutCancel(const Context&);
};

// A derived context and the function that cancels it. Cancelling is
// idempotent and safe from any thread (but not from a signal handler).
struct Cancellable {
  Context ctx;
  std::function<void()> cancel;
};

Cancellable WithCancel(const Context& parent);
// A context that also counts as cancelled once *flag is above zero. The flag
// may be raised from a signal handler (it is only read, never waited on), so
// an interrupt cancels without a watcher thread; waits on such a context wake
// at least every 20 ms to look at it.
Context WithSignalFlag(const Context& parent, const std::atomic<int>* flag);
// Keeps the parent's values but none of its cancellation, signal flag or
// deadline: for the steps that must record an outcome after the caller gave
// up.
Context WithoutCancel(const Context& parent);
Cancellable WithDeadline(const Context& parent, Clock::time_point deadline);
Cancellable WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

}  // namespace zv::ctx
