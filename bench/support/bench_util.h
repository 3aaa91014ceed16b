// What the bench drivers share: a stop on the first error (named by the
// driver's program name, so a failing smoke run says which bench broke),
// hex for the signature files the Python reference side reads, and the
// seconds since a steady-clock start.
#pragma once

#include <errno.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors/error.h"
#include "base/errors/result.h"

namespace zvbench {

[[noreturn]] inline void Fail(std::string_view what) {
  std::fprintf(stderr, "%s: %.*s\n", program_invocation_short_name, static_cast<int>(what.size()),
               what.data());
  std::exit(1);
}

// Stops on an error; what names the step that failed.
inline void Check(const zv::Error& err, std::string_view what = {}) {
  if (!err) return;
  Fail(what.empty() ? err.Message() : std::string(what) + ": " + err.Message());
}

template <typename T>
T Must(zv::Result<T> r, std::string_view what = {}) {
  Check(r.error(), what);
  return std::move(r).value();
}

inline std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

inline double SecondsSince(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace zvbench
