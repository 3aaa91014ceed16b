// Cursor's hooks in the commands' steps: its writers' install observers and the Cursor folders an
// install may change.
#pragma once

#include "adapters/adapter/behaviour.h"

namespace zv::cursor {

adapter::Behaviour Behaviour();

}  // namespace zv::cursor
