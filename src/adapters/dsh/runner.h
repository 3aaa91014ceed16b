// DSH's agent runner: runs `dsh --profile headless <prompt>` and, once the
// program has exited, hands over everything it wrote: one "stdout" event,
// one "stderr" event (each only when not empty), then "done". Each stream
// keeps at most 16 MiB; a cut is named in a last stderr line. The prompt
// is an argument, so other local users can see it in the process list.
#pragma once

#include <string>

#include "adapters/framework/agentrun.h"
#include "adapters/framework/contracts.h"
#include "adapters/framework/registry.h"

namespace zv::dsh {

// "dsh: backend missing".
const Error& ErrBackendMissing();

inline constexpr const char* kBinaryVariable = "ZOLVANE_DSH_BIN";
// The caller's queue of a run: it never holds more than three events.
inline constexpr size_t kRunQueueEvents = 8;

// ZOLVANE_DSH_BIN (a bare name or an absolute path), else "dsh" on PATH.
Result<std::string> ResolveBinary(const framework::ProgramLookup& lookup = {},
                                  const framework::EnvReader& env = {});

class AgentAdapter : public framework::StreamingAgent {
 public:
  // Streaming and tools; no vision, no MCP configuration file.
  framework::Capabilities Capabilities() const override;
  std::string ID() const override { return "dsh"; }
  std::string BinaryName() const override { return "dsh"; }
  Result<std::string> ResolveBinary() const override { return dsh::ResolveBinary(); }
  Result<framework::EventReceiver> Stream(const ctx::Context& ctx,
                                          const framework::InvokeRequest& req) override;
};

// Files the agent runner under "dsh"; a registration already there is
// kept, any other failure stops the process.
void RegisterAgent(framework::Registry& registry);

}  // namespace zv::dsh
