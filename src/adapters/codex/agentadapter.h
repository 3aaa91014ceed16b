// Codex's entry in the runtime registry as an agent runner: for now only
// its capabilities, of which `mcp link` reads the MCP configuration file
// (config.toml in CODEX_HOME, else ~/.codex). Running Codex as an agent is
// not offered: Invoke and Stream answer ErrInvokeNotSupported.
#pragma once

#include <string>

#include "adapters/adapter/contracts.h"
#include "adapters/adapter/registry.h"

namespace zv::codex {

// config.toml in CODEX_HOME when set, else ~/.codex/config.toml; empty when
// the user's home is unknown.
std::string CodexMCPConfigPath();

class AgentAdapter : public adapter::AgentAdapter {
 public:
  adapter::Capabilities Capabilities() const override;
  std::string ID() const override { return "codex"; }
  Result<adapter::InvokeResponse> Invoke(const ctx::Context& ctx,
                                         const adapter::InvokeRequest& req) override;
  Result<adapter::EventReceiver> Stream(const ctx::Context& ctx,
                                        const adapter::InvokeRequest& req) override;
};

// Files the agent runner under "codex"; a registration already there is
// kept.
void RegisterAgent(adapter::Registry& registry);

}  // namespace zv::codex
