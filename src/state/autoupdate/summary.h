// The one line that tells the user what the last background pass did, at
// most 200 characters: a marker, the head, the result and reason when it
// was not a success, the version change, the project counts and (for a
// failure) the detail, then where to read more. The next interactive
// command prints it once; the status view shows it.
#pragma once

#include <string>
#include <string_view>

#include "state/autoupdate/state.h"

namespace zv::autoupdate {

// The summary of state, empty when it holds no result.
std::string Summarize(const State& state);

// The text split at white space and control characters and joined again
// with single blanks: never more than one line.
std::string SingleLine(std::string_view text);

// Up to n characters (code points); a longer text keeps n - 1, without
// trailing white space, and ends in an ellipsis.
std::string TruncateRunes(std::string_view text, size_t n);

}  // namespace zv::autoupdate
