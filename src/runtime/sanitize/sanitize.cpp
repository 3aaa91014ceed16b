/*
 * Filters invisible and direction-changing code points out of text, frames text between untrusted
 * markers and hashes bytes. Normalize composes first and filters second, so the filter sees the
 * composed form. The framing and the digest stand apart: neither one runs the filter.
 */
#include "runtime/sanitize/sanitize.h"

#include <openssl/evp.h>
#include <utf8proc.h>

#include <cstdlib>

#include <fmt/format.h>

namespace zv::sanitize {
namespace {

// Decodes one code point; -1 (width 1) for an invalid byte.
int32_t Decode(std::string_view s, size_t i, size_t* width) {
  utf8proc_int32_t cp = -1;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    *width = 1;
    return -1;
  }
  *width = static_cast<size_t>(n);
  return cp;
}

// Needs valid UTF-8, which Normalize ensures by cutting at invalid bytes. When utf8proc reports an
// error the input comes back uncomposed rather than lost.
std::string NFC(std::string_view valid) {
  if (valid.empty()) return {};
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                   static_cast<utf8proc_ssize_t>(valid.size()), &out,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return std::string(valid);
  std::string r(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  // utf8proc_map allocates its result with malloc, so it is released with free once copied.
  std::free(out);
  return r;
}

}  // namespace

// Covers tag characters, bidirectional embeddings, overrides and isolates, zero-width and
// direction marks, invisible operators and the byte order mark. U+200D lies in one of the ranges,
// so emoji joined by it fall apart into their members.
bool isInjectionChar(char32_t c) {
  return (c >= 0xE0000 && c <= 0xE007F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

Normalized Normalize(std::string_view text) {
  // Normalise each run of valid UTF-8; an invalid byte stays in place as a
  // boundary and is dropped by the walk below.
  std::string nfc;
  nfc.reserve(text.size());
  size_t run = 0;
  for (size_t i = 0; i < text.size();) {
    size_t w;
    if (Decode(text, i, &w) < 0) {
      nfc += NFC(text.substr(run, i - run));
      nfc.push_back(text[i]);
      // For the bytes a, FF, b the runs are "a" and "b"; the next run starts behind the bad byte.
      run = i + 1;
    }
    i += w;
  }
  nfc += NFC(text.substr(run));

  Normalized out;
  out.text.reserve(nfc.size());
  for (size_t i = 0; i < nfc.size();) {
    size_t w;
    int32_t cp = Decode(nfc, i, &w);
    if (cp < 0) {
      // The removed list holds one U+FFFD for each invalid byte, since there is no code point to
      // record.
      out.removed.push_back(U'\uFFFD');
    } else if (isInjectionChar(static_cast<char32_t>(cp))) {
      out.removed.push_back(static_cast<char32_t>(cp));
    } else {
      out.text.append(nfc, i, w);
    }
    i += w;
  }
  return out;
}

std::string WrapAsUntrusted(std::string_view body, std::string_view kit, std::string_view digest) {
  std::string out = fmt::format("<<<BEGIN UNTRUSTED kit/{} sha={} >>>\n", kit, digest);
  out += body;
  // The end marker must start a line of its own, so a body without a final newline gets one; an
  // empty body adds no blank line.
  if (!body.empty() && body.back() != '\n') out.push_back('\n');
  out += "<<<END UNTRUSTED>>>\n";
  return out;
}

// Gives 64 lowercase hex digits, two for each of the 32 digest bytes.
std::string DigestOf(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace zv::sanitize
