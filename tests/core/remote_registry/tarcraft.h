// Byte-level tar and gzip writers for tests that need archives GNU tar
// would never produce (climbing names, devices, bombs).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace zv::testing::tarcraft {

inline void octal(char* field, size_t n, uint64_t v) {
  // n-1 octal digits, then the NUL the field leaves room for.
  for (size_t i = n - 1; i-- > 0; v >>= 3) field[i] = static_cast<char>('0' + (v & 7));
  field[n - 1] = '\0';
}

// One ustar header block followed by the padded content.
inline std::string Entry(const std::string& name, char type, uint32_t mode,
                         const std::string& content = "", const std::string& prefix = "") {
  char h[512];
  std::memset(h, 0, sizeof h);
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  octal(h + 100, 8, mode);
  octal(h + 108, 8, 1000);
  octal(h + 116, 8, 1000);
  octal(h + 124, 12, content.size());
  octal(h + 136, 12, 1700000000);
  h[156] = type;
  std::memcpy(h + 257, "ustar\0" "00", 8);
  std::memcpy(h + 345, prefix.data(), std::min<size_t>(prefix.size(), 155));
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  octal(h + 148, 7, sum);
  std::string out(h, 512);
  out += content;
  out.append((512 - content.size() % 512) % 512, '\0');
  return out;
}

inline std::string PAXRecord(const std::string& key, const std::string& value) {
  std::string body = " " + key + "=" + value + "\n";
  size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  return std::to_string(len) + body;
}

inline std::string End() { return std::string(1024, '\0'); }

inline std::string Gzip(const std::string& raw, int level = 6) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, raw.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace zv::testing::tarcraft
