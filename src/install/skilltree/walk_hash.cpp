/*
 * Computes a SHA-256 digest and a byte count for each file of a walk, either at once on the
 * calling thread or through a queue shared with worker threads. Submit reserves an outcome slot
 * and queues the file, Work and Drain take jobs from the front, and RunJob hashes one and fills
 * its slot. With a pool, mu_ guards the queue, the counters and the slots, and an outcome is
 * settled for certain only after Drain has returned.
 */
#include "install/skilltree/walk_hash.h"

#include <openssl/evp.h>

#include <algorithm>

namespace zv::skilltree {

namespace {
constexpr size_t kReadChunk = 256 * 1024;
}

HashOutcome HashTreeFile(const ctx::Context& ctx, TreeFile& f, int64_t maxBytes,
                         const std::string& path) {
  HashOutcome out;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  // One buffer per thread, reused from file to file.
  thread_local std::vector<char> buf(kReadChunk);
  // One byte beyond the limit is enough to prove a file too large: with maxBytes 10 the loop stops
  // at 11 bytes, however long the file is.
  const int64_t cap = maxBytes + 1;
  while (out.bytes < cap) {
    if (ctx.Done()) {
      out.err = ctx.Err();
      break;
    }
    size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), cap - out.bytes));
    auto n = f.Read(buf.data(), want);
    if (!n.ok()) {
      out.err = ReadFailed(path, "read", n.error());
      break;
    }
    if (*n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), *n);
    out.bytes += static_cast<int64_t>(*n);
  }
  f.Close();
  if (!out.err) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md.get(), digest, &len);
    out.sha = HexLower(digest, len);
  }
  return out;
}

HashPool::HashPool(const ctx::Context& ctx, int64_t maxBytes, const HashConfig& config)
    : ctx_(ctx), maxBytes_(maxBytes) {
  int n = config.threads;
  // One core is left to the walking thread: 8 cores give 7 threads and 32 give 8. An unknown core
  // count is reported as 0, which becomes -1 and is clamped to 1.
  if (n < 0) n = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) - 1, 1, 8);
  maxThreads_ = n;
  queueCap_ = static_cast<size_t>(std::max(4 * n, 1));
}

HashPool::~HashPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  haveWork_.notify_all();
  // A worker finishes the job it is hashing but starts no other, so files still queued are closed
  // unhashed.
  for (auto& t : threads_) t.join();
  for (auto& j : queue_) j.file->Close();
}

void HashPool::RunJob(Job job, std::unique_lock<std::mutex>& lock) {
  ++running_;
  // Appending to a deque keeps references to its elements valid, so the slot survives a Submit
  // that runs while the lock is released.
  HashOutcome& slot = outcomes_[job.index];
  lock.unlock();
  HashOutcome out = HashTreeFile(ctx_, *job.file, maxBytes_, job.path);
  job.file.reset();
  lock.lock();
  slot = std::move(out);
  --running_;
  if (queue_.empty() && running_ == 0) idle_.notify_all();
}

size_t HashPool::Submit(std::unique_ptr<TreeFile> f, std::string path) {
  if (maxThreads_ == 0) {
    outcomes_.push_back(HashTreeFile(ctx_, *f, maxBytes_, path));
    return outcomes_.size() - 1;
  }
  std::unique_lock<std::mutex> lock(mu_);
  size_t index = outcomes_.size();
  outcomes_.emplace_back();
  queue_.push_back(Job{index, std::move(f), std::move(path)});
  // Start another thread only when no idle one can take the job.
  if (waiting_ < queue_.size() && threads_.size() < static_cast<size_t>(maxThreads_))
    threads_.emplace_back([this] { Work(); });
  if (waiting_ > 0) haveWork_.notify_one();
  // With the queue full, the walking thread hashes the oldest job itself
  // rather than sleeping until a hashing thread makes room.
  if (queue_.size() > queueCap_) {
    Job job = std::move(queue_.front());
    queue_.pop_front();
    RunJob(std::move(job), lock);
  }
  return index;
}

void HashPool::Drain() {
  if (maxThreads_ == 0) return;
  std::unique_lock<std::mutex> lock(mu_);
  while (!queue_.empty()) {
    Job job = std::move(queue_.front());
    queue_.pop_front();
    RunJob(std::move(job), lock);
  }
  idle_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

void HashPool::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    ++waiting_;
    haveWork_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    --waiting_;
    if (stop_) return;
    while (!queue_.empty() && !stop_) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      RunJob(std::move(job), lock);
    }
  }
}

}  // namespace zv::skilltree
