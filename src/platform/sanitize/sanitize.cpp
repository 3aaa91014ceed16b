#include "platform/sanitize/sanitize.h"

#include <algorithm>

#include <openssl/evp.h>
#include <utf8proc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/strutil/strutil.h"

namespace zv::sanitize {
namespace {

std::string NFC(std::string_view valid) {
  if (valid.empty()) return {};
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                   static_cast<utf8proc_ssize_t>(valid.size()), &out,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return std::string(valid);
  std::string r(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  std::free(out);
  return r;
}

}  // namespace

bool IsInjectionChar(char32_t c) {
  return (c >= 0xE0000 && c <= 0xE007F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

Normalized Normalize(std::string_view text) {
  // Plain ASCII is already composed and holds none of the removed
  // characters; most kit text is, and this keeps it off the slow path.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return Normalized{std::string(text), {}};
  // Normalise each run of valid UTF-8; an invalid byte stays in place as a
  // boundary and is dropped by the walk below.
  std::string nfc;
  nfc.reserve(text.size());
  size_t run = 0;
  char32_t cp;
  for (size_t i = 0; i < text.size();) {
    size_t n = strutil::DecodeRune(text.substr(i), &cp);
    if (n == 0) {
      nfc += NFC(text.substr(run, i - run));
      nfc.push_back(text[i]);
      run = i + 1;
      n = 1;
    }
    i += n;
  }
  nfc += NFC(text.substr(run));

  Normalized out;
  out.text.reserve(nfc.size());
  for (size_t i = 0; i < nfc.size();) {
    size_t n = strutil::DecodeRune(std::string_view(nfc).substr(i), &cp);
    if (n == 0) {
      out.removed.push_back(U'\uFFFD');
      n = 1;
    } else if (IsInjectionChar(cp)) {
      out.removed.push_back(cp);
    } else {
      out.text.append(nfc, i, n);
    }
    i += n;
  }
  return out;
}

std::string WrapAsUntrusted(std::string_view body, std::string_view kit, std::string_view digest) {
  std::string out = fmt::format("<<<BEGIN UNTRUSTED kit/{} sha={} >>>\n", kit, digest);
  out += body;
  if (!body.empty() && body.back() != '\n') out.push_back('\n');
  out += "<<<END UNTRUSTED>>>\n";
  return out;
}

std::string DigestOf(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

bool IsASCII(std::string_view s) {
  // A word at a time, in pieces, so a long text with an early non-ASCII byte
  // stops soon.
  constexpr size_t kChunk = 4096;
  for (size_t at = 0; at < s.size(); at += kChunk) {
    std::string_view c = s.substr(at, kChunk);
    uint64_t any = 0;
    size_t i = 0;
    for (; i + 8 <= c.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, c.data() + i, 8);
      any |= w;
    }
    for (; i < c.size(); ++i) any |= static_cast<unsigned char>(c[i]);
    if (any & 0x8080808080808080ull) return false;
  }
  return true;
}

}  // namespace zv::sanitize
