// A kit's rules as Markdown files in the Pi rules folder all kits share,
// each named "zv-<kit>-<stem>.md" (the name is the mark of ownership), and
// its coding-level output styles as files at the top of the kit's hook
// extension. Other output styles have no Pi projection.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/emit.h"
#include "adapters/pi/managed.h"
#include "adapters/pi/paths.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::pi {

// The entry's name, else its path's last segment without the extension.
std::string RuleEntryName(const std::string& name, const std::string& path);
bool HasRulesExport(const framework::EmitRequest& req);
Error ValidateRuleEntries(const framework::EmitRequest& req);

struct PlannedRuleFile {
  std::string relPath;  // the owned file name, directly in the rules root
  std::string data;
};
Result<std::vector<PlannedRuleFile>> PrepareProjectRuleFiles(const ctx::Context& ctx,
                                                             const framework::EmitRequest& req);
// A file a category lands straight in its root: its name there and bytes.
struct OwnedFile {
  std::string_view relPath;
  std::string_view data;
};
// The files of a plan whose entries carry relPath and data.
template <class Planned>
std::vector<OwnedFile> OwnedFilesOf(const std::vector<Planned>& planned) {
  std::vector<OwnedFile> out;
  out.reserve(planned.size());
  for (const Planned& f : planned) out.push_back({f.relPath, f.data});
  return out;
}
// The checks of a path in the category's root: one a sibling kit's index
// claims, or one the kit is about to write.
using OwnedPathCheck = std::function<Error(const std::string& path, const ProfileGuard& guard)>;

// Lands each file in root through WriteManagedProjectFile, after the
// category's checks of the roots and of each destination (its refusals
// worded "pi emitter: <cause>"); what each write meant goes into the result
// and the outcomes. An unchanged file is the kit's when its own index or a
// sibling's claim on those bytes names it, else the user's (preserved).
Result<CategoryResult> EmitOwnedFiles(const ctx::Context& ctx, const std::string& extension_root,
                                      const std::string& anchor, const std::string& root,
                                      Category category, const framework::EmitRequest& req,
                                      const std::vector<OwnedFile>& files,
                                      const OwnedPathCheck& sibling_check,
                                      const OwnedPathCheck& dest_check,
                                      ManagedWriteOutcomes& outcomes);

Result<CategoryResult> EmitProjectRules(const ctx::Context& ctx, const std::string& extension_root,
                                        const std::string& anchor, const std::string& rules_root,
                                        const framework::EmitRequest& req,
                                        const std::vector<PlannedRuleFile>& files,
                                        ManagedWriteOutcomes& outcomes);

// The file name of a coding-level style ("coding-level-<0..5>-<slug>.md"),
// or empty when the entry is another style.
Result<std::string> CodingLevelStyleDest(const std::string& path);
Error ValidateOutputStyleEntries(const framework::EmitRequest& req);

struct PlannedStyleFile {
  std::string relPath;  // the file name, at the top of the extension root
  std::string data;
};
Result<std::vector<PlannedStyleFile>> PrepareOutputStyleFiles(const ctx::Context& ctx,
                                                              const framework::EmitRequest& req);

}  // namespace zv::pi
