// Antigravity's hooks in the commands' steps: none; its install takes part through its emitter
// only.
#pragma once

#include "adapters/adapter/behaviour.h"

namespace zv::agy {

adapter::Behaviour Behaviour();

}  // namespace zv::agy
