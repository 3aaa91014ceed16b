// Removing the legacy product's residue from a Claude settings.json: every
// hook registration that runs one of its hook scripts under a .claude/hooks/
// folder, and its status line. The file is rewritten only when something was
// removed, and only while it still holds exactly what was read; a change
// made in between is refused, never overwritten.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "adapters/claude_code/context.h"
#include "adapters/claude_code/hookidentity.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::claude_code {

struct SettingsResidueCleanup {
  std::vector<std::string> keys;  // "hooks", then "statusLine"
  std::vector<RemovedSettingsHook> hooks;  // by event, walk order within one
};

// Changes settings in place.
SettingsResidueCleanup CleanupQuillmereSettingsResidueDetailed(SettingsObject& settings);

Result<SettingsResidueCleanup> RemoveQuillmereSettingsResidueDetailed(const ctx::Context& ctx,
                                                                      const std::string& path);
Result<std::vector<std::string>> RemoveQuillmereSettingsResidue(const std::string& path);
// A dry run: the keys a removal would change.
Result<std::vector<std::string>> QuillmereSettingsResidueKeys(const std::string& path);
// The settings text without the residue, and the keys that changed.
Result<std::pair<SettingsObject, std::vector<std::string>>> CleanQuillmereSettingsResidueContent(
    std::string_view text);

// Removes one file while it still holds what was captured, telling the
// context's mutation observer; a missing file is success.
Status RemoveObservedFile(const ctx::Context& ctx, const std::string& path);

}  // namespace zv::claude_code
