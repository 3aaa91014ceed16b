// `zv mcp`: look at the MCP servers the coding agents' configuration files
// declare (list, show), edit Claude-style MCP JSON files (add, remove),
// mirror local servers into Codex (link) and check that servers answer the
// MCP handshake (verify).
#pragma once

#include <memory>

#include "cli/cmdtree/command.h"

namespace zv::mcpcmd {

std::unique_ptr<cmdtree::Command> NewCmd();

}  // namespace zv::mcpcmd
