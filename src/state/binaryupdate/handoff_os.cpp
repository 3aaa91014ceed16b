#include "state/binaryupdate/handoff_os.h"

namespace zv::binaryupdate {

HandoffOS& ActiveHandoffOS() {
  static HandoffOS os = PlatformHandoffOS();
  return os;
}

ReexecOS& ActiveReexecOS() {
  static ReexecOS os = PlatformReexecOS();
  return os;
}

}  // namespace zv::binaryupdate
