#include "adapters/codexruntime/registration.h"

#include <optional>
#include <utility>

#include "adapters/codex/mcpregister.h"
#include "platform/lockhome/lockhome.h"

namespace zv::codexruntime {

namespace {

codex::LockAcquirer HomeLock() {
  return [](const ctx::Context& ctx, const std::string& path, std::chrono::nanoseconds limit) {
    return lockhome::AcquirePath(ctx, path, limit);
  };
}

Result<Registration> From(Result<codex::RegisterMCPResult> res) {
  if (!res.ok()) return res.error();
  Registration out;
  out.ConfigPath = std::move(res->ConfigPath);
  out.Changed = res->Changed;
  out.ServerName = std::move(res->ServerName);
  out.Command = std::move(res->Command);
  out.Args = std::move(res->Args);
  out.Warnings = std::move(res->Warnings);
  return out;
}

}  // namespace

Result<Registration> Register(const ctx::Context& ctx, const std::string& codex_home) {
  return From(
      codex::RegisterMCPServer(ctx, codex_home, "", std::nullopt, nullptr, nullptr, HomeLock()));
}

Result<Registration> Unregister(const ctx::Context& ctx, const std::string& codex_home) {
  return From(codex::UnregisterMCPServer(ctx, codex_home, HomeLock()));
}

}  // namespace zv::codexruntime
