// Which paths a skill tree may hold, and which entries are noise.
//
// A tree must be writable unchanged on Windows, macOS and Linux and hash the
// same everywhere, so paths are "/"-separated UTF-8 in NFC whose segments a
// Windows file system can name. Version-control folders, caches and desktop
// metadata files are noise: dropped from a tree without a word.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/errors/result.h"
#include "install/skilltree/tree.h"

namespace zv::skilltree {

// CheckPathRules, then CheckNFC.
Status ValidatePath(std::string_view path);
// The whole-path and segment rules ("tree.unsafe_path"), without NFC.
// Formerly checkPathRules.
Status CheckPathRules(std::string_view path);
// "tree.non_nfc_path" unless the path is in Unicode Normalization Form C.
// Formerly checkNFC.
Status CheckNFC(std::string_view path);
// One segment: UTF-8, no separator, the segment rules ("tree.unsafe_path").
Status ValidateSegment(std::string_view segment);

// The detail text of the first segment rule the segment breaks, or "" when it
// passes them all. The segment must be valid UTF-8. Identities and directory
// aliases run the same rules with their own message shapes.
std::string_view SegmentRuleFailure(std::string_view segment);

// True when s is well-formed UTF-8 (no surrogates, no overlong forms).
bool ValidUTF8(std::string_view s);
// Decodes the code point at *i and advances; ill-formed input gives U+FFFD
// and one byte.
char32_t DecodeRune(std::string_view s, size_t* i);

bool IsWindowsReservedName(std::string_view name);
// Formerly isShortNameShaped.
bool IsShortNameShaped(std::string_view segment);
// Formerly forbiddenRune.
bool ForbiddenRune(char32_t c);
// Formerly isAssigned.
bool IsAssigned(char32_t c);

// True when a file path lies in a noise directory or names a noise file.
bool IsNoise(std::string_view path);
// True when a listed entry is noise (reads only its path and kind).
bool IsNoiseEntry(const Entry& entry);
bool IsNoiseDirName(std::string_view name);
bool IsNoiseFileName(std::string_view name);

}  // namespace zv::skilltree
