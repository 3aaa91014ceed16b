// The regular expressions of the policy package: the marker of an
// instruction line and the sentence forms compilation recognises.
// Private to this package, so that RE2's header stays out of the headers
// other packages include.
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>

namespace zv::policy::internal {

// A leading list item or heading marker followed by white space.
const RE2& MarkerPattern();

// The line with its first marker removed (nothing else changed).
std::string StripMarker(std::string_view line);

}  // namespace zv::policy::internal
