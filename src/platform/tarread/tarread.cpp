/*
 * Reads a tar archive held in memory, one entry per call of Next, and gives out an entry's bytes
 * through Content. Next checks each header block, gathers the extended headers that precede an
 * entry and lays their values over the plain header fields. It then records where the content lies
 * and moves on to the next block boundary. Content therefore refers to the entry of the latest
 * Next call.
 */
#include "platform/tarread/tarread.h"

#include <cstring>

namespace zv::tarread {
namespace {

constexpr size_t kBlock = 512;

Error HeaderError(std::string_view what) { return Error::Wrapping(std::string(what), {ErrHeader()}); }

std::string Cstr(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

bool ZeroBlock(const unsigned char* h) {
  for (size_t i = 0; i < kBlock; ++i)
    if (h[i] != 0) return false;
  return true;
}

// The checksum field holds the sum of the header's bytes with the field
// itself read as blanks; old writers summed signed bytes.
bool ChecksumOK(const unsigned char* h) {
  unsigned sum = 0;
  int ssum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    // The eight blanks always add 256, so the result does not depend on what the field itself
    // holds.
    unsigned char b = (i >= 148 && i < 156) ? ' ' : h[i];
    sum += b;
    // The sums differ only for bytes of 0x80 and above: 0xE9 adds 233 to sum but takes 23 from
    // ssum.
    ssum += static_cast<signed char>(b);
  }
  std::optional<int64_t> want = ParseNumber(h + 148, 8);
  return want && (static_cast<int64_t>(sum) == *want || static_cast<int64_t>(ssum) == *want);
}

// Rounds up to whole blocks: 0 stays 0, 1 gives 512 and 513 gives 1024.
size_t Padded(size_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

std::optional<int64_t> Decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    // The bound is tested before multiplying, so v cannot overflow; it also refuses the last few
    // values up to INT64_MAX.
    if (c < '0' || c > '9' || v > (INT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

const Error& ErrHeader() {
  static const Error e = Error::Sentinel("tar: invalid archive");
  return e;
}

// Reads a header number in either of two forms. A set top bit in the first byte means big-endian
// binary; otherwise the field is octal text, so "0000644" gives 420. A field of only blanks and
// NULs gives 0.
std::optional<int64_t> ParseNumber(const unsigned char* p, size_t n) {
  if (n > 0 && (p[0] & 0x80) != 0) {
    bool negative = (p[0] & 0x40) != 0;
    // Starting from -1 fills the high bits with ones, so a field of all 0xFF bytes comes out as
    // -1.
    int64_t v = negative ? -1 : 0;
    for (size_t i = 0; i < n; ++i) {
      unsigned char b = i == 0 ? static_cast<unsigned char>(p[0] & 0x7f) : p[i];
      if (i == 0 && negative) b |= 0x80;
      // Checked before the shift, since eight more bits would push a larger value past INT64_MAX.
      if (!negative && v > (INT64_MAX >> 8)) return std::nullopt;
      v = static_cast<int64_t>(static_cast<uint64_t>(v) << 8) | b;
    }
    return v;
  }
  size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == 0)) ++i;
  int64_t v = 0;
  bool any = false;
  for (; i < n; ++i) {
    if (p[i] == ' ' || p[i] == 0) break;
    if (p[i] < '0' || p[i] > '7') return std::nullopt;
    if (v > (INT64_MAX >> 3)) return std::nullopt;
    v = v * 8 + (p[i] - '0');
    any = true;
  }
  // After the closing blank or NUL only more of them may follow, so "12 7" is refused and not cut
  // to 12.
  for (; i < n; ++i)
    if (p[i] != ' ' && p[i] != 0) return std::nullopt;
  return any ? v : 0;
}

// Each record is a decimal length, a space, key=value and a line break, and the length counts the
// whole record, its own digits included. "11 path=ab" plus the line break is 11 bytes and stores
// path as "ab". A repeated key keeps its last value.
Status ParsePAX(std::string_view data, std::map<std::string, std::string>& out) {
  size_t pos = 0;
  while (pos < data.size()) {
    if (data[pos] == 0) break;  // padding some writers leave
    size_t sp = data.find(' ', pos);
    if (sp == std::string_view::npos || sp == pos) return HeaderError("tar: invalid PAX record");
    size_t len = 0;
    for (size_t i = pos; i < sp; ++i) {
      // Stopping once len exceeds the data keeps the multiplication below from overflowing on a
      // long run of digits.
      if (data[i] < '0' || data[i] > '9' || len > data.size()) return HeaderError("tar: invalid PAX record");
      len = len * 10 + static_cast<size_t>(data[i] - '0');
    }
    // The length must reach past the space, stay inside the data and end on a line break; the
    // substr below depends on all three.
    if (len <= sp - pos + 1 || pos + len > data.size() || data[pos + len - 1] != '\n')
      return HeaderError("tar: invalid PAX record");
    std::string_view rec = data.substr(sp + 1, pos + len - 1 - (sp + 1));
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return HeaderError("tar: invalid PAX record");
    out[std::string(rec.substr(0, eq))] = std::string(rec.substr(eq + 1));
    pos += len;
  }
  return {};
}

Result<std::optional<Header>> Reader::Next() {
  // contentSize_ stays 0 until an entry is found, so the end of the archive does not leave the
  // previous entry's content readable.
  contentAt_ = pos_;
  contentSize_ = 0;
  std::map<std::string, std::string> pax;
  std::optional<std::string> longName, longLink;
  while (true) {
    // An archive may end without a zero block, but not between an extended header and the entry it
    // describes.
    if (pos_ == data_.size() && pax.empty() && !longName && !longLink) return std::optional<Header>();
    if (data_.size() - pos_ < kBlock) return HeaderError("tar: unexpected EOF");
    const auto* h = reinterpret_cast<const unsigned char*>(data_.data() + pos_);
    // Tested before the checksum, which a zero block would fail: its sum is 256 while its field
    // reads as 0. pos_ stays put, so a further call reports the end again.
    if (ZeroBlock(h)) {
      if (!pax.empty() || longName || longLink) return HeaderError("tar: extended header without an entry");
      return std::optional<Header>();
    }
    if (!ChecksumOK(h)) return HeaderError("tar: invalid tar header checksum");
    std::optional<int64_t> size = ParseNumber(h + 124, 12);
    std::optional<int64_t> mode = ParseNumber(h + 100, 8);
    if (!size || !mode) return HeaderError("tar: invalid tar header number");
    const char type = static_cast<char>(h[156]);
    pos_ += kBlock;
    if (*size < 0) return HeaderError("tar: negative size");
    if (static_cast<uint64_t>(*size) > data_.size() - pos_) return HeaderError("tar: unexpected EOF");
    // These blocks only describe the entry that follows, so their values are kept and the loop
    // goes on to the next header.
    if (type == 'x' || type == 'L' || type == 'K') {
      std::string_view body = data_.substr(pos_, static_cast<size_t>(*size));
      pos_ += Padded(static_cast<size_t>(*size));
      if (pos_ > data_.size()) return HeaderError("tar: unexpected EOF");
      if (type == 'x') {
        ZV_TRY_STATUS(ParsePAX(body, pax));
      } else {
        (type == 'L' ? longName : longLink) = std::string(body.substr(0, strnlen(body.data(), body.size())));
      }
      continue;
    }
    Header out;
    out.Typeflag = type;
    out.Mode = *mode;
    out.Size = *size;
    out.Name = Cstr(reinterpret_cast<const char*>(h), 100);
    out.Linkname = Cstr(reinterpret_cast<const char*>(h) + 157, 100);
    // The prefix field counts only with this exact magic, its NUL included: prefix "a/b" and name
    // "c" give "a/b/c".
    if (std::memcmp(h + 257, "ustar\0", 6) == 0) {
      std::string prefix = Cstr(reinterpret_cast<const char*>(h) + 345, 155);
      if (!prefix.empty()) out.Name = prefix + "/" + out.Name;
    }
    if (type == 'g') {
      // A global header's records describe the archive, not this header.
      ZV_TRY_STATUS(ParsePAX(data_.substr(pos_, static_cast<size_t>(*size)), out.PAXRecords));
    } else {
      // The order sets the precedence: a long name replaces the header's, and a PAX path replaces
      // both.
      if (longName) out.Name = *longName;
      if (longLink) out.Linkname = *longLink;
      if (auto it = pax.find("path"); it != pax.end()) out.Name = it->second;
      if (auto it = pax.find("linkpath"); it != pax.end()) out.Linkname = it->second;
      if (auto it = pax.find("size"); it != pax.end()) {
        std::optional<int64_t> v = Decimal(it->second);
        if (!v) return HeaderError("tar: invalid PAX size");
        out.Size = *v;
      }
      out.PAXRecords = std::move(pax);
    }
    // Links, directories and devices carry no content whatever they claim.
    const bool headerOnly = type == '1' || type == '2' || type == '3' || type == '4' || type == '5' || type == '6';
    // With size 0, pos_ does not move past this header, and the next block is read as a header.
    if (headerOnly) out.Size = 0;
    // Checked again because a PAX size may have replaced the one tested above.
    if (static_cast<uint64_t>(out.Size) > data_.size() - pos_) return HeaderError("tar: unexpected EOF");
    contentSize_ = static_cast<size_t>(out.Size);
    contentAt_ = pos_;
    pos_ += Padded(contentSize_);
    if (pos_ > data_.size()) return HeaderError("tar: unexpected EOF");
    return std::optional<Header>(std::move(out));
  }
}

// Returns a view into the archive's bytes, cut to limit; a caller that must notice the cut can
// compare its length with the header's Size.
std::string_view Reader::Content(size_t limit) const {
  return data_.substr(contentAt_, contentSize_ < limit ? contentSize_ : limit);
}

}  // namespace zv::tarread
