// Reads back the archives the portable export writes, field by field, so
// tests can check every header value the writer fixes.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zv::portable::testing {

// The header fields come from the central directory. local_extra_len and data are reached through
// the entry's local header, so a test can compare the extra length recorded in both places.
struct ZipEntry {
  std::string name;
  uint16_t made_by = 0, version_needed = 0, flags = 0, method = 0, time = 0, date = 0;
  uint32_t crc = 0, external_attrs = 0;
  uint16_t extra_len = 0, comment_len = 0, local_extra_len = 0;
  std::string data;  // inflated
};

// Zip numbers are little-endian: bytes 0x50 0x4b read as 0x4b50. The uint8_t casts keep bytes of
// 0x80 and above from sign-extending, and at() throws on an index past the end.
inline uint16_t Le16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s.at(at)) |
                               (static_cast<uint8_t>(s.at(at + 1)) << 8));
}
inline uint32_t Le32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(Le16(s, at)) | (static_cast<uint32_t>(Le16(s, at + 2)) << 16);
}

// The caller passes the uncompressed size from the header, which fixes the output buffer before
// decoding starts.
inline std::string Inflate(const std::string& comp, size_t size) {
  std::string out(size, '\0');
  z_stream zs{};
  // Negative window bits select raw deflate, the form zip entries hold, without a zlib header or
  // checksum.
  inflateInit2(&zs, -MAX_WBITS);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(comp.data()));
  zs.avail_in = static_cast<uInt>(comp.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // One call must reach the end of the stream. An output buffer that is too small gives another
  // code and so the marker text.
  int rc = inflate(&zs, Z_FINISH);
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return "<inflate failed>";
  return out;
}

// The entries in central-directory order; empty on a malformed archive.
inline std::vector<ZipEntry> ReadZip(const std::string& z) {
  std::vector<ZipEntry> out;
  // The end record is looked for only in the last 22 bytes, its size without a comment, so an
  // archive with a trailing comment gives an empty result.
  if (z.size() < 22 || Le32(z, z.size() - 22) != 0x06054b50) return out;
  const size_t eocd = z.size() - 22;
  uint16_t count = Le16(z, eocd + 10);
  size_t at = Le32(z, eocd + 16);
  for (uint16_t i = 0; i < count; ++i) {
    if (Le32(z, at) != 0x02014b50) return {};
    ZipEntry e;
    e.made_by = Le16(z, at + 4);
    e.version_needed = Le16(z, at + 6);
    e.flags = Le16(z, at + 8);
    e.method = Le16(z, at + 10);
    e.time = Le16(z, at + 12);
    e.date = Le16(z, at + 14);
    e.crc = Le32(z, at + 16);
    uint32_t csize = Le32(z, at + 20), usize = Le32(z, at + 24);
    uint16_t nlen = Le16(z, at + 28);
    e.extra_len = Le16(z, at + 30);
    e.comment_len = Le16(z, at + 32);
    e.external_attrs = Le32(z, at + 38);
    uint32_t local = Le32(z, at + 42);
    e.name = z.substr(at + 46, nlen);
    e.local_extra_len = Le16(z, local + 28);
    // The local header has its own name and extra lengths. With local at 0, a name of 5 bytes and
    // no extra field, data starts at 35.
    size_t data_at = local + 30 + Le16(z, local + 26) + e.local_extra_len;
    e.data = Inflate(z.substr(data_at, csize), usize);
    out.push_back(std::move(e));
    at += 46 + nlen + e.extra_len + e.comment_len;
  }
  return out;
}

}  // namespace zv::portable::testing
