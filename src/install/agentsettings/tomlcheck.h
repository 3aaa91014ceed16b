// Whether a text is a TOML document, for checking edited config.toml
// content before it is saved.
#pragma once

#include <string_view>

#include "base/errors/error.h"

namespace zv::agentsettings {

// No error for a valid document (the empty text included); otherwise
// "toml: <what is wrong> (line L, column C)".
Error CheckTOML(std::string_view text);

}  // namespace zv::agentsettings
