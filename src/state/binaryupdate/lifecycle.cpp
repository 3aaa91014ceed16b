#include "state/binaryupdate/lifecycle.h"

namespace zv::binaryupdate {

const Error& ErrLifecycleHardGate() {
  static const Error e = Error::Sentinel("lifecycle CLI hard-gate");
  return e;
}

}  // namespace zv::binaryupdate
