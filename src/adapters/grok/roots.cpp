#include "adapters/grok/roots.h"

namespace zv::grok {

const writefamily::HomeLayout& Layout() {
  static const writefamily::HomeLayout l{kTarget,
                                         "GROK_HOME",
                                         ".grok",
                                         {"rules", "skills", "agents", "hooks"},
                                         {"rules", "skills", "agents", "hooks"}};
  return l;
}

}  // namespace zv::grok
