/*
 * Measures help text in terminal cells and wraps it to a column limit. WrapText goes through the
 * source lines one at a time, gets each word from ForEachWord, measures it with LineWidth and cuts
 * words too wide for a line with SplitOverlongWord. WrapLineStrict leaves fitting lines as they
 * are and uses WrapText for the rest. The writers append to the caller's string, and no function
 * keeps state between calls.
 */
#include "cli/help/layout.h"

#include <algorithm>

#include "base/strutil/strutil.h"

namespace zv::help {

namespace {

// Length of the escape sequence starting at s[i] (s[i] == ESC), or 1 when it
// is a lone ESC.
size_t EscapeLength(std::string_view s, size_t i) {
  if (i + 1 >= s.size()) return 1;
  char kind = s[i + 1];
  if (kind == '[') {  // CSI: parameters, then one final byte 0x40..0x7E
    size_t j = i + 2;
    while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E)) ++j;
    // The cap matters when no final byte turns up: j is then s.size(), and j + 1 would run past
    // the end. For ESC[31m the scan stops at the m with j = 4, and the length is 5.
    return std::min(s.size(), j + 1) - i;
  }
  if (kind == ']') {  // OSC: ends with BEL or ESC backslash
    size_t j = i + 2;
    while (j < s.size()) {
      if (s[j] == '\a') return j + 1 - i;
      if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') return j + 2 - i;
      ++j;
    }
    // An OSC without an end takes in the rest of the text, so none of it counts towards the width.
    return s.size() - i;
  }
  return 2;
}

// Printable ASCII, one cell a byte: most help text, which then needs no
// look into the Unicode width table.
bool PrintableASCII(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F) return false;
  }
  return true;
}

int LineWidth(std::string_view line) {
  if (line.find('\x1b') == std::string_view::npos) {
    if (PrintableASCII(line)) return static_cast<int>(line.size());
    return static_cast<int>(strutil::DisplayWidth(line));
  }
  std::string plain;
  for (size_t i = 0; i < line.size();) {
    if (line[i] == '\x1b') {
      i += EscapeLength(line, i);
    } else {
      plain.push_back(line[i++]);
    }
  }
  return static_cast<int>(strutil::DisplayWidth(plain));
}

// Length in bytes of the UTF-8 sequence at s[i]; an invalid byte counts as 1.
size_t CharLength(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xE2 shifted right by 4 is 0xE, so three bytes. The checks
  // below fall back to 1 when the sequence is cut short or broken.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// Calls f with each word of s, split as strutil::Fields splits it (runs of
// white space, Unicode's included), without a string for each: the root's
// help wraps every command's summary, and those strings were most of its
// cost.
template <typename F>
void ForEachWord(std::string_view s, F&& f) {
  size_t i = 0, word = std::string_view::npos;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = 1;
    bool space;
    if (b < 0x80) {
      space = b == ' ' || (b >= '\t' && b <= '\r');  // tab, line feed, \v, \f, return
    } else {
      char32_t r;
      n = strutil::DecodeRune(s.substr(i), &r);
      space = n != 0 && strutil::IsSpace(r);
      // A failed decode still has to advance, or the loop would never end; the byte then counts as
      // part of a word.
      if (n == 0) n = 1;
    }
    if (space) {
      if (word != std::string_view::npos) f(s.substr(word, i - word));
      word = std::string_view::npos;
    } else if (word == std::string_view::npos) {
      word = i;
    }
    i += n;
  }
  if (word != std::string_view::npos) f(s.substr(word));
}

}  // namespace

HelpStyles HelpStyles::Plain(int width) {
  HelpStyles s;
  s.NoColor = true;
  s.Width = width;
  return s;
}

int CellWidth(std::string_view s) {
  int widest = 0;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? nl : nl - start);
    widest = std::max(widest, LineWidth(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return widest;
}

int HelpWidth(const HelpStyles& styles) {
  return std::clamp(styles.Width, kMinHelpWidth, kMaxHelpWidth);
}

std::vector<std::string> SplitOverlongWord(std::string_view word, int budget) {
  if (budget <= 0) budget = 1;
  std::vector<std::string> pieces;
  std::string piece;
  int pieceWidth = 0;
  for (size_t i = 0; i < word.size();) {
    size_t n = CharLength(word, i);
    std::string_view ch = word.substr(i, n);
    int w = LineWidth(ch);
    // An empty piece is never pushed, so a character wider than the budget still goes in. With
    // budget 3 and characters of two cells, a second one would make 4, so each piece holds one.
    if (!piece.empty() && pieceWidth + w > budget) {
      pieces.push_back(std::move(piece));
      piece.clear();
      pieceWidth = 0;
    }
    piece.append(ch);
    pieceWidth += w;
    i += n;
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

std::string WrapText(std::string_view text, int firstIndent, int contIndent, int width) {
  if (text.empty()) return {};
  const int usable = std::max(width, kMinHelpWidth);
  firstIndent = std::max(firstIndent, 0);
  contIndent = std::max(contIndent, 0);
  std::string result;
  auto emit = [&](const std::string& line) {
    // A source line after the first has already had its break added, so a second one here would
    // show as a blank line.
    if (!result.empty() && result.back() != '\n') result.push_back('\n');
    result.append(line);
  };

  std::string line;
  for (size_t start = 0, li = 0; start <= text.size(); ++li) {
    size_t nl = text.find('\n', start);
    std::string_view source =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (li > 0) result.push_back('\n');
    std::string_view trimmed = strutil::TrimSpace(source);
    if (trimmed.empty()) continue;

    line.assign(static_cast<size_t>(firstIndent), ' ');
    int column = firstIndent;
    bool hasWord = false;
    ForEachWord(trimmed, [&](std::string_view word) {
      int w = LineWidth(word);  // a word holds no line break
      // The extra cell is the space before the word. At column 30 of 40 a word of 9 cells still
      // fits, as 30 + 9 + 1 = 40; one of 10 does not.
      int need = column + w + (hasWord ? 1 : 0);
      if (need <= usable) {
        if (hasWord) line.push_back(' ');
        line.append(word);
        column = need;
        hasWord = true;
        return;
      }
      // Without a word the line holds only its indent and is dropped, so a first word that does
      // not fit starts at contIndent instead of firstIndent.
      if (hasWord) emit(line);
      line.assign(static_cast<size_t>(contIndent), ' ');
      const int room = std::max(usable - contIndent, 1);
      if (w <= room) {
        line.append(word);
        column = contIndent + w;
      } else {
        // w is above room, so the word is not empty and gives at least one piece. The last piece
        // stays in line, so that following words can join it.
        std::vector<std::string> pieces = SplitOverlongWord(word, room);
        line.append(pieces.front());
        for (size_t p = 1; p < pieces.size(); ++p) {
          emit(line);
          line.assign(static_cast<size_t>(contIndent), ' ');
          line.append(pieces[p]);
        }
        column = contIndent + CellWidth(pieces.back());
      }
      hasWord = true;
    });
    if (hasWord) emit(line);
  }
  return result;
}

std::string WrapLineStrict(std::string_view line, int minContIndent, int width) {
  // Fitting lines skip the wrapper because it would reduce runs of spaces to one and lose the
  // column alignment.
  if (CellWidth(line) <= width) return std::string(line);
  int leading = 0;
  while (static_cast<size_t>(leading) < line.size() && line[leading] == ' ') ++leading;
  std::string_view trimmed = strutil::TrimSpace(line);
  int cont = std::max(leading, minContIndent);
  // Fewer than 8 columns would remain after the indent, so the line falls back to an indent of 2.
  // At width 40 that happens from cont = 33.
  if (cont > width - 8) return WrapText(trimmed, 2, 2, width);
  return WrapText(trimmed, leading, cont, width);
}

void WriteMaybeMuted(std::string& out, std::string_view text, const HelpStyles& styles) {
  if (styles.NoColor || !styles.Muted) {
    out.append(text);
    return;
  }
  std::vector<std::string> lines = strutil::Split(text, "\n");
  // Each line is styled by itself, so no styled stretch runs across a line break and blank lines
  // stay empty.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    if (!lines[i].empty()) out.append(styles.Muted(lines[i]));
  }
}

void WriteWrappedHint(std::string& out, std::string_view text, int width,
                      const HelpStyles& styles) {
  WriteMaybeMuted(out, WrapText(text, 0, 0, width), styles);
}

void RenderSectionHeading(std::string& out, std::string_view title, const HelpStyles& styles) {
  if (styles.NoColor || !styles.Heading) {
    out.append(title);
    return;
  }
  out.append(styles.Heading(title));
}

}  // namespace zv::help
