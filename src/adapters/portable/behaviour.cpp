#include "adapters/portable/behaviour.h"

namespace zv::portable {

adapter::Behaviour Behaviour() { return {}; }

}  // namespace zv::portable
