// DSH's hooks in the commands' steps: the write family's install observers and the project folder
// an install may change.
#pragma once

#include "adapters/framework/behaviour.h"

namespace zv::dsh {

framework::Behaviour Behaviour();

}  // namespace zv::dsh
