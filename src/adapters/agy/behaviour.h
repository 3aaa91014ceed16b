// Antigravity's hooks in the commands' steps: none; its install takes part through its emitter
// only.
#pragma once

#include "adapters/framework/behaviour.h"

namespace zv::agy {

framework::Behaviour Behaviour();

}  // namespace zv::agy
