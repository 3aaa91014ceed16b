/*
 * Converts a 32-byte recovery key to grouped base32 text and back, and derives a key-encryption
 * key from the raw bytes. Both directions move bits through a small accumulator, eight at a time
 * on the byte side and five on the symbol side.
 */
#include "secrets/zvv1/recoverykey.h"

#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/readers.h"

namespace zv::zvv1 {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// 32 bytes are 256 bits; 51 symbols carry 255 of them, so a 52nd is needed and has four bits to
// spare.
constexpr size_t kSymbols = 52;

int SymbolValue(char c) {
  for (int i = 0; i < 32; ++i)
    if (kAlphabet[i] == c) return i;
  return -1;
}

}  // namespace

Result<std::string> EncodeRecoveryKey(std::string_view key) {
  if (key.size() != 32) return BadRequest("recovery key must be 32 bytes");
  std::string out;
  out.reserve(64);
  uint32_t acc = 0;
  int bits = 0;
  size_t n = 0;
  auto emit = [&](int v) {
    // Puts a dash before every fourth symbol except the first, which gives 12 dashes and 64
    // characters in total.
    if (n > 0 && n % 4 == 0) out.push_back('-');
    out.push_back(kAlphabet[v]);
    ++n;
  };
  for (char ch : key) {
    acc = (acc << 8) | static_cast<unsigned char>(ch);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      emit(static_cast<int>((acc >> bits) & 31));
    }
  }
  emit(static_cast<int>((acc << (5 - bits)) & 31));  // the last bit, then four zero bits
  return out;
}

Result<Bytes> DecodeRecoveryKey(std::string_view text) {
  if (UTF16Length(text) > 128) return BadRequest("recovery key must be a string");
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return BadRequest("recovery key must be ASCII");
  std::string symbols;
  for (char c : text) {
    if ((c >= 0x09 && c <= 0x0D) || c == ' ' || c == '-') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Runs after the change to upper case, so a typed "l" or "o" is mapped as well.
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    symbols.push_back(c);
  }
  if (symbols.size() != kSymbols) return BadRequest("recovery key has the wrong length");
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : symbols) {
    int v = SymbolValue(c);
    if (v < 0) return BadRequest("recovery key contains an invalid symbol");
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8 && out.size() < 32) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // 52 symbols hold 260 bits and the bytes take 256, so four bits remain and the mask is 0xF.
  // Without this test 16 different texts would decode to the same key.
  if ((acc & ((1u << bits) - 1)) != 0) return BadRequest("recovery key has non-zero padding bits");
  return out;
}

Result<Bytes> DeriveRecoveryKEK(std::string_view key) {
  if (key.size() != 32) return BadRequest("recovery key must be 32 bytes");
  return Hkdf32(key, "zvv1", kLabelRecoveryKEK);
}

}  // namespace zv::zvv1
