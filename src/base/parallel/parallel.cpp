#include "base/parallel/parallel.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>
#include <vector>

namespace zv::parallel {
namespace {

// The calls of one ForEach, shared by whoever takes part: each takes the
// next index until none is left.
struct Job {
  const std::function<void(size_t)>* Fn = nullptr;
  size_t Count = 0;
  std::atomic<size_t> Next{0};

  void Work() {
    for (size_t i = Next.fetch_add(1); i < Count; i = Next.fetch_add(1)) (*Fn)(i);
  }
};

// Helpers started once and parked between passes. A command makes several
// passes one after another (list the folders, read the files, merge); a
// thread started for each pass costs its stack's mapping, guard page and
// faults on the caller's thread every time, and under a busy machine every
// new thread also waits its turn before it first runs. The pool is the
// process's own: it is never destroyed (a helper parked at exit is ended
// with the process), so no destructor at exit can wait on it.
class Pool {
 public:
  // The helpers of one pass: up to `want` of them, started as needed.
  // Called with the pool's lock held.
  size_t Reserve(size_t want) {
    while (helpers_.size() < want) {
      auto h = std::make_unique<Helper>();
      try {
        h->Thread = std::thread([this, raw = h.get()] { Park(raw); });
      } catch (const std::system_error&) {
        break;  // fewer helpers: the ones there and the caller share the rest
      }
      h->Thread.detach();
      helpers_.push_back(std::move(h));
    }
    return std::min(want, helpers_.size());
  }

  // Runs job on the caller and `helpers` parked helpers; returns once none
  // of them can touch it any more. Called with the pool's lock held.
  void Run(Job& job, size_t helpers) {
    t_in_pass = true;  // a ForEach inside fn then starts its own threads
    job_ = &job;
    running_.store(helpers, std::memory_order_relaxed);
    for (size_t i = 0; i < helpers; ++i) helpers_[i]->Go.release();
    job.Work();
    for (size_t left = running_.load(std::memory_order_acquire); left != 0;
         left = running_.load(std::memory_order_acquire))
      running_.wait(left, std::memory_order_acquire);
    job_ = nullptr;
    t_in_pass = false;
  }

  std::mutex Mu;  // held by the one ForEach the pool serves at a time
  const pid_t Owner = ::getpid();

 private:
  struct Helper {
    std::binary_semaphore Go{0};
    std::thread Thread;
  };

  void Park(Helper* self) {
    t_in_pass = true;
    for (;;) {
      self->Go.acquire();
      job_->Work();
      if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) running_.notify_one();
    }
  }

  std::vector<std::unique_ptr<Helper>> helpers_;
  Job* job_ = nullptr;
  std::atomic<size_t> running_{0};

 public:
  // True on a helper, and on a caller while its pass runs: the pool is
  // then taken by this very thread (its lock may not be tried again).
  static thread_local bool t_in_pass;
};

thread_local bool Pool::t_in_pass = false;

// What a helper keeps of its work (summaries of the files it read, their
// response lists: a megabyte or two) comes from a heap of its own, which
// glibc makes on the helper's first allocation and then grows only by what
// each allocation lacks: a page or two at a time, each step an mprotect
// holding the lock of the whole address space, which every other thread's
// page faults wait for (on a busy machine, behind a holder that has lost
// its core). With room to spare asked of every growth, a helper's heap is
// made writable in one step and freeing keeps that room.
constexpr int kHeapPadBytes = 4 << 20;

Pool& ThePool() {
  static Pool* pool = [] {
#ifdef __GLIBC__
    mallopt(M_TOP_PAD, kHeapPadBytes);
#endif
    return new Pool();  // never destroyed, see Pool
  }();
  return *pool;
}

// Threads started for this call alone: for a call the pool cannot take
// (made from a helper, beside another call, or in a forked child, where
// the pool's helpers do not exist).
void RunOnNewThreads(Job& job, size_t want) {
  std::vector<std::thread> helpers;
  helpers.reserve(want - 1);
  try {
    for (size_t t = 1; t < want; ++t) helpers.emplace_back([&job] { job.Work(); });
  } catch (const std::system_error&) {
    // Fewer helpers: the ones running and this thread share the rest.
  }
  job.Work();
  for (std::thread& h : helpers) h.join();
}

}  // namespace

void ForEach(size_t n, size_t threads, const std::function<void(size_t)>& fn) {
  const size_t hw = std::max(1u, std::thread::hardware_concurrency());
  const size_t want = std::min({threads, hw, n});
  if (want <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  Job job;
  job.Fn = &fn;
  job.Count = n;
  Pool& pool = ThePool();
  if (!Pool::t_in_pass && pool.Owner == ::getpid()) {
    std::unique_lock<std::mutex> lock(pool.Mu, std::try_to_lock);
    if (lock.owns_lock()) {
      pool.Run(job, pool.Reserve(want - 1));
      return;
    }
  }
  RunOnNewThreads(job, want);
}

struct Background::Impl {
  std::thread thread;
};

Background::Background(std::function<void()> fn) : impl_(std::make_unique<Impl>()) {
  try {
    impl_->thread = std::thread(std::move(fn));
  } catch (const std::system_error&) {
    // No helper: the caller does the work when it needs it.
  }
}

Background::~Background() { Wait(); }

void Background::Wait() {
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool Background::Started() const { return impl_->thread.joinable(); }

}  // namespace zv::parallel
