#include "adapters/codex/agentadapter.h"

#include <cstdlib>
#include <memory>

#include "base/pathx/pathx.h"

namespace zv::codex {

std::string CodexMCPConfigPath() {
  const char* codex_home = std::getenv("CODEX_HOME");
  if (codex_home != nullptr && *codex_home != '\0') return pathx::Join({codex_home, "config.toml"});
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  return pathx::Join({home, ".codex", "config.toml"});
}

adapter::Capabilities AgentAdapter::Capabilities() const {
  adapter::Capabilities caps;
  caps.MCPConfigPath = CodexMCPConfigPath();
  return caps;
}

Result<adapter::InvokeResponse> AgentAdapter::Invoke(const ctx::Context&, const adapter::InvokeRequest&) {
  return adapter::ErrInvokeNotSupported();
}

Result<adapter::EventReceiver> AgentAdapter::Stream(const ctx::Context&, const adapter::InvokeRequest&) {
  return adapter::ErrInvokeNotSupported();
}

void RegisterAgent(adapter::Registry& registry) {
  if (registry.GetAdapter("codex")) return;
  adapter::MustRegister(registry, std::make_shared<AgentAdapter>());
}

}  // namespace zv::codex
