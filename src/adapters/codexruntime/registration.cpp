/*
 * Adds or removes the server's entry in the Codex configuration by handing both operations to the
 * codex adapter with a lock acquirer backed by lockhome.
 */
#include "adapters/codexruntime/registration.h"

#include <optional>

#include "adapters/codex/mcpregister.h"
#include "platform/lockhome/lockhome.h"

namespace zv::codexruntime {

namespace {

// The path and the wait limit arrive when the callback is invoked, so neither is fixed here.
codex::LockAcquirer HomeLock() {
  return [](const ctx::Context& ctx, const std::string& path, std::chrono::nanoseconds limit) {
    return lockhome::AcquirePath(ctx, path, limit);
  };
}

}  // namespace

Result<Registration> Register(const ctx::Context& ctx, const std::string& codex_home) {
  return codex::RegisterMCPServer(ctx, codex_home, "", std::nullopt, nullptr, nullptr, HomeLock());
}

Result<Registration> Unregister(const ctx::Context& ctx, const std::string& codex_home) {
  return codex::UnregisterMCPServer(ctx, codex_home, HomeLock());
}

}  // namespace zv::codexruntime
