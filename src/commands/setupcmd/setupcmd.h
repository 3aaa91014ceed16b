// `zv setup`: the command over the setup engine (kits/setup): its flags,
// the answers file, the form on a console, and the rendered result.
#pragma once

#include <memory>

#include "cli/cmdtree/command.h"

namespace zv::setupcmd {

std::unique_ptr<cmdtree::Command> NewCmd();

}  // namespace zv::setupcmd
