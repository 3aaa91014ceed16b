// The settings writer: the one place where commands, the desktop window and
// the dashboard change config.yaml on the user's behalf.
//
// SetLeaf sets or removes one dotted leaf of a user or project file, checks
// the candidate text when asked, backs the old file up first and writes
// nothing when nothing changes. Update applies setup answers (keyed by step
// id) to the user file and refuses the whole set, before any write, when one
// answer is invalid or merely echoes a masked secret. Every write holds the
// configuration lock of the file, so two writers never lose each other's
// change.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "state/config/config.h"
#include "state/config/steps.h"
#include "platform/yamlx/yamlx.h"

namespace zv::configwriter {

// "configwriter: update rejected before any write was attempted": every
// refusal of Update that happens before a file is touched wraps it.
const Error& ErrUpdateRejected();

using LeafPath = std::vector<std::string>;
// Checks a candidate file content; an error refuses the write.
using Validation = std::function<Error(std::string_view candidate)>;

struct SetLeafResult {
  std::string config_path;
  std::string backup_path;  // empty when no backup was taken
  bool applied = false;     // the leaf now has the value (or is gone)
  bool written = false;     // the file was written
};

// Sets (or, with del, removes) the leaf in the file at config_path. value is
// ignored when deleting. A file outside the product home (a project's) is
// never written through a link. Failures: "configwriter: empty config path",
// "configwriter: empty leaf path", "configwriter: read config: %w", the leaf
// edit's, the validation's, the backup's and the write's errors.
Result<SetLeafResult> SetLeaf(std::string_view home, const std::string& config_path,
                              std::string_view backup_label, const LeafPath& leaf,
                              const yamlx::Node* value, bool del,
                              const Validation& validate = nullptr);

struct UpdateResult {
  config::Config Config;
  std::string ConfigPath;
  std::string BackupPath;  // empty when none was taken
};

// The user file's record and path ("load config: %w").
Result<UpdateResult> Load(std::string_view home);
// Applies answers keyed by setup step id to the user file.
Result<UpdateResult> Update(std::string_view home,
                            const std::map<std::string, std::string>& answers);
// Checks one answer against its step: its validator, confirm answers
// ("true" or "false"), and choices (single, or the list of a multiple step).
Error ValidateStepValue(const std::string& answer, const config::Step& step);
// The display form of an answer: a secret shows "*" for each byte but its
// last four; other kinds and empty values come back unchanged.
std::string MaskSecret(std::string_view value, config::StepKind kind);

// Leaf paths, checked.
Result<LeafPath> HookLeafPath(std::string_view hook);
Result<LeafPath> AgentModelLeafPath(std::string_view runtime, std::string_view tier);
Result<LeafPath> AgentModelAgentLeafPath(std::string_view runtime, std::string_view agent,
                                         std::string_view field);
Result<LeafPath> AgentModelRoleLeafPath(std::string_view runtime, std::string_view role,
                                        std::string_view field);

// Value checks.
Error ValidateSecretStoreChoice(std::string_view value);
Error ValidateAgentModelID(std::string_view runtime, std::string_view model);
Error ValidateAgentReasoningEffort(std::string_view value);
Error ValidateAgentRoleModel(std::string_view value);

// Writes paths.docs and paths.plans (the non-empty ones) into the project's
// .zolvane/config.yaml, creating the scaffold first; each is checked against
// the schema's paths section.
Error SetProjectDirPaths(std::string_view home, const std::string& project_dir,
                         std::string_view docs, std::string_view plans);

}  // namespace zv::configwriter
