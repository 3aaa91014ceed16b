/*
 * Parses dotenv text one line at a time into entries and skips, each with its line number. A line
 * that cannot be used is recorded with a reason and parsing goes on; only an overlong line fails
 * the whole parse. A quote left open carries over to the following lines, which are passed over
 * until one closes it.
 */
#include "platform/dotenv/dotenv.h"

#include "base/strutil/strutil.h"

namespace zv::dotenv {
namespace {

constexpr const char* kNoSeparator = "no '=' separator";
constexpr const char* kInvalidKey = "invalid key format";
constexpr const char* kEmptyValue = "empty value";
constexpr const char* kTextAfterQuote =
    "text after the closing quote (inline comments after a quoted value are not supported)";
constexpr const char* kUnterminated =
    "unterminated quote (multi-line values are not supported; the lines up to the closing quote "
    "were skipped with it)";
constexpr const char* kNeverClosed =
    "unterminated quote (no closing quote; every line after it was skipped)";

bool ValidKey(std::string_view k) {
  if (k.empty()) return false;
  for (size_t i = 0; i < k.size(); ++i) {
    char c = k[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Whether quote occurs in line; a double quote preceded by an odd number of
// backslashes does not count.
bool ClosingQuoteIn(std::string_view line, char quote) {
  // Counting backslashes tells an escaped quote from an escaped backslash: \" has one and does not
  // close, \\" has two and does. Single quotes have no escapes.
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != quote) continue;
    if (quote == '"') {
      size_t backslashes = 0;
      for (size_t j = i; j > 0 && line[j - 1] == '\\'; --j) ++backslashes;
      if (backslashes % 2 == 1) continue;
    }
    return true;
  }
  return false;
}

enum class ValueForm { kWellFormed, kTextAfterQuote, kUnterminated };

// parseDotenvValue: the value bytes of the trimmed text after "=".
ValueForm ParseValue(std::string_view text, std::string* value) {
  // Unquoted text is taken whole, so a " # note" after the value becomes part of it.
  if (text.empty() || (text[0] != '"' && text[0] != '\'')) {
    *value = std::string(text);
    return ValueForm::kWellFormed;
  }
  char q = text[0];
  // The size check keeps a lone quote from serving as both opening and closing one. Only the outer
  // pair is removed: "a"b" yields a"b, and backslashes stay as written.
  if (text.size() >= 2 && text.back() == q) {
    *value = std::string(text.substr(1, text.size() - 2));
    return ValueForm::kWellFormed;
  }
  // A second quote somewhere before the end means trailing text, as in "a" x. In both of these
  // cases value is left untouched.
  return text.find(q, 1) != std::string_view::npos ? ValueForm::kTextAfterQuote
                                                   : ValueForm::kUnterminated;
}

}  // namespace

Result<DotenvResult> ParseDotenv(std::string_view data) {
  DotenvResult out;
  char pending_quote = 0;
  int pending_skip = -1;  // index into out.skips
  int line_no = 0;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    size_t end = nl == std::string_view::npos ? data.size() : nl;
    size_t with_end = (nl == std::string_view::npos ? end : end + 1) - pos;
    // The length includes the newline, so "A=1\n" counts as 4. Entries gathered before this line
    // are not returned.
    if (with_end > kMaxDotenvLine) return Error::New("secrets: read dotenv file: line too long");
    std::string_view line = data.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? data.size() : nl + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The byte order mark must go before the key is checked, or the first key would be rejected as
    // invalid.
    if (line_no == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    line = strutil::TrimSpace(line);

    // Inside an open quote a line is skipped even if it looks like KEY=value, and so is the line
    // that holds the closing quote. Clearing pending_skip lets the recorded reason stand.
    if (pending_quote != 0) {
      if (ClosingQuoteIn(line, pending_quote)) {
        pending_quote = 0;
        pending_skip = -1;
      }
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      out.skips.push_back({line_no, "", kNoSeparator});
      continue;
    }
    std::string_view key = strutil::TrimSpace(line.substr(0, eq));
    if (!ValidKey(key)) {
      out.skips.push_back({line_no, "", kInvalidKey});
      continue;
    }
    std::string value;
    // Repeated keys are not merged; each usable line adds its own entry, in file order.
    switch (ParseValue(strutil::TrimSpace(line.substr(eq + 1)), &value)) {
      case ValueForm::kWellFormed:
        if (value.empty())
          out.skips.push_back({line_no, std::string(key), kEmptyValue});
        else
          out.entries.push_back({std::string(key), std::move(value), line_no});
        break;
      case ValueForm::kTextAfterQuote:
        out.skips.push_back({line_no, std::string(key), kTextAfterQuote});
        break;
      case ValueForm::kUnterminated:
        // ParseValue reports kUnterminated only for text that starts with a quote, so the first
        // character exists and is the quote to wait for.
        pending_quote = strutil::TrimSpace(line.substr(eq + 1))[0];
        pending_skip = static_cast<int>(out.skips.size());
        out.skips.push_back({line_no, std::string(key), kUnterminated});
        break;
    }
  }
  // Still set only if the input ended inside the quote, so the reason is changed to say that
  // everything after it was skipped.
  if (pending_skip >= 0) out.skips[static_cast<size_t>(pending_skip)].Reason = kNeverClosed;
  return out;
}

}  // namespace zv::dotenv
