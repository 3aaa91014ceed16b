// DSH's hooks in the commands' steps: the write family's install observers and the project folder
// an install may change.
#pragma once

#include "adapters/adapter/behaviour.h"

namespace zv::dsh {

adapter::Behaviour Behaviour();

}  // namespace zv::dsh
