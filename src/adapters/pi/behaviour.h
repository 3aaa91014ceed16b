// Pi's hooks in the commands' steps: its managed writes' install observers and the Pi folders (the
// project's, the active profile's) an install may change.
#pragma once

#include "adapters/framework/behaviour.h"

namespace zv::pi {

framework::Behaviour Behaviour();

}  // namespace zv::pi
