// The store's identifiers: canonical lower-case UUIDv7 texts, which sort in
// text order by their millisecond first.
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "state/operationalstore/internal.h"

namespace zv::operationalstore {

namespace {

// UUIDv7 gives the time 48 bits, the first six bytes.
constexpr int64_t kMaxMillis = (int64_t{1} << 48) - 1;

std::string Format(const unsigned char b[16]) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 digits: 32 digits
    // and 4 hyphens fill the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Valid only for characters that IsLowerHex accepts; NextIDAfter validates the id first.
int HexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

}  // namespace

const Error& ErrInvalidID() {
  static const Error e = Error::Sentinel("operationalstore: invalid identifier");
  return e;
}

Error CryptoEntropy(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until all n bytes are filled.
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fsutil::Errno(errno);
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Error ValidateID(std::string_view t) {
  bool ok = t.size() == 36;
  for (size_t i = 0; ok && i < t.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      ok = t[i] == '-';
    } else if (i == 14) {
      // Position 14 holds the version digit, and position 19 the variant, whose top two bits are
      // 10 and so leave 8, 9, a or b.
      ok = t[i] == '7';
    } else if (i == 19) {
      ok = t[i] == '8' || t[i] == '9' || t[i] == 'a' || t[i] == 'b';
    } else {
      ok = IsLowerHex(t[i]);
    }
  }
  if (!ok) return Errorf("{}: {} is not a canonical UUIDv7", ErrInvalidID(), strutil::Quote(t));
  return {};
}

Result<std::string> NewID(std::chrono::system_clock::time_point t, const Entropy& entropy) {
  if (!entropy) return Errorf("{}: entropy source is required", ErrInvalidID());
  int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // A time before 1970 rounds toward zero; anything below 0 ms is out.
  if (t.time_since_epoch().count() < 0 || ms < 0 || ms > kMaxMillis)
    return Errorf("{}: timestamp out of UUIDv7 range", ErrInvalidID());
  unsigned char b[16];
  // The most significant byte goes first, with shifts from 40 down to 0, so that text order
  // follows time order.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
  if (Error e = entropy(b + 6, 10)) return Errorf("operationalstore: read UUIDv7 entropy: {}", e);
  // Version and variant overwrite the top bits of two random bytes, so this must follow the
  // entropy call. It leaves 74 random bits: 4 + 8 + 6 + 56.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x70);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string id = Format(b);
  ZV_TRY_STATUS(ValidateID(id));
  return id;
}

Result<std::string> NextIDAfter(std::string_view id) {
  if (Error e = ValidateID(id)) return Errorf("operationalstore: parse UUIDv7: {}", e);
  unsigned char b[16];
  for (int i = 0, j = 0; i < 16; ++j) {
    // Hyphens stand only between whole bytes, so the two digits read below are never split by one.
    if (id[j] == '-') continue;
    b[i++] = static_cast<unsigned char>(HexValue(id[j]) << 4 | HexValue(id[j + 1]));
    ++j;
  }
  bool carried = true;
  // Adds one to the random part from the last byte upwards and stops before byte 6, so the
  // millisecond does not change. Final bytes 01 ff become 02 00.
  for (int i = 15; i >= 6 && carried; --i) {
    // The masks keep the carry out of the version and variant bits: a full byte 6, 7f, wraps to 70
    // and stays version 7.
    unsigned char mask = i == 6 ? 0x0F : i == 8 ? 0x3F : 0xFF;
    if ((b[i] & mask) != mask) {
      b[i] = static_cast<unsigned char>(b[i] + 1);
      carried = false;
    } else {
      b[i] = static_cast<unsigned char>(b[i] & ~mask);
    }
  }
  if (carried)
    return Errorf("{}: no UUIDv7 sorts after {} in its millisecond", ErrInvalidID(),
                  strutil::Quote(id));
  std::string next = Format(b);
  ZV_TRY_STATUS(ValidateID(next));
  return next;
}

}  // namespace zv::operationalstore
