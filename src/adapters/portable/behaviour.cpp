/*
 * Returns a value-initialized set of hooks, so this target adds none.
 */
#include "adapters/portable/behaviour.h"

namespace zv::portable {

framework::Behaviour Behaviour() { return {}; }

}  // namespace zv::portable
