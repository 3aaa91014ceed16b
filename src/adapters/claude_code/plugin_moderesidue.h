// The traces a kit's plugin delivery leaves once the kit moves to a native
// install for the user: its entry in the local marketplace, its enablement
// in the user's settings.json and an empty plugin folder zv-<kit>. They are
// removed only when the plugin itself is gone; a plugin folder that still
// holds its manifest is left completely alone.
#pragma once

#include <string>
#include <vector>

#include "adapters/framework/installmodes.h"
#include "base/errors/result.h"

namespace zv::claude_code {

using PluginModeResidueRemoval = framework::PluginModeResidueRemoval;

// claude_home may be blank (the configured Claude home).
PluginModeResidueRemoval RemoveClaudePluginModeResidue(const std::string& claude_home,
                                                       const std::string& kit);

}  // namespace zv::claude_code
