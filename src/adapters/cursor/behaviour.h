// Cursor's hooks in the commands' steps: its writers' install observers and the Cursor folders an
// install may change.
#pragma once

#include "adapters/framework/behaviour.h"

namespace zv::cursor {

framework::Behaviour Behaviour();

}  // namespace zv::cursor
