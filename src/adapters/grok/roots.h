// Where Grok Build keeps its files: the user-wide root (GROK_HOME, else
// ~/.grok), a project's .grok folder, and the content folders inside them.
#pragma once

#include "adapters/writefamily/roots.h"

namespace zv::grok {

inline constexpr const char* kTarget = "grok";

// Grok Build's layout for the family's roots (writefamily/roots.h):
//   GlobalRoot: GROK_HOME trimmed, else <home>/.grok; absolute and clean.
//     "grok: resolve user home: <cause>", "grok: resolve GROK_HOME: <cause>".
//   ProjectNativeRoot: <project>/.grok for a project folder made absolute
//     and clean. "grok: project directory is required",
//     "grok: resolve project directory: <cause>".
//   What an install may change: the content folders rules, skills, agents
//     and hooks of either root, anchored at the root's parent ("grok:
//     invalid global mutation anchor" when the global root does not lie
//     within its parent) or at the project folder.
//   GlobalRootOrFallback: the literal ~/.grok when the root cannot be
//     resolved.
const writefamily::HomeLayout& Layout();

}  // namespace zv::grok
