// Line diff and unified patches of one text file.
//
// A file's lines keep their line feeds (the last one may lack it), and a
// carriage return is ordinary content, so CRLF files diff and patch line by
// line and a file without a final newline round-trips. The diff is Myers'
// O(ND) search with one fixed limit: an edit distance above 1000 is refused
// rather than searched, so an adversarial pair of files costs bounded work.
// Patches are parsed strictly and applied exactly: every context and removed
// line must match its line of the file byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/result.h"
#include "core/skilloverlay/errors.h"

namespace zv::skilloverlay {

inline constexpr int kDiffLimit = 1000;

// The shared diff-limit error: overlay.conflict (diff_limit).
const zv::Error& ErrDiffLimit();

// A file cut after every line feed; views into the caller's bytes.
std::vector<std::string_view> SplitLines(std::string_view data);

enum class EditKind : uint8_t { Equal, Delete, Insert };
struct Edit {
  EditKind kind;
  int a;  // old line index (for an insert: old lines before it)
  int b;  // new line index (for a delete: new lines before it)
  bool operator==(const Edit&) const = default;
};

using Lines = std::vector<std::string_view>;

// The edits from old to new, the common prefix and suffix stripped first.
Result<std::vector<Edit>> DiffLines(const Lines& oldLines, const Lines& newLines);
// The search itself, for lists with no common first or last line (formerly
// `myers`).
Result<std::vector<Edit>> Myers(const Lines& oldLines, const Lines& newLines);

// The unified patch from old to new lines: hunks with 3 lines of context, no
// file headers; empty when they are equal.
Result<std::string> FormatPatch(const Lines& oldLines, const Lines& newLines);

struct PatchLine {
  char kind;  // ' ', '-' or '+'
  std::string text;  // without the prefix; without its line feed after a no-newline marker
};
struct ParsedHunk {
  int64_t oldStart = 0, oldLines = 0, newStart = 0, newLines = 0;
  std::vector<PatchLine> lines;
};

// Parses patch text for the file at path; errors carry that path.
Result<std::vector<ParsedHunk>> ParsePatch(std::string_view path, std::string_view patch);
Result<ParsedHunk> ParseHunkHeader(std::string_view path, std::string_view line);
// Applies parsed hunks to data exactly.
Result<std::string> ApplyHunks(std::string_view path, std::string_view data,
                               const std::vector<ParsedHunk>& hunks);

// The patch text from old to new bytes, and false when either side is not
// text or the diff exceeds the limit (the text is then empty).
std::pair<std::string, bool> UnifiedDiff(std::string_view oldBytes, std::string_view newBytes);

}  // namespace zv::skilloverlay
