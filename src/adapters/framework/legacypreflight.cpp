/*
 * Holds one shared sentinel error, built on first use and returned by reference.
 */
#include "adapters/framework/legacypreflight.h"

namespace zv::framework {

const Error& ErrFreshLegacyLayoutFirst() {
  static const Error e = Error::Sentinel("init --fresh: the legacy layout must be migrated first");
  return e;
}

}  // namespace zv::framework
