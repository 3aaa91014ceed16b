// The dotenv grammar every reader of KEY=VALUE files in zv shares.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"

namespace zv::dotenv {

// One accepted line: the key (matching ^[A-Za-z_][A-Za-z0-9_]*$), its value
// as the file gives it (never empty), and its 1-based line number.
struct DotenvEntry {
  std::string Key;
  std::string Value;
  int Line = 0;
};

// A line that was not accepted. Key is empty for "no '=' separator" and
// "invalid key format", so that text which may hold a value is never echoed.
struct DotenvSkip {
  int Line = 0;
  std::string Key;
  std::string Reason;
};

struct DotenvResult {
  std::vector<DotenvEntry> entries;
  std::vector<DotenvSkip> skips;
};

// The longest line the reader accepts, line end included.
inline constexpr size_t kMaxDotenvLine = 1048577;

// Parses dotenv text: one KEY=VALUE per line; "#" comment lines; values
// taken verbatim, or between matching single or double quotes with no
// escapes interpreted; no inline comments, no multi-line values, no
// "export" prefix; a leading byte-order mark on the first line is dropped.
// Fails only with "secrets: read dotenv file: ..." for a line beyond the
// limit.
Result<DotenvResult> ParseDotenv(std::string_view data);

}  // namespace zv::dotenv
