// The agent runner: a Pi extension, extensions/zolvane-agent/index.ts in the
// project's .pi folder or the profile, that registers the Agent tool. The
// tool finds an agent file in the project's or the profile's agents folder
// and plays it as a child `pi --mode json -p` with the agent's prompt, tools
// and model, streams its progress and returns its bounded final answer. Every
// kit writes the same bytes there and records the file as shared.
#pragma once

#include <string>
#include <string_view>

#include "adapters/framework/emit.h"
#include "adapters/pi/managed.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::pi {

inline constexpr std::string_view kAgentRunnerFolder = "zolvane-agent";

// The module's fixed text.
std::string_view AgentRunnerModule();

// Writes runner_root/index.ts through the managed writer: the kit's own
// last output or a sibling kit's identical file is claimed, a user's edit is
// preserved under --force without authorisation and refused without it.
Result<CategoryResult> EmitAgentRunner(const ctx::Context& ctx, const std::string& extension_root,
                                       const std::string& anchor, const std::string& runner_root,
                                       const framework::EmitRequest& req,
                                       ManagedWriteOutcomes& outcomes);

}  // namespace zv::pi
