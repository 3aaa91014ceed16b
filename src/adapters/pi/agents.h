// A kit's agents as flat Markdown files in Pi's agents folder: Explore.md
// and Plan.md shared by all kits, every other agent as "zv-<kit>-<name>.md".
// Their front matter, written for Claude Code, is translated for Pi: tool
// lists become Pi tool names (an unmappable disallowed tool refuses the
// install rather than widen the agent), and a model Pi cannot resolve is
// removed so the agent inherits the session's. The model is then managed
// like every runtime's agent models: the configured value is written in, and
// a model the user edited in the file survives a refresh.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapters/agentmodel/records.h"
#include "adapters/framework/emit.h"
#include "adapters/pi/managed.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::pi {

struct RemappedAgent {
  std::string data;
  std::vector<std::string> omittedModels;
};
// "disallowed tool %q has no Pi equivalent; refusing to drop the constraint"
Result<RemappedAgent> RemapAgentFrontmatter(const std::string& data);

// A model value as Pi takes it: the model ("inherit" when the agent should
// inherit) and the kit's value when it was dropped.
struct PiModel {
  std::string model;
  std::string omitted;
};
PiModel RemapPiAgentModel(const std::string& value);
bool LooksLikePiSupportedModelID(const std::string& value);
// The front matter's name, or "".
std::string ParseAgentFrontmatterName(const std::string& data);

struct PiAgentModel {
  std::string key;
  std::string kitTier;
  agentmodel::Fields adapterDefault;
  agentmodel::Fields desired;
  bool managed = false;
};

struct PlannedAgentFile {
  std::string relPath;  // the owned file name in the agents root
  std::string data;
  std::string name;
  std::string omittedModel;
  PiAgentModel model;
};

std::string AgentEntryName(const std::string& name, const std::string& path);
bool HasAgentsExport(const framework::EmitRequest& req);
Error ValidateAgentEntries(const framework::EmitRequest& req);
Result<std::vector<PlannedAgentFile>> PrepareProjectAgentFiles(const ctx::Context& ctx,
                                                               const framework::EmitRequest& req);

// "pi: config agent_models.pi.<setting> = %q is unusable (...); ignoring it"
// for every configured override Pi cannot use.
std::vector<std::string> UnusableValueWarnings(const framework::EmitRequest& req);

struct AgentsResult {
  CategoryResult files;
  std::vector<std::string> warnings;
  std::vector<agentmodel::AgentRecord> records;
};
Result<AgentsResult> EmitProjectAgents(const ctx::Context& ctx, const std::string& extension_root,
                                       const std::string& anchor, const std::string& agents_root,
                                       const framework::EmitRequest& req,
                                       const std::vector<PlannedAgentFile>& files,
                                       ManagedWriteOutcomes& outcomes);

}  // namespace zv::pi
