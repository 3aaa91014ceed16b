// OMP's hooks in the commands' steps: its writers' install observers and the project folder an
// install may change.
#pragma once

#include "adapters/adapter/behaviour.h"

namespace zv::omp {

adapter::Behaviour Behaviour();

}  // namespace zv::omp
