#include "base/parallel/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace zv::parallel {

void ForEach(size_t n, size_t threads, const std::function<void(size_t)>& fn) {
  const size_t hw = std::max(1u, std::thread::hardware_concurrency());
  const size_t want = std::min({threads, hw, n});
  if (want <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
  };
  std::vector<std::thread> helpers;
  helpers.reserve(want - 1);
  try {
    for (size_t t = 1; t < want; ++t) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer helpers: the ones running and this thread share the rest.
  }
  work();
  for (std::thread& h : helpers) h.join();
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
