// What the setup path and the uninstall by install manifest need of the DSH
// adapter: the family's setup writer over DSH's layout (its skills folder),
// with DSH's skill rule.
#pragma once

#include "adapters/dsh/roots.h"
#include "adapters/writefamily/layoutmember.h"

namespace zv::dsh {

// Each kebab-case skill with its front matter in DSH's form; any other name
// is skipped with a line on standard error.
class Installable : public writefamily::LayoutInstallable {
 public:
  Installable();
};

}  // namespace zv::dsh
