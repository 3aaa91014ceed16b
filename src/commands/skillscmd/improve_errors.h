// The argument-count check of the improvement commands (skills improve,
// skills evolution, the review approval); their failures map through
// skillevolution::ImproveError.
#pragma once

#include "base/errors/error.h"
#include "cli/cmdtree/args.h"

namespace zv::skillscmd {

// An argument-count check of the improvement commands: its failure exits 2
// as validation_failed, as every other bad argument of these commands does.
cmdtree::PositionalArgs CodedArgs(cmdtree::PositionalArgs check);

}  // namespace zv::skillscmd
