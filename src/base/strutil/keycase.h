// The case of the member names in the documents zv hands other programs:
// the window's API names them in camelCase, the dashboard's routes and the
// command line's `--json` records the same members in snake_case. A
// converter is written once, its member names in camelCase through Key,
// and takes the case as a parameter.
#pragma once

#include <string>
#include <string_view>

namespace zv::strutil {

enum class KeyCase { kCamel, kSnake };

// A member's name in the case asked for, from its camelCase spelling:
// "sizeBytes" is "size_bytes" in snake_case.
inline std::string Key(KeyCase keys, std::string_view camel) {
  if (keys == KeyCase::kCamel) return std::string(camel);
  std::string out;
  for (char c : camel) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zv::strutil
