/*
 * Applies Windows naming rules as plain text work, so the answers do not depend on the host
 * system. The path checks split their input at both kinds of slash and give each non-empty
 * component to one violation test, whose first reason becomes the error. Name comparison and key
 * building share the fold ranges and the case pair test, which keeps the two in agreement. The
 * last functions build extended path prefixes and the byte image of a junction from strings.
 */
#include "platform/fsutil/winnames.h"

#include <utf8proc.h>

#include <array>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"

namespace zv::fsutil {
namespace {

// The code point at s[i], advancing *next past it; -1 (one byte) for a byte
// that does not start valid UTF-8.
int32_t RuneAt(std::string_view s, size_t i, size_t* next) {
  char32_t cp;
  size_t n = strutil::DecodeRune(s.substr(i), &cp);
  *next = i + (n == 0 ? 1 : n);
  // cp is read only when the decoder reports a length, so it needs no initial value.
  return n == 0 ? -1 : static_cast<int32_t>(cp);
}

}  // namespace

namespace detail {

void AppendUTF16LE(std::string* out, std::string_view s) {
  auto put = [out](uint32_t u) {
    out->push_back(static_cast<char>(u & 0xFF));
    out->push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  for (size_t i = 0; i < s.size();) {
    // i goes in by value and comes back as the output, so this call advances the loop, which has
    // no step of its own.
    int32_t cp = RuneAt(s, i, &i);
    if (cp < 0) cp = 0xFFFD;
    if (cp >= 0x10000) {
      // Code points above U+FFFF become a surrogate pair. U+1F600 gives v = 0xF600, whose upper
      // bits 0x3D make 0xD83D and whose low ten bits 0x200 make 0xDE00.
      uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
      put(0xD800 + (v >> 10));
      put(0xDC00 + (v & 0x3FF));
    } else {
      put(static_cast<uint32_t>(cp));
    }
  }
}

}  // namespace detail

namespace {

// Changes a to z alone, so the bytes of the UTF-8 superscripts that IsDeviceName compares come
// through intact.
std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string_view TrimTrailingSpaces(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Expects a stem already trimmed and upper-cased. COM0 and LPT0 match only when with_zero is set;
// COM10 leaves the two bytes "10" after the prefix and matches in neither mode.
bool IsDeviceName(std::string_view upper, bool with_zero) {
  static constexpr std::array<std::string_view, 6> kWords = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view w : kWords)
    if (upper == w) return true;
  if (upper.size() >= 4 && (upper.substr(0, 3) == "COM" || upper.substr(0, 3) == "LPT")) {
    std::string_view rest = upper.substr(3);
    if (rest.size() == 1 && rest[0] >= (with_zero ? '0' : '1') && rest[0] <= '9') return true;
    // Superscript one, two and three, as UTF-8.
    if (rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3") return true;
  }
  return false;
}

// Both bounds are inclusive, and both letters of a pair must lie in some range. U+023A is inside
// but its lower case U+2C65 is not, so those two stay distinct.
constexpr std::array<std::pair<int32_t, int32_t>, 10> kFoldRanges = {{
    {0x00C0, 0x024F},
    {0x0250, 0x02AF},
    {0x0386, 0x03CE},
    {0x0400, 0x04FF},
    {0x0531, 0x0586},
    {0x1E00, 0x1EF9},
    {0x1F00, 0x1FFF},
    {0x2160, 0x217F},
    {0x24B6, 0x24E9},
    {0xFF21, 0xFF5A},
}};

}  // namespace

bool IsWindowsReservedName(std::string_view component) {
  // Without a dot, find gives npos and substr keeps the whole name. "nul .txt" is cut to "nul ",
  // trimmed and raised to "NUL", so it counts as reserved.
  std::string_view stem = component.substr(0, component.find('.'));
  return IsDeviceName(AsciiUpper(TrimTrailingSpaces(stem)), /*with_zero=*/true);
}

std::string WindowsNameViolation(std::string_view c) {
  // The dot names leave first because the trailing dot test below would refuse them. After that
  // the first match supplies the reason: "con:" is reported for its colon, not as a device.
  if (c == "." || c == "..") return {};
  if (c.find(':') != std::string_view::npos)
    return "contains ':', which names an alternate data stream or a drive";
  if (!c.empty() && (c.back() == '.' || c.back() == ' '))
    return "ends with a dot or space, which Windows strips";
  if (IsWindowsReservedName(c)) return "is a Windows reserved device name";
  return {};
}

Error WindowsPathError(std::string_view path, std::string_view part) {
  size_t i = 0;
  // The bound lets i equal the size, so a last component is handled before i steps to size + 1 and
  // ends the loop. Leading, doubled and trailing slashes give empty components, which are skipped.
  while (i <= part.size()) {
    size_t j = part.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = part.size();
    std::string_view comp = part.substr(i, j - i);
    if (!comp.empty()) {
      std::string reason = WindowsNameViolation(comp);
      if (!reason.empty())
        return Errorf("{}: {} in {} {}", ErrWindowsUnsafeName(), strutil::Quote(comp),
                      std::string(path), reason);
    }
    i = j + 1;
  }
  return {};
}

Error CheckWindowsLeaf(std::string_view path) {
  // The last element, as a path's base: trailing slashes do not count.
  std::string_view p = path;
  while (p.size() > 1 && (p.back() == '/')) p.remove_suffix(1);
  size_t slash = p.find_last_of('/');
  std::string_view leaf = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // The leaf was cut at "/" alone, but this call also splits at backslashes, so for "dir/a\nul"
  // both "a" and "nul" are tested.
  return WindowsPathError(path, leaf);
}

Error CheckWindowsRel(std::string_view rel) { return WindowsPathError(rel, rel); }

namespace {

bool InFoldRange(int32_t cp) {
  for (const auto& [lo, hi] : kFoldRanges)
    if (cp >= lo && cp <= hi) return true;
  return false;
}

// The mapping must hold in both directions. Final sigma U+03C2 upper-cases to U+03A3, which
// lower-cases to U+03C3 instead, so U+03C2 and U+03A3 are no pair.
bool IsSimpleCasePair(int32_t lower, int32_t upper) {
  return lower != upper && utf8proc_toupper(lower) == upper && utf8proc_tolower(upper) == lower;
}

int32_t AsciiLower(int32_t c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

bool RunesFold(int32_t a, int32_t b) {
  if (a < 0 || b < 0) return false;
  // An ASCII letter must not fold with a letter outside ASCII, so the Kelvin sign U+212A does not
  // match "k".
  if (a < 0x80 || b < 0x80) return a < 0x80 && b < 0x80 && AsciiLower(a) == AsciiLower(b);
  if (!InFoldRange(a) || !InFoldRange(b)) return false;
  return IsSimpleCasePair(a, b) || IsSimpleCasePair(b, a);
}

}  // namespace

bool EqualFoldWindowsName(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // Paths are nearly always ASCII, and an ASCII letter folds only with
    // another ASCII letter: compare those bytes without decoding runes.
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (AsciiLower(ca) != AsciiLower(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    size_t ni, nj;
    int32_t ra = RuneAt(a, i, &ni);
    int32_t rb = RuneAt(b, j, &nj);
    // Equal bytes pass before any folding. This lets an invalid byte match itself, since RunesFold
    // refuses the -1 it decodes to.
    bool same_bytes = a.substr(i, ni - i) == b.substr(j, nj - j);
    if (!same_bytes && !RunesFold(ra, rb)) return false;
    i = ni;
    j = nj;
  }
  // Both names must be used up, otherwise a name would equal its own prefix.
  return i == a.size() && j == b.size();
}

std::string FoldWindowsNameKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t next;
    int32_t cp = RuneAt(s, i, &next);
    if (cp < 0) {
      // Invalid bytes are kept as they are, so names that differ only in such bytes get different
      // keys.
      out.append(s.substr(i, next - i));
    } else if (cp < 0x80) {
      out.push_back(static_cast<char>(AsciiLower(cp)));
    } else {
      int32_t lower = utf8proc_tolower(cp);
      // Only the upper letter of a pair is replaced; a lower letter maps to itself and fails the
      // pair test, so both end as the lower one.
      bool fold = InFoldRange(cp) && InFoldRange(lower) && IsSimpleCasePair(lower, cp);
      strutil::AppendRune(&out, static_cast<char32_t>(fold ? lower : cp));
    }
    i = next;
  }
  return out;
}

bool IsLocalWindows(std::string_view path) {
  if (path.empty()) return false;
  if (path[0] == '/' || path[0] == '\\') return false;
  if (path.find(':') != std::string_view::npos) return false;
  int depth = 0;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view comp = path.substr(i, j - i);
    if (comp == "..") {
      // "a/../b" runs through depths 1, 0, 1 and passes. "a/../../b" reaches -1 and fails at once,
      // whatever follows.
      if (--depth < 0) return false;
    } else if (!comp.empty() && comp != ".") {
      ++depth;
      std::string_view stem = comp.substr(0, comp.find_first_of(".:"));
      // COM0 and LPT0 are let through here, although IsWindowsReservedName refuses them.
      if (IsDeviceName(AsciiUpper(TrimTrailingSpaces(stem)), /*with_zero=*/false)) return false;
    }
    i = j + 1;
  }
  return true;
}

bool IsNTNamespacePath(std::string_view p) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (p.size() < 4 || !sep(p[0]) || !sep(p[3])) return false;
  if (sep(p[1]) && (p[2] == '?' || p[2] == '.')) return true;
  return p[1] == '?' && p[2] == '?';
}

std::string ExtendedLengthPath(
    std::string_view path, const std::function<Result<std::string>(std::string_view)>& absolute) {
  // Tested before absolute is called, so a path that already has a prefix never gets a second one.
  if (IsNTNamespacePath(path)) return std::string(path);
  Result<std::string> abs = absolute(path);
  if (!abs.ok() || abs->size() < 248) return std::string(path);
  // The two leading backslashes give way to the UNC prefix: \\srv\share\x becomes
  // \\?\UNC\srv\share\x.
  if (abs->size() >= 2 && (*abs)[0] == '\\' && (*abs)[1] == '\\')
    return "\\\\?\\UNC\\" + abs->substr(2);
  return "\\\\?\\" + *abs;
}

Result<std::string> MountPointReparseBuffer(std::string_view target) {
  std::string sub, print;
  detail::AppendUTF16LE(&sub, "\\??\\" + std::string(target));
  detail::AppendUTF16LE(&print, target);
  size_t s = sub.size(), p = print.size();
  // The 12 bytes are four 2-byte offset and length fields plus two 2-byte terminators. For the
  // target "C:\t", p is 8 and s is 16, so the data length is 36 and the whole buffer, with its
  // 8-byte header, is 44.
  if (s + p + 12 > 65527) return Error::New(fmt::format("junction target is too long: {}", target));
  std::string buf;
  buf.reserve(s + p + 20);
  auto u16 = [&buf](size_t v) {
    buf.push_back(static_cast<char>(v & 0xFF));
    buf.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  uint32_t tag = kReparseTagMountPoint;
  for (int k = 0; k < 4; ++k) buf.push_back(static_cast<char>((tag >> (8 * k)) & 0xFF));
  u16(s + p + 12);  // ReparseDataLength
  u16(0);           // Reserved
  u16(0);           // SubstituteNameOffset
  u16(s);           // SubstituteNameLength
  // Lengths leave out the terminators but offsets must step over them, hence the extra 2.
  u16(s + 2);       // PrintNameOffset
  u16(p);           // PrintNameLength
  buf += sub;
  u16(0);
  buf += print;
  u16(0);
  return buf;
}

}  // namespace zv::fsutil
