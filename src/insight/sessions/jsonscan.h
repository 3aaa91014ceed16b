// A small JSON scanner for the transcript hot path: one validating pass over
// a line, then member and element walks over the validated text that decode
// only what a reader asks for. Strings keep bytes that are not valid UTF-8
// as they are.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/result.h"

namespace zv::sessions::jsonscan {

enum class Kind { Null, Bool, Number, String, Array, Object };

// One validated JSON value, as its text.
struct Raw {
  std::string_view text;
  Kind kind = Kind::Null;
};

const char* KindName(Kind k);  // "null", "bool", "number", "string", "array", "object"

// Validates text as exactly one JSON value with optional surrounding white
// space. Errors read like "json: invalid character 'x' at offset 3".
Result<Raw> Whole(std::string_view text);

// Calls fn(key, value) for each member of a validated object, in order; fn
// returns false to stop.
template <typename F>
void Members(const Raw& obj, F&& fn);
// Calls fn(value) for each element of a validated array; false stops.
template <typename F>
void Elements(const Raw& arr, F&& fn);

// The decoded text of a validated string.
std::string String(const Raw& s);
bool Bool(const Raw& b);
// The integer of a validated number; false when it has a fraction or
// exponent or does not fit.
bool Int64(const Raw& n, int64_t* out);

namespace detail {
size_t SkipSpace(std::string_view s, size_t i);
// End of the validated value starting at i.
size_t End(std::string_view s, size_t i);
Kind KindAt(char c);
std::string DecodeKey(std::string_view quoted);
}  // namespace detail

template <typename F>
void Members(const Raw& obj, F&& fn) {
  std::string_view s = obj.text;
  size_t i = detail::SkipSpace(s, 1);
  if (i >= s.size() || s[i] == '}') return;
  std::string scratch;
  while (i < s.size()) {
    size_t kend = detail::End(s, i);
    std::string_view quoted = s.substr(i, kend - i);
    std::string_view key = quoted.substr(1, quoted.size() - 2);
    if (key.find('\\') != std::string_view::npos) {
      scratch = detail::DecodeKey(quoted);
      key = scratch;
    }
    i = detail::SkipSpace(s, kend) + 1;  // past ':'
    i = detail::SkipSpace(s, i);
    size_t vend = detail::End(s, i);
    Raw v{s.substr(i, vend - i), detail::KindAt(s[i])};
    if (!fn(key, v)) return;
    i = detail::SkipSpace(s, vend);
    if (i >= s.size() || s[i] == '}') return;
    i = detail::SkipSpace(s, i + 1);  // past ','
  }
}

template <typename F>
void Elements(const Raw& arr, F&& fn) {
  std::string_view s = arr.text;
  size_t i = detail::SkipSpace(s, 1);
  if (i >= s.size() || s[i] == ']') return;
  while (i < s.size()) {
    size_t vend = detail::End(s, i);
    Raw v{s.substr(i, vend - i), detail::KindAt(s[i])};
    if (!fn(v)) return;
    i = detail::SkipSpace(s, vend);
    if (i >= s.size() || s[i] == ']') return;
    i = detail::SkipSpace(s, i + 1);
  }
}

}  // namespace zv::sessions::jsonscan
