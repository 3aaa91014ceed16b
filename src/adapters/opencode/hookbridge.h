// The OpenCode hook bridge: OpenCode runs plugins instead of hook
// manifests, and loads the script files that lie directly in its plugins
// folder. A kit's hooks (Claude Code's hooks/hooks.json form) become one
// fixed plugin script plugins/zolvane-<kit>.js of the native root, beside
// a folder plugins/zolvane-<kit>/ with the kit's effective hook manifest as
// it is, the hook support files below hooks/ and the runtime marker. At run
// time the script maps OpenCode's plugin hooks and events onto nine Claude
// Code events and runs the kit's command handlers; every handler fails open
// except an explicit block.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adapters/hookrefs/manifest.h"
#include "adapters/writefamily/driver.h"
#include "base/errors/result.h"

namespace zv::opencode {

// The events the plugin script bridges, in its order.
const std::vector<std::string>& BridgedHookEvents();

// The bridge's hook-plan filter: a "command" handler of a bridged event.
bool BridgesHookHandler(const std::string& event, const hookrefs::Group& group,
                        const hookrefs::Handler& handler);

// "plugins/zolvane-<kit>", the folder of the kit's hook files.
std::string HookBridgeDir(const std::string& kit);
// "plugins/zolvane-<kit>.js", the plugin script OpenCode loads.
std::string HookBridgeEntry(const std::string& kit);

// One summary per event of the manifest that is not bridged, in event-name
// order, with its number of groups.
struct UnbridgedEvent {
  std::string event;
  int groups = 0;
  std::string summary;
};
std::vector<UnbridgedEvent> UnbridgedHookSummaries(const hookrefs::Document& manifest);

// One warning per event the bridge runs and handler type it does not (all
// but "command"), in event and type order.
std::vector<std::string> UnbridgedHandlerWarnings(const hookrefs::Document& manifest);

// The plugin script, the same bytes for every kit.
std::string_view HookBridgePluginScript();

// Writes the plugin folder through the emission's write policy; false (and
// nothing written) when the kit has no hook manifest. Refusals:
//   "opencode emitter: prepare hooks: %w"
//   "opencode emitter: hook support path %q escapes hooks root"
// and the reserved-marker and write-policy errors as they come.
Result<bool> EmitHookBridge(writefamily::Emission& em);

}  // namespace zv::opencode
