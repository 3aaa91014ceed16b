// Codex's hooks in the commands' steps: its writers' install observers (and its hook runtime
// snapshots), and the Codex folders an install may change.
#pragma once

#include "adapters/framework/behaviour.h"

namespace zv::codex {

framework::Behaviour Behaviour();

}  // namespace zv::codex
