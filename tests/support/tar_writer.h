// A small ustar writer for tests that need archives with exact headers:
// odd type flags, modes and PAX records a real archiver would not produce.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace zv::testing {

// One archive member. Tar writes the fields as given, so a header can disagree with the content
// that follows it.
struct TarEntry {
  std::string name;
  std::string content;
  char type = '0';
  int64_t mode = 0644;
  std::map<std::string, std::string> pax;  // written as an "x" header first
  std::string linkname;
  int64_t size = -1;  // the header's size field; -1: the content's length
};

// Longer text is cut at width and shorter text leaves the block's NUL bytes behind it, so no
// terminator is written.
inline void tarField(std::string& block, size_t at, size_t width, const std::string& text) {
  std::memcpy(block.data() + at, text.data(), std::min(width, text.size()));
}

inline std::string tarHeader(const std::string& name, char type, int64_t mode, int64_t size,
                             const std::string& linkname = "") {
  std::string h(512, '\0');
  tarField(h, 0, 100, name);
  // Seven octal digits leave the eighth byte NUL: 0644 becomes "0000644".
  tarField(h, 100, 8, fmt::format("{:07o}", mode));
  tarField(h, 108, 8, "0000000");
  tarField(h, 116, 8, "0000000");
  tarField(h, 124, 12, fmt::format("{:011o}", size));
  tarField(h, 136, 12, "00000000000");
  h[156] = type;
  tarField(h, 157, 100, linkname);
  // The explicit length keeps the NUL that belongs to the magic.
  tarField(h, 257, 6, std::string("ustar\0", 6));
  tarField(h, 263, 2, "00");
  // The checksum is taken with its own field filled with spaces, so this comes after all other
  // fields and before the sum.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  tarField(h, 148, 8, fmt::format("{:06o}", sum) + std::string("\0 ", 2));
  return h;
}

inline std::string tarPadded(std::string body) {
  // Rounds up to whole blocks: 0 stays 0, 1 and 512 give 512, 513 gives 1024.
  body.resize((body.size() + 511) / 512 * 512, '\0');
  return body;
}

inline std::string paxRecords(const std::map<std::string, std::string>& records) {
  std::string out;
  for (const auto& [k, v] : records) {
    const std::string tail = " " + k + "=" + v + "\n";
    // A record's length counts its own digits. "path=a" has a tail of 8 bytes and gets 9;
    // "path=ab" has 9, and since 10 takes two digits it gets 11.
    size_t len = tail.size() + 1;
    while (std::to_string(len).size() + tail.size() != len) ++len;
    out += std::to_string(len) + tail;
  }
  return out;
}

inline std::string Tar(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const TarEntry& e : entries) {
    if (!e.pax.empty()) {
      const std::string recs = paxRecords(e.pax);
      // Cut to 80, the name with its prefix is at most 91 bytes and fits the 100-byte field.
      out += tarHeader("PaxHeaders/" + e.name.substr(0, 80), 'x', 0644, static_cast<int64_t>(recs.size()));
      out += tarPadded(recs);
    }
    const int64_t size = e.size >= 0 ? e.size : static_cast<int64_t>(e.content.size());
    out += tarHeader(e.name, e.type, e.mode, size, e.linkname);
    out += tarPadded(e.content);
  }
  // Two zero blocks mark the end of the archive.
  out += std::string(1024, '\0');
  return out;
}

}  // namespace zv::testing
