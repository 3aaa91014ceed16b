// What the membership benches share: devices with fixed keys from a
// number, hex for the signatures file the Python side reads, and a stop on
// the first error.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/errors/error.h"
#include "secrets/zvv1/devicekeys.h"

namespace zvbench {

inline std::string Hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

inline zv::zvv1::DeviceKeys Device(int n, const std::string& account, const std::string& role) {
  std::string seed(32, 's'), kx(32, 'x');
  for (int i = 0; i < 4; ++i) seed[i] = kx[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  auto k = zv::zvv1::testonly::CreateDeviceKeys(account, role, "human", seed, kx);
  if (!k.ok()) std::abort();
  return *k;
}

inline void Check(const zv::Error& e) {
  if (e) {
    std::fprintf(stderr, "membership bench: %s\n", e.Message().c_str());
    std::exit(1);
  }
}

}  // namespace zvbench
