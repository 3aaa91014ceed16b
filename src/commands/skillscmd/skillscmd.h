// `zv skills`: the command group for single skills. Its local face lists,
// shows, searches, installs and removes the skills of local kits
// ("<kit>/<skill>"); its registry face works on Vendra packages
// ("@publisher/slug"). The group also hangs the command families other
// parts of the program own (graph, routing, MCP, migration, personal kits,
// improvement, exec grants and exec).
#pragma once

#include <memory>

#include "cli/cmdtree/command.h"
#include "commands/skillscmd/vendra_run.h"

namespace zv::skillscmd {

// The group over the local catalog from the environment. A null opener
// means openVendra for the commands and the prompt-free client for the MCP
// server. The command tree and the desktop bridge build a fresh group per
// run, so no flag value carries over.
std::unique_ptr<cmdtree::Command> NewSkillsCmdWithVendra(VendraOpener opener);

}  // namespace zv::skillscmd
