// What the setup path and the uninstall by install manifest need of the
// Grok Build adapter: the family's setup writer over Grok Build's layout
// (rules, skills, agents and hooks folders), with its skill rule.
#pragma once

#include "adapters/grok/roots.h"
#include "adapters/writefamily/layoutmember.h"

namespace zv::grok {

// The skills with safe names, their content unchanged.
class Installable : public writefamily::LayoutInstallable {
 public:
  Installable();
};

}  // namespace zv::grok
