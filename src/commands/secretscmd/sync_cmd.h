// `zv secrets sync`: status, now (and --watch), settle and disable, over the
// opening steps of sync_open.h and the errors of sync_errors.h.
#pragma once

#include <memory>

#include "cli/cmdtree/command.h"

namespace zv::secretscmd {

std::unique_ptr<cmdtree::Command> NewSyncCmd();

}  // namespace zv::secretscmd
