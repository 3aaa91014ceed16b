// OpenCode in the process-wide adapter registry: the agent adapter, the
// emitter and the setup installable, all under "opencode".
//
// The OpenCode package (adapters/opencode) registers its agent adapter,
// emitter and setup writer (register.h). A global install writes OpenCode's
// configuration root (ZOLVANE_OPENCODE_HOME, else an absolute
// $XDG_CONFIG_HOME/opencode, else ~/.config/opencode), with the records in the
// product home; a project install writes .opencode, AGENTS.md and
// opencode.json(c) of the project. Its writes and removals reach the install
// transaction through the family's mutation observers (lifecycle.h), as
// Cursor's do. OpenCode loads the plugin files directly in its plugins folder:
// a kit's hooks become one fixed plugin script plugins/zolvane-<kit>.js
// (hookbridge_plugin.cpp, a default export {id, server}) beside the folder
// plugins/zolvane-<kit>/ with the kit's hooks.json and hook files
// (hookbridge.h); the script runs the kit's command handlers from OpenCode's
// plugin hooks and bus events, each in a process group of its own so a
// time-out ends whatever a shell handler started. That folder is the kit's
// root in OpenCode: its scripts export lands there too, and the kit's MCP
// servers name it where they say ${CLAUDE_PLUGIN_ROOT}, which OpenCode would
// not substitute. An agent's tool list becomes a permission: map denying the
// rest.
#pragma once

#include "adapters/framework/agentrun.h"
#include "adapters/framework/contracts.h"
#include "adapters/framework/registry.h"
#include "adapters/opencode/installable.h"
#include "adapters/opencode/runner.h"

namespace zv::opencode {

// OpenCode as a setup writer: the configuration root's targets and
// kit-content mapping (installable.h); setup answers write nothing.
using SetupInstallable = framework::ForwardingInstallable<Adapter, Installable>;

// Files the adapter, the emitter and the installable, in that order; a
// registration already there is kept, any other failure stops the process.
void Register(framework::Registry& registry);

}  // namespace zv::opencode
