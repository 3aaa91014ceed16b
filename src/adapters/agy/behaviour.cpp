#include "adapters/agy/behaviour.h"

namespace zv::agy {

adapter::Behaviour Behaviour() { return {}; }

}  // namespace zv::agy
