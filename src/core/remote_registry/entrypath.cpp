/*
 * Checks one archive entry path purely as text and returns its cleaned form. Length and forbidden
 * characters are tested on the raw path, escapes and segment names on the cleaned one. Callers
 * must therefore use the returned path, not their input.
 */
#include "core/remote_registry/entrypath.h"

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/remote_registry/registry.h"

namespace zv::remote_registry {
namespace {

using strutil::Quote;

// The name is cut at its first dot, so "AUX.tar.gz" counts as "aux". Of the numbered ports, "com1"
// to "com9" match, while "com0" and "com10" do not.
bool IsDeviceSegment(std::string_view seg) {
  std::string stem = strutil::ToLower(seg.substr(0, seg.find('.')));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul" || stem == "conin$" ||
      stem == "conout$")
    return true;
  if (stem.size() == 4 && (stem.compare(0, 3, "com") == 0 || stem.compare(0, 3, "lpt") == 0))
    return stem[3] >= '1' && stem[3] <= '9';
  return false;
}

Error Unsafe(std::string_view what) { return Errorf("{}: {}", ErrUnsafeArchive(), what); }

}  // namespace

Result<std::string> ValidateArchiveEntryPath(std::string_view path) {
  if (strutil::TrimSpace(path).empty()) return Unsafe("empty entry path");
  if (path.size() > 512) return Unsafe("entry path too long");
  if (path.find('\\') != std::string_view::npos)
    return Unsafe(fmt::format("backslash in entry path {}", Quote(path)));
  if (path.find(':') != std::string_view::npos)
    return Unsafe(fmt::format("colon in entry path {}", Quote(path)));
  // A drive letter needs a colon, which is refused above; the test stays for
  // the order of the refusals.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')))
    return Unsafe(fmt::format("drive-letter entry path {}", Quote(path)));
  // The bytes are read as unsigned, since UTF-8 bytes above 127 could be negative as plain char
  // and be refused as control characters.
  for (unsigned char c : path) {
    if (c < 32 || c == 127)
      return Unsafe(fmt::format("control char in entry path {}", Quote(path)));
  }
  std::string clean = pathx::Clean(path);
  // The slash in "../" matters: a name such as "..foo" does not climb and is allowed.
  if (clean == "." || clean == ".." || pathx::IsAbs(clean) || strutil::HasPrefix(clean, "../"))
    return Unsafe(fmt::format("path escape entry {}", Quote(path)));
  for (const std::string& seg : strutil::Split(clean, "/")) {
    // Must come before the next test, as back() on an empty segment is undefined.
    if (seg.empty()) return Unsafe(fmt::format("empty path segment in {}", Quote(path)));
    // Windows drops trailing dots and spaces, so "a." would land on the same file as "a".
    if (seg.back() == '.' || seg.back() == ' ')
      return Unsafe(fmt::format("Windows-unsafe path segment {}", Quote(seg)));
    if (IsDeviceSegment(seg))
      return Unsafe(fmt::format("Windows reserved path segment {}", Quote(seg)));
  }
  return clean;
}

}  // namespace zv::remote_registry
