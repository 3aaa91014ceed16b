// Cleaning and fencing text that comes from kits and skills before it
// reaches an agent's prompt or a runtime's files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zv::sanitize {

struct Normalized {
  std::string text;
  // The code points removed, in order (U+FFFD for each invalid byte).
  std::vector<char32_t> removed;
};

// Unicode Normalization Form C, then without the characters that can hide
// instructions: tag characters (U+E0000-U+E007F), bidirectional embeddings,
// overrides and isolates (U+202A-U+202E, U+2066-U+2069), zero-width and
// invisible characters (U+200B-U+200F, U+2060-U+2064, U+FEFF), and bytes that
// are not valid UTF-8.
Normalized Normalize(std::string_view text);

// True when no byte is at or above 0x80. Normalize gives such text back
// unchanged: it is already composed and holds none of the characters it
// removes.
bool IsASCII(std::string_view text);

// True for the characters Normalize removes.
// Formerly isInjectionChar.
bool IsInjectionChar(char32_t c);

// The body between the fence lines
//   <<<BEGIN UNTRUSTED kit/<kit> sha=<digest> >>>
//   <<<END UNTRUSTED>>>
// with a line break added after a non-empty body that lacks one.
std::string WrapAsUntrusted(std::string_view body, std::string_view kit, std::string_view digest);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string DigestOf(std::string_view bytes);

}  // namespace zv::sanitize
