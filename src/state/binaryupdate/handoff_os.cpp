#include "state/binaryupdate/handoff_os.h"

namespace zv::binaryupdate {

HandoffOS& handoffOS() {
  static HandoffOS os = PlatformHandoffOS();
  return os;
}

ReexecOS& reexecOS() {
  static ReexecOS os = PlatformReexecOS();
  return os;
}

}  // namespace zv::binaryupdate
