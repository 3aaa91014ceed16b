// `zv secrets`: named secret values in the active backend (the system
// credential store, an encrypted vault file, or a throwaway memory store),
// with their metadata in the secrets index.
#pragma once

#include <memory>

#include "cli/cmdtree/command.h"

namespace zv::secretscmd {

// The group with every subcommand in its listed order; those not in this
// build answer "not available in this build" with exit status 1.
std::unique_ptr<cmdtree::Command> NewCmd();

}  // namespace zv::secretscmd
