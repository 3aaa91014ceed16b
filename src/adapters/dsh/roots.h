// Where DSH keeps its files: the user-wide root (its row's home variable,
// else ~/.dsh), a project's .dsh folder, and the content folders inside them.
#pragma once

#include <string>

#include "adapters/writefamily/roots.h"

namespace zv::dsh {

inline constexpr const char* kTarget = "dsh";

// DSH's row as the family's layout (writefamily/roots.h): it reads skills
// from either root, and a global install may change the root's AGENTS.md
// too (the rules block). Refusals read "dsh: ...".
const writefamily::HomeLayout& Layout();

// <global root>/AGENTS.md, or empty when the global root cannot be resolved.
std::string GlobalAgentsMDPath();

}  // namespace zv::dsh
