// zv login, zv logout and zv whoami: the command line's account sign-in.
#pragma once

#include <memory>

#include "cli/cmdtree/command.h"

namespace zv::authcmd {

std::unique_ptr<cmdtree::Command> NewLoginCmd();
std::unique_ptr<cmdtree::Command> NewLogoutCmd();
std::unique_ptr<cmdtree::Command> NewWhoamiCmd();

}  // namespace zv::authcmd
