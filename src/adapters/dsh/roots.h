// Where DSH keeps its files: the user-wide root (DSH_HOME, else
// ~/.dsh), a project's .dsh folder, and the content folders inside them.
#pragma once

#include <string>

#include "adapters/writefamily/roots.h"

namespace zv::dsh {

inline constexpr const char* kTarget = "dsh";

// DSH's layout for the family's roots (writefamily/roots.h):
//   GlobalRoot: DSH_HOME trimmed, else <home>/.dsh; absolute and clean.
//     "dsh: resolve user home: <cause>", "dsh: resolve DSH_HOME: <cause>".
//   ProjectNativeRoot: <project>/.dsh for a project folder made absolute
//     and clean. "dsh: project directory is required",
//     "dsh: resolve project directory: <cause>".
//   What an install may change: globally the skills folder and AGENTS.md of
//     the root, anchored at the root's parent ("dsh: invalid global mutation
//     anchor" when the root does not lie within it); in a project the skills
//     folder of <project>/.dsh, anchored at the project folder.
//   GlobalRootOrFallback: the literal ~/.dsh when the root cannot be resolved.
const writefamily::HomeLayout& Layout();

// <global root>/AGENTS.md, or empty when the global root cannot be resolved.
std::string GlobalAgentsMDPath();

}  // namespace zv::dsh
