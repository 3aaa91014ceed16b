/*
 * Keeps one process-wide hook pointer in an atomic, through which a fault point fails or passes
 * without taking a lock.
 */
#include "base/fault/fault.h"

#include <atomic>

namespace zv::fault {
namespace {
std::atomic<Hook> g_hook{nullptr};
}

Error Hit(std::string_view point) {
  Hook h = g_hook.load(std::memory_order_acquire);
  if (h == nullptr) return {};
  return h(point);
}

bool Armed() { return g_hook.load(std::memory_order_acquire) != nullptr; }

void SetHook(Hook hook) { g_hook.store(hook, std::memory_order_release); }

}  // namespace zv::fault
