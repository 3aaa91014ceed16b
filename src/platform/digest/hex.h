// Lower-case hexadecimal of raw digest bytes, the form every stored digest
// and seal of this system is written in.
#pragma once

#include <cstddef>
#include <string>

namespace zv::digest {

inline std::string LowerHex(const unsigned char* b, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[b[i] >> 4]);
    out.push_back(kDigits[b[i] & 15]);
  }
  return out;
}

}  // namespace zv::digest
