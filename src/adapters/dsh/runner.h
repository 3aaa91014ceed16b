// DSH's agent runner: runs `dsh --profile headless <prompt>` and, once the
// program has exited, hands over everything it wrote: one "stdout" event,
// one "stderr" event (each only when not empty), then "done". Each stream
// keeps at most 16 MiB; a cut is named in a last stderr line. The prompt
// is an argument, so other local users can see it in the process list.
#pragma once

#include <string>

#include "adapters/adapter/agentrun.h"
#include "adapters/adapter/contracts.h"
#include "adapters/adapter/registry.h"

namespace zv::dsh {

// "dsh: backend missing".
const Error& ErrBackendMissing();

inline constexpr const char* kBinaryVariable = "ZOLVANE_DSH_BIN";
// The caller's queue of a run: it never holds more than three events.
inline constexpr size_t kRunQueueEvents = 8;

// ZOLVANE_DSH_BIN (a bare name or an absolute path), else "dsh" on PATH.
Result<std::string> ResolveBinary(const adapter::ProgramLookup& lookup = {},
                                  const adapter::EnvReader& env = {});

class AgentAdapter : public adapter::StreamingAgent {
 public:
  // Streaming and tools; no vision, no MCP configuration file.
  adapter::Capabilities Capabilities() const override;
  std::string ID() const override { return "dsh"; }
  std::string BinaryName() const override { return "dsh"; }
  Result<std::string> ResolveBinary() const override { return dsh::ResolveBinary(); }
  Result<adapter::EventReceiver> Stream(const ctx::Context& ctx,
                                        const adapter::InvokeRequest& req) override;
};

// Files the agent runner under "dsh"; a registration already there is
// kept, any other failure stops the process.
void RegisterAgent(adapter::Registry& registry);

}  // namespace zv::dsh
