// What the reading and writing halves of planfile share: the four compiled
// text patterns, the line splitter with its 64 KiB line limit, and the
// line-based front-matter reader.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"

namespace zv::planfile::detail {

inline constexpr size_t kMaxLine = 64 * 1024;  // line break included
// The most a plan or phase file may hold; a larger one is refused whole.
inline constexpr size_t kMaxPlanFile = 16u << 20;

const RE2& PhaseFilePattern();
const RE2& CheckboxPattern();
const RE2& HeadingPattern();
const RE2& StatusLinePattern();

// Lines split at line feeds, a carriage return before one dropped; a last
// line without a line feed counts. A line longer than kMaxLine ends the
// split with too_long set, the lines before it kept.
struct LineSplit {
  std::vector<std::string> lines;
  bool too_long = false;
};
LineSplit SplitLines(std::string_view text);
Error LineTooLong();

struct FrontMatter {
  std::map<std::string, std::string> values;
  bool has_block = false;
  bool closed = false;
  size_t body_from = 0;  // index of the first body line
  std::string Get(const std::string& key) const;
};
FrontMatter SplitFrontMatter(const std::vector<std::string>& lines);

struct ParsedDigits {
  int64_t value = 0;
  bool overflow = false;  // value saturated at INT64_MAX
};
ParsedDigits ReadDigits(std::string_view digits);
bool MatchPhaseName(std::string_view name, ParsedDigits* number, std::string* slug);

}  // namespace zv::planfile::detail
