/*
 * Builds a ZIP archive in memory in two growing buffers: body_ takes each entry's local header,
 * name and compressed bytes, and central_ takes the matching directory record. Add fills both from
 * the same values, and Finish joins them and appends the end record. Sizes and offsets go into
 * 32-bit fields and the entry count into a 16-bit one, so whatever would not fit is refused before
 * it is written.
 */
#include "adapters/portable/zip.h"

#include <zlib.h>

#include <cstdint>
#include <limits>

namespace zv::portable {
namespace {

constexpr uint16_t kVersionNeeded = 20;             // 2.0: Deflate
constexpr uint16_t kVersionMadeBy = (3 << 8) | 20;  // Unix, 2.0
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kDosTime = 0;                     // 00:00:00
// The date packs years since 1980, month and day: (0 << 9) | (1 << 5) | 1 = 33.
constexpr uint16_t kDosDate = 33;                    // 1980-01-01
// The upper 16 bits carry a Unix mode; the host byte 3 in kVersionMadeBy tells readers to take
// them that way.
constexpr uint32_t kExternalAttrs = 0100644u << 16;  // regular file, rw-r--r--
constexpr uint16_t kFlagUTF8 = 1 << 11;
constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

// ZIP fields are little-endian; shifting gives the same bytes whatever the host's byte order.
void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>(v >> 8));
}
void Put32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

Result<std::string> RawDeflate(std::string_view data) {
  z_stream zs{};
  // Negative window bits give a bare Deflate stream without zlib's header and checksum, which is
  // the form a ZIP entry holds.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Error::New("zip: deflate init failed");
  std::string out;
  // deflateBound covers the worst case, so a single Z_FINISH call has room to end the stream; any
  // result but Z_STREAM_END counts as failure.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error::New("zip: deflate failed");
  out.resize(written);
  return out;
}

bool HasNonASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return true;
  return false;
}

}  // namespace

// Every check and the compression come before the first append, so a refused entry leaves the
// writer as it was.
Status ZipWriter::Add(std::string_view name, std::string_view data) {
  if (name.empty() || name.size() > 0xffff) return Error::New("zip: unusable entry name");
  // The limit of 2147483647 bytes keeps the casts to zlib's uInt lossless.
  if (data.size() > kMax32 / 2) return Error::New("zip: entry too large");
  Result<std::string> packed = RawDeflate(data);
  if (!packed.ok()) return packed.error();
  const std::string& comp = packed.value();
  uint64_t offset = body_.size();
  // 30 is the fixed part of the local header written below: 4 + 5*2 + 3*4 + 2*2 bytes.
  if (offset + 30 + name.size() + comp.size() > kMax32 || count_ >= 0xffff)
    return Error::New("zip: archive too large");
  uint32_t crc = static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  uint16_t flags = HasNonASCII(name) ? kFlagUTF8 : 0;

  Put32(&body_, 0x04034b50);
  Put16(&body_, kVersionNeeded);
  Put16(&body_, flags);
  Put16(&body_, kMethodDeflate);
  Put16(&body_, kDosTime);
  Put16(&body_, kDosDate);
  Put32(&body_, crc);
  Put32(&body_, static_cast<uint32_t>(comp.size()));
  Put32(&body_, static_cast<uint32_t>(data.size()));
  Put16(&body_, static_cast<uint16_t>(name.size()));
  Put16(&body_, 0);  // no extra field
  body_.append(name);
  body_.append(comp);

  Put32(&central_, 0x02014b50);
  Put16(&central_, kVersionMadeBy);
  Put16(&central_, kVersionNeeded);
  Put16(&central_, flags);
  Put16(&central_, kMethodDeflate);
  Put16(&central_, kDosTime);
  Put16(&central_, kDosDate);
  Put32(&central_, crc);
  Put32(&central_, static_cast<uint32_t>(comp.size()));
  Put32(&central_, static_cast<uint32_t>(data.size()));
  Put16(&central_, static_cast<uint16_t>(name.size()));
  Put16(&central_, 0);  // extra field length
  Put16(&central_, 0);  // comment length
  Put16(&central_, 0);  // disk number start
  Put16(&central_, 0);  // internal attributes
  Put32(&central_, kExternalAttrs);
  // Where this entry's local header starts, taken before body_ grew.
  Put32(&central_, static_cast<uint32_t>(offset));
  central_.append(name);
  ++count_;
  return {};
}

Result<std::string> ZipWriter::Finish() {
  uint64_t cd_offset = body_.size();
  // Refusing here, before body_ is moved from, leaves the buffers intact.
  if (cd_offset + central_.size() > kMax32) return Error::New("zip: archive too large");
  std::string out = std::move(body_);
  out.append(central_);
  Put32(&out, 0x06054b50);
  Put16(&out, 0);  // this disk
  Put16(&out, 0);  // disk with the central directory
  Put16(&out, static_cast<uint16_t>(count_));
  Put16(&out, static_cast<uint16_t>(count_));
  // The directory's size is read from central_, so it may be cleared only after this.
  Put32(&out, static_cast<uint32_t>(central_.size()));
  Put32(&out, static_cast<uint32_t>(cd_offset));
  Put16(&out, 0);  // comment length
  body_.clear();
  central_.clear();
  count_ = 0;
  return out;
}

}  // namespace zv::portable
