// `zv secrets devices`: the devices that sync this account's secrets.
#pragma once

#include <memory>

#include "cli/cmdtree/command.h"

namespace zv::secretscmd {

std::unique_ptr<cmdtree::Command> NewDevicesCmd();

}  // namespace zv::secretscmd
