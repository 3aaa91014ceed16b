// The legacy product's residue in a Claude home's settings.json: hook
// registrations that run the legacy product's own hook scripts, and its
// status line. A kit of this product may ship a script under the same name;
// every natively installed kit therefore vouches, through its recorded hook
// expectations, for the registrations it made. Nothing here writes a file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "adapters/claude_code/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::claude_code {

// The file names (lower case) of the legacy product's hook scripts. The
// release history of that product is not part of this build, so the list
// starts empty; SetShippedHookScriptNamesForTesting fills it.
const std::vector<std::string>& ShippedHookScriptNames();
void SetShippedHookScriptNamesForTesting(std::vector<std::string> names);

struct QuillmereHookResidue {
  std::string Event;
  std::string Command;
  bool operator==(const QuillmereHookResidue&) const = default;
};

bool IsQuillmereHookCommand(const std::string& command);
bool IsQuillmereStatusLine(const json::Value* status_line);

// None for a missing file.
Result<std::optional<SettingsObject>> LoadClaudeSettingsForResidue(const std::string& path);

struct QuillmereResidue {
  std::vector<QuillmereHookResidue> Hooks;
  bool StatusLine = false;
  std::vector<std::string> UnidentifiedKits;
};

Result<QuillmereResidue> InspectQuillmereSettingsResidue(
    const std::string& claude_home, const std::vector<std::string>& lifecycle_dirs);

}  // namespace zv::claude_code
