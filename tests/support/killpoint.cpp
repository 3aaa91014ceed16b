/*
 * Counts the fault points the process passes through a hook, and kills the process at a chosen
 * one. The options and counters are globals because the hook is a plain function that gets just
 * the point's name.
 */
#include "support/killpoint.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string_view>
#include <utility>

#include "base/fault/fault.h"

namespace zv::testing {
namespace {

std::atomic<size_t> g_kill_at{0};
std::atomic<size_t> g_hits{0};
KillPointOptions g_options;

Error KillAtHit(std::string_view point) {
  if (g_options.record != nullptr) g_options.record->emplace_back(point);
  // The first hit makes the count 1, so a target of 0 never matches.
  if (++g_hits != g_kill_at.load()) return {};
  if (!g_options.note.empty()) {
    int fd = ::open(g_options.note.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, point.data(), point.size());
      ::close(fd);
    }
  }
  ::kill(::getpid(), SIGKILL);
  ::pause();
  return {};
}

}  // namespace

void KillAtFaultPoint(size_t n, KillPointOptions options) {
  g_options = std::move(options);
  g_kill_at = n;
  g_hits = 0;
  fault::SetHook(&KillAtHit);
}

size_t FaultPointsPassed() { return g_hits.load(); }

void DisarmKillPoint() {
  fault::SetHook(nullptr);
  g_options = {};
}

}  // namespace zv::testing
