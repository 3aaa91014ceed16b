// Letter case beyond ASCII, for comparisons that must treat "Ä" and "ä" (and
// every other cased letter) alike.
#pragma once

#include <string>
#include <string_view>

namespace zv::strutil {

// Every code point in its simple Unicode lower case; invalid bytes stay.
std::string ToLowerUnicode(std::string_view s);

}  // namespace zv::strutil
