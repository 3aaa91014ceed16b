// `zv mcp`: look at the MCP servers the coding agents' configuration files
// declare (list, show), edit Claude-style MCP JSON files (add, remove),
// mirror local servers into Codex (link) and check that servers answer the
// MCP handshake (verify).
//
// commands/mcpcmd is zv mcp list|show|add|remove|link|verify over them. An
// unnamed verify does not start the servers of a project's .mcp.json (a cloned
// repository could name any command); naming one, or --yes, does.
#pragma once

#include <memory>

#include "cli/cmdtree/command.h"

namespace zv::mcpcmd {

std::unique_ptr<cmdtree::Command> NewCmd();

}  // namespace zv::mcpcmd
