/*
 * Implements contexts as a chain of State nodes, each holding its parent strongly, so a derived
 * context keeps its ancestors alive. Cancellation is pushed down from a cancellable node to the
 * cancellable nodes registered under it, while signal flags and values are found by walking up.
 * Deadlines are copied into a node when it is made, so checking one needs no walk. Waits block on
 * the nearest cancellable node, whose mutex guards both its cancelled flag's change and its list
 * of children.
 */
#include "base/ctx/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zv::ctx {
namespace detail {

struct State : std::enable_shared_from_this<State> {
  std::shared_ptr<State> parent;
  bool cancellable = false;
  std::optional<Clock::time_point> deadline;  // effective (min with ancestors)
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  const std::atomic<int>* signal_flag = nullptr;
  // Cuts the chain off from its ancestors' cancellation and deadline; their
  // values stay visible.
  bool detached = false;

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> cancelled{false};
  // Weak, because children already own their parents; strong links both ways would never be freed.
  std::vector<std::weak_ptr<State>> children;

  void Cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> l(mu);
      // The flag changes under mu so that a waiter cannot test it, miss the notify and then sleep
      // on. A second call stops here.
      if (cancelled.exchange(true)) return;
      // The children are taken out and cancelled after the lock is released, so the recursion
      // holds one node's mutex at a time.
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids)
      if (auto c = w.lock()) c->Cancel();
  }

  // The nearest ancestor (or self) that can be cancelled.
  State* CancelAnchor() {
    // A detached node is still examined itself; the walk stops before its parent.
    for (State* s = this; s; s = s->detached ? nullptr : s->parent.get())
      if (s->cancellable) return s;
    return nullptr;
  }

  // Cancellation is pushed down to registered children, but a signal flag
  // cannot push (it is raised from a signal handler), so the whole chain is
  // looked at.
  bool IsCancelled() const {
    for (const State* s = this; s; s = s->detached ? nullptr : s->parent.get()) {
      if (s->cancellable && s->cancelled.load()) return true;
      if (s->signal_flag && s->signal_flag->load(std::memory_order_relaxed) > 0) return true;
    }
    return false;
  }

  bool HasSignalFlag() const {
    for (const State* s = this; s; s = s->detached ? nullptr : s->parent.get())
      if (s->signal_flag) return true;
    return false;
  }
};

}  // namespace detail

using detail::State;

Context Context::Background() {
  static const std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
}

bool Context::Done() const {
  if (state_->IsCancelled()) return true;
  return state_->deadline && Clock::now() >= *state_->deadline;
}

Error Context::Err() const {
  // Cancellation is tested first, so a context both cancelled and past its deadline reports
  // ErrCanceled.
  if (state_->IsCancelled()) return errors::ErrCanceled();
  if (state_->deadline && Clock::now() >= *state_->deadline) return errors::ErrDeadlineExceeded();
  return {};
}

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

Error Context::SleepFor(std::chrono::nanoseconds d) const {
  auto until = Clock::now() + d;
  bool deadline_first = false;
  // The wait never runs past the deadline: with d of 10 s and a deadline in 3 s it ends after 3 s,
  // and Err() below then returns ErrDeadlineExceeded.
  if (state_->deadline && *state_->deadline < until) {
    until = *state_->deadline;
    deadline_first = true;
  }
  State* anchor = state_->CancelAnchor();
  const bool poll = state_->HasSignalFlag();
  while (true) {
    auto step = until;
    // With a signal flag in the chain the wait is cut into slices: a 50 ms sleep looks at the flag
    // after about 20 and 40 ms, then ends at 50.
    if (poll) step = std::min(until, Clock::now() + std::chrono::milliseconds(20));
    if (!anchor) {
      std::this_thread::sleep_until(step);
    } else {
      std::unique_lock<std::mutex> l(anchor->mu);
      anchor->cv.wait_until(l, step, [&] { return anchor->cancelled.load(); });
    }
    // Without polling one pass is enough, since the wait above ends only at until or on
    // cancellation.
    if (!poll || Clock::now() >= until || state_->IsCancelled()) break;
  }
  if (Error e = Err()) return e;
  (void)deadline_first;
  return {};
}

Context Context::WithValue(const void* key, std::shared_ptr<const void> value) const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->deadline = state_->deadline;
  s->key = key;
  s->value = std::move(value);
  return Context(s);
}

std::shared_ptr<const void> Context::RawValue(const void* key) const {
  // The nearest match wins. The walk ignores detached, which is how values stay visible through
  // WithoutCancel, and a null key matches nothing.
  for (const State* s = state_.get(); s; s = s->parent.get())
    if (s->key == key && key) return s->value;
  return nullptr;
}

Cancellable Context::Derive(const Context& parent_ctx, std::optional<Clock::time_point> dl) {
  const std::shared_ptr<State>& parent = parent_ctx.state_;
  auto s = std::make_shared<State>();
  s->parent = parent;
  s->cancellable = true;
  s->deadline = parent->deadline;
  // A child can only shorten the deadline: under a parent ending in 5 s, asking for 10 s keeps 5
  // s.
  if (dl && (!s->deadline || *dl < *s->deadline)) s->deadline = dl;
  if (State* anchor = parent->CancelAnchor()) {
    // Testing the flag and registering the child happen under one lock. Otherwise a Cancel between
    // the two steps would empty the list first and never reach the new child.
    std::lock_guard<std::mutex> l(anchor->mu);
    if (anchor->cancelled.load()) {
      s->cancelled = true;
    } else {
      auto& kids = anchor->children;
      // Expired entries are dropped at each registration, so a long-lived parent does not collect
      // dead children.
      kids.erase(std::remove_if(kids.begin(), kids.end(), [](auto& w) { return w.expired(); }),
                 kids.end());
      kids.push_back(s);
    }
  }
  // The cancel function holds the state weakly, so keeping it does not keep the context alive;
  // once the state is gone it does nothing.
  std::weak_ptr<State> w = s;
  return Cancellable{Context(s), [w] {
                       if (auto p = w.lock()) p->Cancel();
                     }};
}

Context WithSignalFlag(const Context& parent, const std::atomic<int>* flag) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  s->deadline = parent.state_->deadline;
  s->signal_flag = flag;
  return Context(s);
}

Context WithoutCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  // The deadline is left unset here, unlike in the other derivations, because Done() and Err()
  // read it from the node without looking at detached.
  s->detached = true;
  return Context(s);
}

Cancellable WithCancel(const Context& parent) { return Context::Derive(parent, std::nullopt); }
Cancellable WithDeadline(const Context& parent, Clock::time_point deadline) {
  return Context::Derive(parent, deadline);
}
Cancellable WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace zv::ctx
