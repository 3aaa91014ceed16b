/*
 * Builds DSH's layout once, on first use, and derives the path of the user-wide AGENTS.md from it.
 */
#include "adapters/dsh/roots.h"

#include "adapters/dsh/writepolicy.h"
#include "base/pathx/pathx.h"

namespace zv::dsh {

const writefamily::HomeLayout& Layout() {
  // The static keeps the returned reference valid.
  static const writefamily::HomeLayout l =
      writefamily::RowLayout(DshMember(), {"skills"}, {"AGENTS.md"});
  return l;
}

std::string GlobalAgentsMDPath() {
  Result<std::string> root = writefamily::GlobalRoot(Layout());
  if (!root.ok()) return {};
  return pathx::Join({*root, "AGENTS.md"});
}

}  // namespace zv::dsh
