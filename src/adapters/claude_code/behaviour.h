// Claude Code's hooks in the commands' steps: its writers' install observers (and its hook runtime
// snapshots), and its native folders an install may change.
#pragma once

#include "adapters/framework/behaviour.h"

namespace zv::claude_code {

framework::Behaviour Behaviour();

}  // namespace zv::claude_code
