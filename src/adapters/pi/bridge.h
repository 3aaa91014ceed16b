// The hook bridge extension module that carries a kit's hooks into Pi: Pi
// loads it as index.ts from the kit's extension folder and calls its
// default export. It runs the reviewed handlers of the folder's hooks.json
// on Pi's events, blocking an operation when a failure-closed gate cannot
// vouch for it, injects the kit's owned project rules, can draw the kit's
// status line as Pi's footer and offers an ask_user tool.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace zv::pi {

inline constexpr std::string_view kBridgeModuleFileName = "index.ts";

// The module's fixed text.
std::string_view HookBridgeModule();

// Removes the bridge module from the extension root when it is exactly the
// module this build writes: a kit that lost its security coverage must not
// keep a bridge Pi would load. A missing file, or one whose bytes differ
// (the user's edit, another version), is left alone.
Error RetireInactiveBridge(const std::string& anchor, const std::string& extension_root);

}  // namespace zv::pi
