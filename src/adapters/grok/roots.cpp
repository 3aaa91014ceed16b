/*
 * Builds Grok Build's folder layout once, at first use, and hands out that same object.
 */
#include "adapters/grok/roots.h"

#include "adapters/grok/writepolicy.h"

namespace zv::grok {

const writefamily::HomeLayout& Layout() {
  static const writefamily::HomeLayout l =
      writefamily::RowLayout(GrokMember(), {"rules", "skills", "agents", "hooks"});
  return l;
}

}  // namespace zv::grok
