// A kit's rules as Markdown files in the Pi rules folder all kits share,
// each named "zv-<kit>-<stem>.md" (the name is the mark of ownership), and
// its coding-level output styles as files at the top of the kit's hook
// extension. Other output styles have no Pi projection.
#pragma once

#include <string>
#include <vector>

#include "adapters/adapter/emit.h"
#include "adapters/pi/managed.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::pi {

// The entry's name, else its path's last segment without the extension.
std::string RuleEntryName(const std::string& name, const std::string& path);
bool HasRulesExport(const adapter::EmitRequest& req);
Error ValidateRuleEntries(const adapter::EmitRequest& req);

struct PlannedRuleFile {
  std::string relPath;  // the owned file name, directly in the rules root
  std::string data;
};
Result<std::vector<PlannedRuleFile>> PrepareProjectRuleFiles(const ctx::Context& ctx,
                                                             const adapter::EmitRequest& req);
Result<CategoryResult> EmitProjectRules(const ctx::Context& ctx, const std::string& extension_root,
                                        const std::string& anchor, const std::string& rules_root,
                                        const adapter::EmitRequest& req,
                                        const std::vector<PlannedRuleFile>& files,
                                        ManagedWriteOutcomes& outcomes);

// The file name of a coding-level style ("coding-level-<0..5>-<slug>.md"),
// or empty when the entry is another style.
Result<std::string> CodingLevelStyleDest(const std::string& path);
Error ValidateOutputStyleEntries(const adapter::EmitRequest& req);

struct PlannedStyleFile {
  std::string relPath;  // the file name, at the top of the extension root
  std::string data;
};
Result<std::vector<PlannedStyleFile>> PrepareOutputStyleFiles(const ctx::Context& ctx,
                                                              const adapter::EmitRequest& req);

}  // namespace zv::pi
