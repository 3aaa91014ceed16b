// Where Grok Build keeps its files: the user-wide root (its row's home
// variable, else ~/.grok), a project's .grok folder, and the content folders
// inside them.
#pragma once

#include "adapters/writefamily/roots.h"

namespace zv::grok {

inline constexpr const char* kTarget = "grok";

// Grok Build's row as the family's layout (writefamily/roots.h): it reads
// rules, skills, agents and hooks from either root. Refusals read
// "grok: ...".
const writefamily::HomeLayout& Layout();

}  // namespace zv::grok
