// `zv gui`: opens the desktop window through cli/guilaunch, or says the
// window is not packaged for this platform.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/cmdtree/command.h"

namespace zv::guicmd {

std::unique_ptr<cmdtree::Command> NewCmd(std::vector<std::string> version);

// "os/arch" pairs the desktop window is not packaged for.
bool Unpackaged(const std::string& os, const std::string& arch);

// The `gui` command's home: ZOLVANE_HOME, else <user home>/.zolvane, else
// ".zolvane".
std::string ResolveZolvaneHome();

}  // namespace zv::guicmd
