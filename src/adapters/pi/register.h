// Pi in the process-wide adapter registry: the emitter, under "pi", so
// that kit installs reach a project's .pi folder and, with --global, the
// active Pi profile.
#pragma once

#include "adapters/framework/registry.h"

namespace zv::pi {

void Register(framework::Registry& registry);

}  // namespace zv::pi
