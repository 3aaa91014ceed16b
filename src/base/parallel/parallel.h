// Runs independent pieces of pure work on a few threads. The caller's
// thread always takes part, so the work is done even when no helper thread
// can be started (a thread or pid limit): it then runs in line.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace zv::parallel {

// Calls fn(i) exactly once for every i in [0, n). Up to `threads` threads
// share the calls (the caller's included), never more than the machine's
// hardware threads or n; with one thread the calls run in order on the
// caller's. Helpers that cannot be started leave their share to the others.
// fn must not throw: report failures through its captures (errors are
// values) and keep the first one in index order when that order matters.
// Returns once every call has returned. The helpers are kept parked for
// the next call; a call made from inside fn, beside another call on
// another thread, or in a forked child starts threads of its own instead.
void ForEach(size_t n, size_t threads, const std::function<void(size_t)>& fn);

// Runs fn on a helper thread while the caller goes on; destroying the
// object (or Wait) waits for it. When no thread can be started, fn is not
// run at all: fit for work that only prepares what the caller would
// otherwise do itself when it first needs it (a warm-up); a caller whose
// work must be done asks Started and does it in line when it is false.
// fn must not throw.
class Background {
 public:
  explicit Background(std::function<void()> fn);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  void Wait();
  // Whether fn runs on the helper: false when no thread could be started,
  // and fn never runs.
  bool Started() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::parallel
