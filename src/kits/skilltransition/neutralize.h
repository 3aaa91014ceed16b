// Terminal-safe text. Registry values, skill files and author-written names
// are untrusted: before any of it reaches a terminal, every character that
// could move the cursor, rewrite the screen, reorder or hide text prints as
// a visible "<U+XXXX>" code. JSON output keeps the raw values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace zv::skilltransition {

// Cc, Cf (as of the linked Unicode tables, 15.0), U+2028 and U+2029.
bool UnsafeTerminalRune(char32_t cp);

// One pass: each run of invalid UTF-8 becomes one U+FFFD, every unsafe
// character its code form. With keep_layout, tabs, line feeds and a CR
// directly before a LF stay as they are (whole file contents); without,
// every value stays on one line.
std::string Neutralize(std::string_view text, bool keep_layout);
// A value shown on one line of a report: Neutralize without the layout.
inline std::string NeutralizeLine(std::string_view text) { return Neutralize(text, false); }

// Sorted bytewise without duplicates; never absent, so JSON shows [].
// Formerly compact.
std::vector<std::string> Compact(const std::vector<std::string>& list);

// A copy a JSON encoder accepts: infinities and NaN inside maps and lists
// become "+Inf", "-Inf" and "NaN".
json::Value JsonSafe(const json::Value& value);

}  // namespace zv::skilltransition
