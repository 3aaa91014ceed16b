// OpenCode's agent runner: runs `opencode run [--standalone] --format json
// [--model M] [--agent A] "Follow the instructions in the attached file."
// --file <prompt file>` in the current folder and streams its JSON output
// back line by line; an error envelope on standard output becomes an
// "error" event. The prompt travels in a private file (0600) that lives as
// long as the run.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/framework/agentrun.h"
#include "adapters/framework/contracts.h"
#include "base/json/json.h"
#include "platform/procx/supervise.h"

namespace zv::opencode {

// {"type":"error","error":{...}}: the first non-empty of error.data.message,
// error.message and error.name (members matched without regard to case);
// none when the object does not have that shape.
std::optional<std::string> ErrorEnvelopeMessage(const json::Value& object);

std::shared_ptr<procx::LineDecoder> NewLineDecoder();

// The arguments of a run for the major version and the environment
// (ZOLVANE_OPENCODE_MODEL, ZOLVANE_OPENCODE_AGENT, trimmed).
std::vector<std::string> RunArguments(int major_version, const std::string& prompt_path);

class Adapter : public framework::StreamingAgent {
 public:
  using StreamingAgent::StreamingAgent;

  // Resolves OpenCode's configuration root anew on every call.
  framework::Capabilities Capabilities() const override;
  std::string ID() const override { return "opencode"; }
  std::string BinaryName() const override { return "opencode"; }
  // The override, else ZOLVANE_OPENCODE_BIN, else "opencode" on PATH.
  Result<std::string> ResolveBinary() const override;
  Result<framework::EventReceiver> Stream(const ctx::Context& ctx,
                                          const framework::InvokeRequest& req) override;
};

}  // namespace zv::opencode
