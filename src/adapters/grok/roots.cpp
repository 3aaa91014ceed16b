#include "adapters/grok/roots.h"

namespace zv::grok {

const writefamily::HomeLayout& Layout() {
  static const writefamily::HomeLayout l =
      writefamily::RowLayout(kTarget, {"rules", "skills", "agents", "hooks"});
  return l;
}

}  // namespace zv::grok
