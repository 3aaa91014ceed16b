// A kit's commands as Pi prompt templates: each single Markdown command
// goes, unchanged, into the prompts folder of the project's .pi or of the
// profile as "zv-<name>.md", which Pi offers as /zv-<name> with the file's
// front matter and its $ARGUMENTS filled in. The copy below the hook
// extension (sidecars/commands) stays as well.
#pragma once

#include <string>
#include <vector>

#include "adapters/framework/emit.h"
#include "adapters/pi/managed.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::pi {

bool HasCommandsExport(const framework::EmitRequest& req);

struct PlannedPromptFile {
  std::string relPath;  // the owned file name, directly in the prompts root
  std::string name;     // the command's name in the kit
  std::string data;
};

struct PlannedPrompts {
  std::vector<PlannedPromptFile> files;
  // Commands that have no prompt template (a folder, not Markdown, a name
  // Pi cannot take), each with the reason.
  std::vector<std::string> skipped;
};
Result<PlannedPrompts> PreparePromptFiles(const ctx::Context& ctx,
                                          const framework::EmitRequest& req);

Result<CategoryResult> EmitPrompts(const ctx::Context& ctx, const std::string& extension_root,
                                   const std::string& anchor, const std::string& prompts_root,
                                   const framework::EmitRequest& req,
                                   const std::vector<PlannedPromptFile>& files,
                                   ManagedWriteOutcomes& outcomes);

// The notice naming what the user types for each command; empty without
// planned prompts.
std::string PromptNamesNotice(const std::vector<PlannedPromptFile>& files);

}  // namespace zv::pi
