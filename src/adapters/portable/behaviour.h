// The portable export's hooks in the commands' steps: none; it writes a build only, outside any
// runtime's folders.
#pragma once

#include "adapters/framework/behaviour.h"

namespace zv::portable {

framework::Behaviour Behaviour();

}  // namespace zv::portable
