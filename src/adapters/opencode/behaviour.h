// OpenCode's hooks in the commands' steps: the write family's install observers and the OpenCode
// folders an install may change.
#pragma once

#include "adapters/framework/behaviour.h"

namespace zv::opencode {

framework::Behaviour Behaviour();

}  // namespace zv::opencode
