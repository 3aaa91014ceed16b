// Hashing the files of a tree walk, on the walking thread or on a small pool
// of threads while the walk goes on. The canonical text is ordered by path,
// not by when a hash finished, so the order of completion does not matter.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "install/skilltree/walk_internal.h"

namespace zv::skilltree {

struct HashOutcome {
  Status err;         // a read failure, or the context's error
  int64_t bytes = 0;  // bytes read: at most the per-file limit plus one
  std::string sha;    // 64 lower-case hex digits
};

// Reads f to its end, or until one byte past maxBytes, feeding SHA-256, and
// closes it. A read failure is the walk's "cannot read" failure for path.
HashOutcome HashTreeFile(const ctx::Context& ctx, TreeFile& f, int64_t maxBytes,
                         const std::string& path);

class HashPool {
 public:
  HashPool(const ctx::Context& ctx, int64_t maxBytes, const HashConfig& config);
  ~HashPool();
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  // Hashes the file (and closes it); returns the job's number. With the
  // queue full, the caller hashes the oldest queued file itself, so only a
  // few files are open at a time.
  size_t Submit(std::unique_ptr<TreeFile> f, std::string path);
  // Waits until every submitted job has finished.
  void Drain();
  // The outcome of a finished job.
  const HashOutcome& Outcome(size_t job) const { return outcomes_[job]; }
  bool InlineHashing() const { return maxThreads_ == 0; }

 private:
  struct Job {
    size_t index;
    std::unique_ptr<TreeFile> file;
    std::string path;
  };
  void Work();
  // Runs job with the lock released around the hashing; lock is held on entry and exit.
  void RunJob(Job job, std::unique_lock<std::mutex>& lock);

  const ctx::Context& ctx_;
  int64_t maxBytes_;
  int maxThreads_;
  size_t queueCap_;
  std::mutex mu_;
  std::condition_variable haveWork_;
  std::condition_variable idle_;
  std::deque<Job> queue_;
  std::deque<HashOutcome> outcomes_;  // stable references
  size_t running_ = 0;
  size_t waiting_ = 0;  // threads waiting for work
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zv::skilltree
