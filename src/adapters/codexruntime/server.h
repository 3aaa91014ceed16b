// The agent runtime as an MCP server: one tool per discovered agent, each
// call run as a `codex exec` child with the agent's instructions, model,
// reasoning effort and sandbox.
//
// The Codex agent runtime (adapters/codexruntime) is an MCP server that offers
// each Codex agent definition it finds (project, Codex home, kit staging;
// discovery.h) as a tool and runs a call as codex exec with the agent's model,
// effort and sandbox (policy.h, server.h). The protocol itself is
// platform/mcpstdio: JSON-RPC lines over a pair of file descriptors, each call
// on its own thread with a context that a notifications/cancelled or the end
// of the session cancels, and an immediate "method not found" for every
// request it does not know (a client waits for each answer).
// commands/codexruntimecmd is zv codex-agent-runtime
// serve|register|unregister.
#pragma once

#include <string>
#include <vector>

#include "adapters/codexruntime/discovery.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "platform/mcpstdio/mcpstdio.h"

namespace zv::codexruntime {

inline constexpr std::string_view kServerName = "zv-codex-agent-runtime";
inline constexpr std::string_view kServerVersion = "v0.1.0";

// A call's output is kept up to this size; the rest is dropped and a line
// says so.
inline constexpr size_t kOutputCap = 16u << 20;

std::string ToolDescription(const AgentEntry& entry);

// The codex exec arguments for an agent (the prompt argument last).
std::vector<std::string> DispatchArgs(const ToolPolicy& policy, const std::string& model,
                                      const std::string& effort, const std::string& instructions);

struct DispatchOutput {
  std::string text;  // standard output on success, standard error on failure
  int exit_code = 0;
};
// Runs the agent once with prompt on its standard input. Failures carry the
// output text in out (standard error of a failed run).
Status DispatchAgent(const ctx::Context& ctx, const std::string& prompt, const std::string& tool,
                     const AgentEntry& entry, DispatchOutput& out);

// The refusal of a tool the policy does not permit; none for an empty tool.
Status CheckToolPermitted(const std::string& tool, const ToolPolicy& policy);

std::unique_ptr<mcpstdio::Server> NewMCPServer(const std::vector<AgentEntry>& entries);

// Discovers, reports on the notice stream and serves over in_fd and out
// until the input ends or ctx ends.
Status RunServer(const ctx::Context& ctx, const ServeOptions& opts, int in_fd, io::Writer& out);

}  // namespace zv::codexruntime
