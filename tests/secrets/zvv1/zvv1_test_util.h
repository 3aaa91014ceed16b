// Helpers shared by the vault protocol library's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/errors.h"

namespace zv::zvv1::testutil {

inline std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

inline std::string Hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// n bytes all equal to b.
inline std::string Fill(size_t n, int b) { return std::string(n, static_cast<char>(b)); }
// Bytes from, from+1, ... (n of them).
inline std::string Seq(size_t n, int from) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(from + static_cast<int>(i)));
  return s;
}

// "code message" of a failure, "ok" of a success.
inline std::string Outcome(const zv::Error& e) { return e ? CodeOf(e) + " " + MessageOf(e) : "ok"; }
template <typename T>
std::string Outcome(const Result<T>& r) {
  return r.ok() ? "ok" : Outcome(r.error());
}

}  // namespace zv::zvv1::testutil
