// The models of a kit's agents as OMP gets them: the kit's tier mapped to an
// OMP role, then the model and thinking level the request's overrides ask
// for, and the reconcile that keeps a model the user changed in OMP's own
// agent file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "adapters/agentmodel/models.h"
#include "adapters/agentmodel/records.h"
#include "adapters/framework/emit.h"
#include "base/errors/result.h"

namespace zv::omp {

// The fields an agent should carry: its own override, else its tier's, else
// what the compiled file holds; a model naming a bound OMP role then takes
// the role's model. The thinking level comes from the agent's override, else
// the role's binding, else the compiled file; there is none without a model.
// Values OMP cannot take are skipped.
agentmodel::Fields DesiredOMPAgentFields(const std::string& key, std::string_view kitTier,
                                         const agentmodel::Fields& adapterDefault,
                                         const framework::EmitRequest& req);

struct CompiledAgent {
  std::string text;
  std::string warning;  // empty when there is nothing to warn about
  // The agent as the reconcile knows it: key, kit tier, the compiled file's
  // model and the desired fields.
  agentmodel::AgentFile file;
  // Both fields of the compiled file, before any override.
  agentmodel::Fields adapterDefault;
};
// The kit's agent bytes with the tier mapped and the desired fields written.
CompiledAgent CompileOMPAgent(const std::string& key, std::string_view kitBytes,
                              const framework::EmitRequest& req);

// The agent's record, and the fields the system wrote when the file on disk
// differs from the recorded bytes in those fields alone.
struct AgentModelPlan {
  agentmodel::AgentRecord record;
  std::optional<agentmodel::Fields> driftEmitted;
};

// The regular file at path, not following a link; none when there is no
// such file (also for a link or a directory).
Result<std::optional<std::string>> ReadOMPAgentLocal(const std::string& path);

}  // namespace zv::omp
