// The redaction of text a person is shown: credentials and URL queries.
#include <string>
#include <string_view>

#include "platform/diagnostics/redact.h"

namespace zv::diagnostics {
namespace {

bool IsURLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsQuote(char c) { return c == '"' || c == '\''; }

}  // namespace

std::string MaskURLQueries(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t scheme = 0;
    if (text.compare(i, 7, "http://") == 0)
      scheme = 7;
    else if (text.compare(i, 8, "https://") == 0)
      scheme = 8;
    if (scheme == 0) {
      out.push_back(text[i++]);
      continue;
    }
    // The address runs to the first blank, quote or question mark.
    size_t end = i + scheme;
    while (end < text.size() && !IsURLSpace(text[end]) && !IsQuote(text[end]) && text[end] != '?')
      ++end;
    out.append(text.substr(i, end - i));
    i = end;
    if (i < text.size() && text[i] == '?') {
      size_t q = i + 1;
      while (q < text.size() && !IsURLSpace(text[q]) && !IsQuote(text[q])) ++q;
      if (q > i + 1) {
        out.append("?[redacted]");
        i = q;
      }
    }
  }
  return out;
}

std::string RedactDisclosed(std::string_view text) {
  return MaskURLQueries(RedactSecrets(text));
}

}  // namespace zv::diagnostics
