#include "adapters/agy/behaviour.h"

#include "adapters/agy/uninstallplan.h"

namespace zv::agy {

framework::Behaviour Behaviour() {
  framework::Behaviour b;
  b.uninstall_augmenter = PlanUninstall;
  return b;
}

}  // namespace zv::agy
