// Path patterns of policy rules and their two questions.
//
// A pattern and a path are both reduced to segments the same way: backslashes
// become slashes, leading "./" pairs and one trailing "/" go, the text is
// split at "/", and empty and "." segments are dropped. ".." is an ordinary
// segment here; callers that must not be fooled by it fold it first.
//
// A segment that is exactly "**" spans zero or more whole segments; inside
// any other segment "*" matches a run of bytes and "?" exactly one byte.
// Everything else matches itself, byte for byte and case-sensitively.
//
// MatchPath answers whether a path matches a pattern; PatternsIntersect
// whether some path could match both (exact up to 64 segments, and "yes"
// beyond, which errs toward reporting a conflict). Both memorise every
// sub-answer, so stars never make the work grow exponentially. The
// test-impact planner calls MatchPath for its own globs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zv::policy {

// Backslashes to slashes, leading "./" pairs removed, one trailing "/" removed.
std::string NormalizePath(std::string_view text);

// The segments of a pattern or path after NormalizePath.
std::vector<std::string_view> SplitSegments(std::string_view normalized);

bool MatchPath(std::string_view pattern, std::string_view path);

bool PatternsIntersect(std::string_view a, std::string_view b);

}  // namespace zv::policy
