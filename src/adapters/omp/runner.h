// OMP's agent runner: runs `omp -p --mode json --no-session --cwd <cwd>
// @<prompt file>` for one prompt and streams its JSON output back, each
// line whole as a "stdout" event, a provider error line as an "error"
// event. The prompt travels in a private file (0600) that lives as long as
// the run.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/adapter/agentrun.h"
#include "adapters/adapter/contracts.h"
#include "platform/procx/supervise.h"

namespace zv::omp {

// "omp: backend missing": what a missing agent program wraps.
const Error& ErrBackendMissing();

inline constexpr const char* kBinaryVariable = "ZOLVANE_OMP_BIN";

// ZOLVANE_OMP_BIN (a bare name or an absolute path), else "omp" on PATH.
Result<std::string> ResolveBinary(const adapter::ProgramLookup& lookup = {},
                                  const adapter::EnvReader& env = {});

// Decodes OMP's output lines (adapter::JSONLineDecoder with the
// {"type":"error","message":...} envelope).
std::shared_ptr<procx::LineDecoder> NewLineDecoder();

class Adapter : public adapter::StreamingAgent {
 public:
  using StreamingAgent::StreamingAgent;

  // Tools and vision; <profile>/mcp.json as the MCP configuration.
  adapter::Capabilities Capabilities() const override;
  std::string ID() const override { return "omp"; }
  std::string BinaryName() const override { return "omp"; }
  Result<std::string> ResolveBinary() const override;
  Result<adapter::EventReceiver> Stream(const ctx::Context& ctx,
                                        const adapter::InvokeRequest& req) override;
};

}  // namespace zv::omp
