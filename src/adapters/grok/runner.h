// Grok Build's agent runner: runs `grok --no-auto-update --prompt-file
// <file> --output-format streaming-json --cwd <cwd>` for one prompt and
// streams its JSON output back line by line; {"type":"error","message":...}
// becomes an "error" event. Secret references in the extra environment are
// resolved before the start. After a cancellation every hand-over, "done"
// included, gives way: the caller cannot count on "done" then.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapters/framework/agentrun.h"
#include "adapters/framework/contracts.h"
#include "adapters/framework/registry.h"
#include "platform/procx/supervise.h"

namespace zv::grok {

// "grok: backend missing".
const Error& ErrBackendMissing();

inline constexpr const char* kBinaryVariable = "ZOLVANE_GROK_BIN";

// ZOLVANE_GROK_BIN (a bare name or an absolute path), else "grok" on PATH.
Result<std::string> ResolveBinary(const framework::ProgramLookup& lookup = {},
                                  const framework::EnvReader& env = {});

std::shared_ptr<procx::LineDecoder> NewLineDecoder();

class AgentAdapter : public framework::StreamingAgent {
 public:
  using StreamingAgent::StreamingAgent;

  // Streaming, tools and vision; no MCP configuration file.
  framework::Capabilities Capabilities() const override;
  std::string ID() const override { return "grok"; }
  std::string BinaryName() const override { return "grok"; }
  Result<std::string> ResolveBinary() const override;
  Result<framework::EventReceiver> Stream(const ctx::Context& ctx,
                                          const framework::InvokeRequest& req) override;
};

// Files the agent runner under "grok"; a registration already there is
// kept, any other failure stops the process.
void RegisterAgent(framework::Registry& registry);

}  // namespace zv::grok
