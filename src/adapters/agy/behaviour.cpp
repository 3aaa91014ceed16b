#include "adapters/agy/behaviour.h"

#include "adapters/agy/uninstallplan.h"

namespace zv::agy {

adapter::Behaviour Behaviour() {
  adapter::Behaviour b;
  b.uninstall_augmenter = PlanUninstall;
  return b;
}

}  // namespace zv::agy
