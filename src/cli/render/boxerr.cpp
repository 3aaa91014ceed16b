/*
 * Draws a rounded frame with a title around a text. BoxRounded splits the body at line breaks,
 * WrapCells wraps each line to the inner width, and BreakWord cuts words too wide for a row.
 * Widths are counted in terminal cells, not bytes, since a frame character such as ─ takes three
 * bytes but one cell, and the right edge must line up.
 */
#include "cli/render/boxerr.h"

#include "base/strutil/strutil.h"
#include "cli/term/style.h"

namespace zv::render {

namespace {

int Cells(std::string_view s) { return static_cast<int>(term::VisibleWidth(s)); }

size_t CharLen(std::string_view s) {
  // Escape sequences are tried first so that one is never cut in half. The result is never 0,
  // which keeps BreakWord moving.
  if (size_t esc = term::EscapeSequenceLength(s)) return esc;
  char32_t cp;
  size_t n = strutil::DecodeRune(s, &cp);
  return n == 0 ? 1 : n;
}

// Cuts a word into pieces of at most width cells, escape sequences riding
// along with the characters they precede.
std::vector<std::string> BreakWord(std::string_view word, int width) {
  std::vector<std::string> pieces;
  std::string cur;
  int used = 0;
  for (size_t i = 0; i < word.size();) {
    size_t len = CharLen(word.substr(i));
    std::string_view ch = word.substr(i, len);
    int w = Cells(ch);
    // Anything of zero width stays in the current piece, and a piece with nothing visible is not
    // pushed here. At width 3, abcd is cut before d, since 3 + 1 is over 3.
    if (w > 0 && used > 0 && used + w > width) {
      pieces.push_back(std::move(cur));
      cur.clear();
      used = 0;
    }
    cur.append(ch);
    used += w;
    i += len;
  }
  if (!cur.empty()) pieces.push_back(std::move(cur));
  return pieces;
}

}  // namespace

std::vector<std::string> WrapCells(std::string_view line, int width) {
  if (width < 1) width = 1;
  std::vector<std::string> out;
  std::string cur;
  int cur_w = 0;
  bool cur_has_word = false;
  std::string spaces;  // the blanks before the next word

  auto emit = [&] {
    out.push_back(std::move(cur));
    cur.clear();
    cur_w = 0;
    cur_has_word = false;
  };
  auto place = [&](const std::string& word) {
    int w = Cells(word);
    if (w <= width) {
      cur = word;
      cur_w = w;
    } else {
      std::vector<std::string> pieces = BreakWord(word, width);
      for (size_t k = 0; k + 1 < pieces.size(); ++k) out.push_back(pieces[k]);
      cur = pieces.empty() ? std::string() : pieces.back();
      cur_w = Cells(cur);
    }
    cur_has_word = true;
  };

  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      size_t j = i;
      while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
      spaces.assign(j - i, ' ');
      i = j;
      continue;
    }
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    std::string word(line.substr(i, j - i));
    i = j;
    const int w = Cells(word);
    const int gap = static_cast<int>(spaces.size());
    if (!cur_has_word) {
      // Indentation at the start of the line is kept while it fits.
      if (out.empty() && gap > 0 && gap + w <= width) {
        cur = spaces + word;
        cur_w = gap + w;
        cur_has_word = true;
      } else {
        place(word);
      }
    } else if (cur_w + gap + w <= width) {
      cur += spaces + word;
      cur_w += gap + w;
    } else {
      // The blanks at the break are dropped. At width 10, "alpha beta" fills a row with 5 + 1 + 4,
      // and gamma starts the next.
      emit();
      place(word);
    }
    spaces.clear();
  }
  // An empty or blank line still gives one empty row, so it shows as a blank row in the box.
  if (cur_has_word || out.empty()) out.push_back(std::move(cur));
  return out;
}

std::string BoxRounded(std::string_view title, std::string_view body, int width,
                       const term::Styles& styles) {
  if (width < 10) return std::string(body);
  const term::Style& edge = styles.Error;
  const std::string head = "─ " + std::string(title) + " ";
  // The corners take the 2 cells. At width 20 the title Error makes a head of 8 cells, which
  // leaves 10 for the fill.
  std::string out = edge.Render("╭" + head + strutil::Repeat("─", width - Cells(head) - 2) + "╮");
  // The two edges and the space inside each take 4 cells.
  const int inner = width - 4;
  const std::string left = edge.Render("│"), right = edge.Render("│");
  for (const std::string& piece : strutil::Split(body, "\n")) {
    for (std::string& row : WrapCells(piece, inner)) {
      int used = Cells(row);
      if (used < inner) row.append(static_cast<size_t>(inner - used), ' ');
      out += "\n" + left + " " + row + " " + right;
    }
  }
  out += "\n" + edge.Render("╰" + strutil::Repeat("─", width - 2) + "╯");
  return out;
}

}  // namespace zv::render
