// `zv secrets devices approve`: lets a joining device into the vault after
// the person at this terminal compared both devices' 6-digit codes. There
// is no scripted approval: JSON, --yes, --no-interactive and redirected
// streams are refused before the code is read.
#pragma once

#include <memory>

#include "cli/cmdtree/command.h"

namespace zv::secretscmd {

std::unique_ptr<cmdtree::Command> NewDevicesApproveCmd();

}  // namespace zv::secretscmd
