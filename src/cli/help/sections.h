// The sections that the full and the compact help share, each appended to
// a text being built. W is the help width.
#pragma once

#include <string>
#include <vector>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "cli/help/layout.h"
#include "cli/help/helpspec.h"

namespace zv::help::sections {

// The command's help spec, or the "internal help error" for a missing or
// malformed one.
Result<HelpSpec> Spec(cmdtree::Command& cmd);

// "Usage:" with the use line, the "[command]" line and the aliases block.
void Usage(std::string& out, cmdtree::Command& cmd, const HelpStyles& s, int W);
// "Examples:" and every example, commands accented and comments muted.
void Examples(std::string& out, const std::vector<std::string>& examples, const HelpStyles& s,
              int W);
// The children, group by group; each group starts after a blank line.
void Commands(std::string& out, cmdtree::Command& cmd, const HelpStyles& s, int W);
// The documentation and feedback lines that end the root's help (after a
// blank line); nothing for other commands.
void Footer(std::string& out, cmdtree::Command& cmd, const HelpStyles& s, int W);

}  // namespace zv::help::sections
