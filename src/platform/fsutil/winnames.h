// Windows name rules, name folding and Windows path forms.
//
// The system's files end up on Windows, whose file system folds letter case,
// strips trailing dots and spaces and reserves device names. These rules are
// plain text logic and apply on every platform, so that what zv writes here
// can be carried to a Windows machine unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/errors/result.h"

namespace zv::fsutil {

// True when the part of the component before its first "." (all of it when
// it has none), with trailing spaces removed and ASCII letters upper-cased,
// is one of the 32 Windows device names: CON, PRN, AUX, NUL, CONIN$, CONOUT$,
// COM0-COM9, COM¹, COM², COM³, LPT0-LPT9, LPT¹, LPT², LPT³.
bool IsWindowsReservedName(std::string_view component);

// The reason a component cannot be stored faithfully on Windows, or empty.
// "." and ".." pass.
// Formerly windowsNameViolation.
std::string WindowsNameViolation(std::string_view component);

// The refusal for the first component of `part` (split at "/" and "\") that
// Windows cannot name, reported against `path`; no error when all pass.
// The error wraps ErrWindowsUnsafeName:
//   fsutil: path component Windows cannot name safely: "<comp>" in <path> <reason>
// Formerly windowsPathError.
Error WindowsPathError(std::string_view path, std::string_view part);
// Tests only the last element of path; reports the whole path.
// Formerly checkWindowsLeaf.
Error CheckWindowsLeaf(std::string_view path);
// Tests every component of a relative path.
// Formerly checkWindowsRel.
Error CheckWindowsRel(std::string_view rel);

// Whether two names (or paths) are equal under Windows name folding: ASCII
// letters fold among themselves only; letters of the ten fold ranges (Latin,
// IPA, Greek, Cyrillic, Armenian, Roman numerals, circled and fullwidth
// Latin) fold with their simple case pair. Invalid UTF-8 bytes match only
// the same bytes.
bool EqualFoldWindowsName(std::string_view a, std::string_view b);
// A lookup key: names that EqualFoldWindowsName calls equal have equal keys.
std::string FoldWindowsNameKey(std::string_view s);

// Windows' test for a lexically local path: not empty, no leading slash or
// backslash, no colon, no reserved device component (CON, PRN, AUX, NUL,
// COM1-COM9, COM¹²³, LPT1-LPT9, LPT¹²³, CONIN$, CONOUT$, on the part before a
// dot or colon, ASCII case ignored, trailing spaces ignored), and no ".."
// that climbs out.
bool IsLocalWindows(std::string_view path);

// True for paths already in the device or NT namespace: \\?\, \\.\ and \??\ forms
// (either slash).
// Formerly isNTNamespacePath.
bool IsNTNamespacePath(std::string_view path);
// The extended-length (\\?\) form of a long path. `absolute` makes a path
// absolute the Windows way; paths shorter than 248 bytes once absolute, and
// paths it cannot make absolute, come back unchanged. A UNC path (two
// leading backslashes) becomes \\?\UNC\server\share\...
// Formerly extendedLengthPath.
std::string ExtendedLengthPath(
    std::string_view path, const std::function<Result<std::string>(std::string_view)>& absolute);

// The REPARSE_DATA_BUFFER of a directory junction pointing at an absolute
// target (little-endian, mount-point layout). Fails with
// "junction target is too long: <target>" when the names do not fit.
// Formerly mountPointReparseBuffer.
Result<std::string> MountPointReparseBuffer(std::string_view target);

inline constexpr uint32_t kReparseTagMountPoint = 0xA0000003;
inline constexpr uint32_t kReparseTagSymlink = 0xA000000C;

namespace detail {
// The UTF-16LE form of utf8 (U+FFFD for invalid bytes).
void AppendUTF16LE(std::string* out, std::string_view utf8);
}  // namespace detail

}  // namespace zv::fsutil
