/*
 * Cuts JSON text into members and elements without building a tree, so that each value keeps the
 * spelling it was written with, and re-spaces or normalizes such text. Members and Elements return
 * views into their input, which must outlive them, and both rest on SkipValue and SkipString to
 * find where a value ends. The scanners do not validate: they expect text already accepted as
 * JSON. CanonicalKey alone decodes whole values, to give equal ones equal text.
 */
#include "adapters/hookrefs/rawjson.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "base/json/json.h"

namespace zv::hookrefs::rawjson {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) i++;
  return i;
}

// Index just past the string literal that starts at s[i] (a '"'), or the
// text's end when it has none. Its closing quote is the first quote after
// an even run of backslashes (each pair stands for one backslash; an odd
// run's last backslash escapes the quote), found with memchr rather than
// byte by byte.
size_t SkipString(std::string_view s, size_t i) {
  const char* d = s.data();
  const size_t n = s.size();
  size_t from = i + 1;
  while (from < n) {
    const void* q = std::memchr(d + from, '"', n - from);
    if (q == nullptr) return n;
    const size_t k = static_cast<size_t>(static_cast<const char*>(q) - d);
    // Counts the backslashes just before the quote, never looking back past from. In "a\" the run
    // is 1 and the quote is escaped; in "a\\" it is 2 and the quote closes the string.
    size_t run = 0;
    while (k - run > from && d[k - run - 1] == '\\') ++run;
    if (run % 2 == 0) return k + 1;
    from = k + 1;
  }
  return n;
}

// Index just past the value that starts at s[i].
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  char c = s[i];
  if (c == '"') return SkipString(s, i);
  if (c == '{' || c == '[') {
    // One counter serves both bracket kinds, which is enough for well-formed text. Strings are
    // jumped over whole, so a bracket inside one does not count.
    int depth = 0;
    while (i < s.size()) {
      char d = s[i];
      if (d == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (d == '{' || d == '[') depth++;
      if (d == '}' || d == ']') {
        depth--;
        if (depth == 0) return i + 1;
      }
      i++;
    }
    return i;
  }
  // A number, true, false or null has no closing mark and runs to the next blank or punctuation.
  while (i < s.size()) {
    char d = s[i];
    if (IsSpace(d) || d == ',' || d == ']' || d == '}' || d == ':') break;
    i++;
  }
  return i;
}

// Appends v with object keys sorted and no blanks. ok is only ever cleared, so one unusable number
// anywhere below marks the whole result as unusable.
void WriteCanonical(std::string& out, const json::Value& v, bool* ok) {
  switch (v.type()) {
    case json::Type::Null:
      out += "null";
      return;
    case json::Type::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case json::Type::Number: {
      double d = 0;
      if (!v.GetDouble(&d) || !std::isfinite(d)) {
        *ok = false;
        return;
      }
      // Formatting the parsed double drops the source spelling, so 1, 1.0 and 1e0 come out alike.
      out += fmt::format("{}", d);
      return;
    }
    case json::Type::String:
      out += json::Quote(v.as_string());
      return;
    case json::Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        WriteCanonical(out, e, ok);
      }
      out.push_back(']');
      return;
    }
    case json::Type::Object: {
      // Sorts a copy because v is const; arrays keep their order, which carries meaning.
      json::Object sorted = v.as_object();
      sorted.SortKeys();
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : sorted) {
        if (!first) out.push_back(',');
        first = false;
        out += json::Quote(k);
        out.push_back(':');
        WriteCanonical(out, e, ok);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

// The first character that is not blank tells the value's type, such as '{' or '"'; '\0' means
// there is no value.
char Kind(std::string_view text) {
  size_t i = SkipSpace(text, 0);
  return i < text.size() ? text[i] : '\0';
}

// Takes the text between the quotes when it needs no decoding: printable ASCII without quotes or
// backslashes. On false, out is untouched and the caller has to decode the literal.
bool PlainString(std::string_view literal, std::string* out) {
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return false;
  std::string_view body = literal.substr(1, literal.size() - 2);
  for (char ch : body) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return false;
  }
  out->assign(body);
  return true;
}

// Members come in written order with repeated names kept, and text that is not an object gives
// none.
std::vector<std::pair<std::string, std::string_view>> Members(std::string_view s) {
  std::vector<std::pair<std::string, std::string_view>> out;
  size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return out;
  i++;
  while (true) {
    i = SkipSpace(s, i);
    if (i >= s.size() || s[i] == '}') break;
    if (s[i] == ',') {
      i++;
      continue;
    }
    size_t key_end = SkipString(s, i);
    std::string name;
    // Most keys avoid the full decoder this way; one that cannot be decoded is kept under the name
    // "".
    if (!PlainString(s.substr(i, key_end - i), &name)) {
      auto key = json::Decode(s.substr(i, key_end - i));
      if (key.ok()) name = key->as_string();
    }
    i = SkipSpace(s, key_end);
    if (i < s.size() && s[i] == ':') i++;
    i = SkipSpace(s, i);
    size_t val_end = SkipValue(s, i);
    out.emplace_back(std::move(name), s.substr(i, val_end - i));
    i = val_end;
  }
  return out;
}

std::vector<std::string_view> Elements(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '[') return out;
  i++;
  while (true) {
    i = SkipSpace(s, i);
    if (i >= s.size() || s[i] == ']') break;
    if (s[i] == ',') {
      i++;
      continue;
    }
    size_t end = SkipValue(s, i);
    out.push_back(s.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string Compact(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!in_string) {
      if (IsSpace(static_cast<char>(c))) continue;
      if (c == '"') in_string = true;
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Copies an escape as a pair, so the quote in \" does not end the string.
    if (c == '\\') {
      out.push_back('\\');
      if (i + 1 < s.size()) out.push_back(s[++i]);
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back('"');
      continue;
    }
    if (c == '<' || c == '>' || c == '&') {
      out += fmt::format("\\u00{:02x}", c);
      continue;
    }
    // The UTF-8 bytes E2 80 A8 and E2 80 A9 are U+2028 and U+2029, also written as escapes.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Expects compacted text: blanks outside strings would be copied through beside the ones added
// here.
std::string Indent(std::string_view s, std::string_view indent) {
  std::string out;
  out.reserve(s.size() * 2);
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    for (int k = 0; k < depth; k++) out.append(indent);
  };
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '"') {
      size_t end = SkipString(s, i);
      out.append(s.substr(i, end - i));
      // The loop's own increment then lands just past the closing quote.
      i = end - 1;
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        out.push_back(c);
        // An empty object or array stays on one line as {} or [].
        if (i + 1 < s.size() && (s[i + 1] == '}' || s[i + 1] == ']')) {
          out.push_back(s[++i]);
          break;
        }
        depth++;
        newline();
        break;
      case '}':
      case ']':
        // Reduced before the line break, so the closing bracket lines up with the line that opened
        // it.
        depth--;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Gives {"b":1.0,"a":2} and {"a":2,"b":1} the same key. Text that does not decode, or holds a
// number with no finite double, is its own key, so it matches only identical text.
std::string CanonicalKey(std::string_view text) {
  auto v = json::Decode(text);
  if (!v.ok()) return std::string(text);
  std::string out;
  bool ok = true;
  WriteCanonical(out, *v, &ok);
  return ok ? out : std::string(text);
}

}  // namespace zv::hookrefs::rawjson
