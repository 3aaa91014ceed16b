// The runtimes built into zv: the hooks of each runtime's adapter package
// (its registration function, how setup probes its program, its
// Behaviour), by the id of its row in runtimeinfo's table. The adapter
// framework names no runtime package; the executable gives it these hooks
// at start-up.
#pragma once

#include <span>

#include "adapters/framework/runtimes.h"

namespace zv::builtin {

// Every row's hooks, in the runtime table's (id) order.
std::span<const framework::RuntimeHooks> Hooks();

// Gives the framework the hooks above (framework::InstallRuntimeHooks): once,
// before any command runs.
void Install();

}  // namespace zv::builtin
