/*
 * StripEscapes copies text without its CSI sequences, and TerminalLines splits that result into
 * lines after dropping carriage returns.
 */
#include "support/terminal_text.h"

namespace zv::testing {

std::string StripEscapes(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // For ESC "[31m" the scan stops on "m", and the outer loop's step then passes it. An
      // unfinished sequence swallows the rest.
      i += 2;
      while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::string> TerminalLines(const std::string& text) {
  std::string plain;
  for (char c : StripEscapes(text))
    if (c != '\r') plain.push_back(c);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = plain.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(plain.substr(start, nl - start));
  if (start < plain.size()) lines.push_back(plain.substr(start));
  return lines;
}

}  // namespace zv::testing
