// Agent models in Claude Code agent files. Before a kit's agent file is
// written into Claude Code, natively or into a plugin tree, the model the
// user's configuration asks for (a per-agent override or a mapping of the
// kit's capability tier) is set in its front matter; the result is then
// reconciled with the live file in the runtime, so that a model the user
// edited in Claude Code's own copy survives a refresh; after the write the
// outcome becomes a record for the emission report, with the warnings about
// models that were overwritten or kept.
//
// Per agent file the writer calls, in this order: IsAgentMarkdown,
// ClaudeAgentName, ApplyClaudeAgentModel, ReconcileAgentModel, the policy's
// Write, FinishAgentModel with the write's accepted flag. The driver reports
// AgentModelRecords at the end of the emission.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/agentmodel/records.h"
#include "adapters/framework/emit.h"
#include "base/errors/result.h"

namespace zv::claude_code {

class NativeWritePolicy;

// The runtime name under which agent models are validated, compared and
// reported.
inline constexpr std::string_view kAgentModelRuntime = "claude-code";

// True for a file of the "agents" category whose extension is ".md" in any
// case.
bool IsAgentMarkdown(std::string_view category, std::string_view kit_rel_path);

// The install warning for an agent file whose front matter gives no
// description (or has no front matter): Claude Code refuses such an agent
// in a native install and cannot pick it for a task in any. "" when the
// file has one.
std::string MissingAgentDescriptionWarning(std::string_view kit_rel_path, std::string_view content);

// The entry name when it is set, else the path's base name without its
// extension.
std::string ClaudeAgentName(std::string_view entry_name, std::string_view kit_rel_path);

// The kit's agent file with the configured model set, and the warnings
// about configured models that could not be used.
struct AppliedAgentModel {
  std::string content;
  std::vector<std::string> warnings;
};
AppliedAgentModel ApplyClaudeAgentModel(std::string_view agent_name, std::string_view kit_content,
                                        const framework::EmitRequest& req);

// The bytes to write for an agent file: the desired content with the model
// the three-way decision settles on. Records a pending outcome for dest and,
// when the live file differs from the recorded one only in its model line,
// the model under which the policy still counts it as the kit's. Without a
// reconcile record in the request the desired content is returned and
// nothing is recorded. Fails only when the live file cannot be read.
Result<std::string> ReconcileAgentModel(NativeWritePolicy& policy, std::string_view agent_name,
                                        const std::string& dest, std::string_view kit_content,
                                        const framework::EmitRequest& req,
                                        std::string_view desired);

// Turns dest's pending outcome into a final record once the write is done
// (accepted: written, settled or adopted as the kit's file) and returns the
// overwrite and kept-edit warnings (none, one or two).
std::vector<std::string> FinishAgentModel(NativeWritePolicy& policy, const std::string& dest,
                                          bool accepted);

// The finished records of the emission, in the order the writes finished.
std::vector<agentmodel::AgentRecord> AgentModelRecords(const NativeWritePolicy& policy);

// Where the ownership of an agent file is recorded: the native hashes for
// native delivery, the install manifest for a plugin tree; none for a
// plugin destination outside the lifecycle root.
std::optional<agentmodel::Owner> AgentOwner(const NativeWritePolicy& policy,
                                            const std::string& clean_dest);

// The live agent file. A missing file, and natively anything but a regular
// file, is absent.
struct AgentModelLocal {
  std::string content;
  bool exists = false;
};
Result<AgentModelLocal> ReadAgentModelLocal(const NativeWritePolicy& policy,
                                            const std::string& clean_dest);

// The hash recorded for the agent file by the kit's last emission.
std::optional<std::string> AgentOwnerHash(const NativeWritePolicy& policy,
                                          const std::string& clean_dest);

}  // namespace zv::claude_code
