#include "state/binaryupdate/handoff_os.h"

namespace zv::binaryupdate {

HandoffOS& handoffOS() {
  static HandoffOS os = platformHandoffOS();
  return os;
}

ReexecOS& reexecOS() {
  static ReexecOS os = platformReexecOS();
  return os;
}

}  // namespace zv::binaryupdate
