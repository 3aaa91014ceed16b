// OMP's hooks in the commands' steps: its writers' install observers and the project folder an
// install may change.
#pragma once

#include "adapters/framework/behaviour.h"

namespace zv::omp {

framework::Behaviour Behaviour();

}  // namespace zv::omp
