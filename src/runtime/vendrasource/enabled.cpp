/*
 * Reports whether the "vendra" feature is on; a flag that cannot be found counts as off.
 */
#include "runtime/vendrasource/enabled.h"

#include "runtime/featureflags/featureflags.h"
#include "runtime/skillstore/mode.h"

namespace zv::vendrasource {

bool Enabled() {
  const featureflags::Flag* flag = featureflags::Find("vendra");
  return flag != nullptr && skillstore::FeatureEnabled(*flag);
}

}  // namespace zv::vendrasource
