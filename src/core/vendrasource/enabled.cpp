/*
 * Looks up the "vendra" flag and lets skillstore::FeatureEnabled decide; an unlisted flag means
 * off.
 */
#include "core/vendrasource/enabled.h"

#include "state/featureflags/featureflags.h"
#include "install/skillstore/mode.h"

namespace zv::vendrasource {

bool Enabled() {
  const featureflags::Flag* flag = featureflags::Find("vendra");
  return flag != nullptr && skillstore::FeatureEnabled(*flag);
}

}  // namespace zv::vendrasource
