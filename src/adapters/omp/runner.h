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

#include "adapters/framework/agentrun.h"
#include "adapters/framework/contracts.h"
#include "platform/procx/supervise.h"

namespace zv::omp {

// "omp: backend missing": what a missing agent program wraps.
const Error& ErrBackendMissing();

inline constexpr const char* kBinaryVariable = "ZOLVANE_OMP_BIN";

// ZOLVANE_OMP_BIN (a bare name or an absolute path), else "omp" on PATH.
Result<std::string> ResolveBinary(const framework::ProgramLookup& lookup = {},
                                  const framework::EnvReader& env = {});

// Decodes OMP's output lines (framework::JSONLineDecoder with the
// {"type":"error","message":...} envelope).
std::shared_ptr<procx::LineDecoder> NewLineDecoder();

class Adapter : public framework::StreamingAgent {
 public:
  using StreamingAgent::StreamingAgent;

  // Tools and vision; <profile>/mcp.json as the MCP configuration.
  framework::Capabilities Capabilities() const override;
  std::string ID() const override { return "omp"; }
  std::string BinaryName() const override { return "omp"; }
  Result<std::string> ResolveBinary() const override;
  Result<framework::EventReceiver> Stream(const ctx::Context& ctx,
                                          const framework::InvokeRequest& req) override;
};

}  // namespace zv::omp
