/*
 * Decides whether a path or a single segment may appear in a skill tree, and which entries count
 * as noise. ValidatePath runs limits on the whole path, then SegmentRuleFailure on each segment,
 * then the NFC comparison; ValidateSegment applies the segment rules to one name. Character tests
 * rest on utf8proc's categories, so which code points count as assigned depends on the library's
 * Unicode data. Noise tests are separate from validation and compare names byte for byte.
 */
#include "install/skilltree/path.h"

#include <utf8proc.h>

#include <array>
#include <string>

namespace zv::skilltree {

namespace {

constexpr size_t kMaxPathBytes = 512;
constexpr size_t kMaxSegments = 32;
constexpr size_t kMaxSegmentBytes = 255;
constexpr std::string_view kTempPrefix = ".zv-tmp.";

constexpr std::array<std::string_view, 5> kNoiseDirs = {".git", ".hg", ".svn", "__pycache__",
                                                        ".pytest_cache"};
constexpr std::array<std::string_view, 3> kNoiseFiles = {".DS_Store", "Thumbs.db", "desktop.ini"};

// Reserved device names after preparation (upper-cased ASCII).
bool IsReservedStem(std::string_view s) {
  static constexpr std::array<std::string_view, 6> kFixed = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  for (auto n : kFixed)
    if (s == n) return true;
  // The numbered ports need three letters and at least one more byte.
  if (s.size() < 4) return false;
  std::string_view head = s.substr(0, 3);
  if (head != "COM" && head != "LPT") return false;
  std::string_view tail = s.substr(3);
  if (tail.size() == 1 && tail[0] >= '0' && tail[0] <= '9') return true;
  // Superscript one, two and three (U+00B9, U+00B2, U+00B3) in UTF-8.
  return tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3";
}

}  // namespace

// Needs *i below the size of s. The index moves forward on each call, by one byte on ill-formed
// input, so decoding loops end: "\xFFa" gives U+FFFD and then "a".
char32_t DecodeRune(std::string_view s, size_t* i) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()) + *i,
                            static_cast<utf8proc_ssize_t>(s.size() - *i), &cp);
  if (n <= 0) {
    *i += 1;
    return 0xFFFD;
  }
  *i += static_cast<size_t>(n);
  return static_cast<char32_t>(cp);
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // ASCII bytes are accepted without a library call, which keeps the common case cheap.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()) + i,
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

bool IsNoiseDirName(std::string_view name) {
  for (auto n : kNoiseDirs)
    if (name == n) return true;
  return false;
}

bool IsNoiseFileName(std::string_view name) {
  for (auto n : kNoiseFiles)
    if (name == n) return true;
  return false;
}

bool IsAssigned(char32_t c) {
  if (c > 0x10FFFF) return false;
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) != UTF8PROC_CATEGORY_CN;
}

// The slash is absent from this list because paths are split at it beforehand and ValidateSegment
// refuses it separately.
bool ForbiddenRune(char32_t c) {
  switch (c) {
    case U'\\':
    case U':':
    case U'<':
    case U'>':
    case U'"':
    case U'|':
    case U'?':
    case U'*':
      return true;
    default:
      break;
  }
  if (c < 0x20) return true;
  if (c < 0x7F) return false;  // the rest of ASCII is assigned and not a format character
  // From here on c is at least 0x7F, so this refuses DEL and the control characters up to 0x9F.
  if (c <= 0x9F) return true;
  if (c <= 0x10FFFF && utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_CF)
    return true;
  return !IsAssigned(c);
}

bool IsWindowsReservedName(std::string_view name) {
  // The extension and any spaces before it do not make a device name usable, so both "nul.txt" and
  // "con .txt" are reduced to the bare name before the comparison.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (stem.size() > 8) return false;  // the longest reserved name is 7 bytes
  std::string upper(stem);
  for (char& ch : upper)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return IsReservedStem(upper);
}

// True when the part before the first dot has at most eight bytes and a tilde followed by a digit:
// "PROGRA~1.TXT" matches, "long-report~1.txt" does not, as its stem is too long.
bool IsShortNameShaped(std::string_view segment) {
  std::string_view stem = segment.substr(0, segment.find('.'));
  if (stem.size() > 8) return false;
  // Written as i + 1 < size because size - 1 would wrap around for an empty stem.
  for (size_t i = 0; i + 1 < stem.size(); ++i)
    if (stem[i] == '~' && stem[i + 1] >= '0' && stem[i + 1] <= '9') return true;
  return false;
}

// Returns a phrase that completes a message such as "segment X ...", or an empty view when the
// segment passes. The phrases are literals, so the view stays valid after the call. The empty case
// has to be refused first, since the later call to back() needs at least one character.
std::string_view SegmentRuleFailure(std::string_view seg) {
  if (seg.empty()) return "is empty (absolute path or repeated separator)";
  if (seg == "." || seg == "..") return "is a relative directory reference";
  if (seg.size() > kMaxSegmentBytes) return "exceeds 255 bytes";
  if (seg.size() >= kTempPrefix.size() && seg.substr(0, kTempPrefix.size()) == kTempPrefix)
    return "starts with the reserved temporary-file prefix .zv-tmp.";
  for (size_t i = 0; i < seg.size();) {
    unsigned char b = static_cast<unsigned char>(seg[i]);
    char32_t c;
    if (b < 0x80) {
      c = b;
      ++i;
    } else {
      c = DecodeRune(seg, &i);
    }
    if (ForbiddenRune(c)) return "contains a forbidden, control, format or unassigned character";
  }
  if (seg.back() == ' ' || seg.back() == '.') return "ends with a space or dot";
  if (IsWindowsReservedName(seg)) return "is a Windows reserved device name";
  if (IsShortNameShaped(seg)) return "is shaped like an 8.3 short name";
  return {};
}

Status CheckPathRules(std::string_view path) {
  std::string_view rule;
  if (path.empty()) {
    rule = "is empty";
  } else if (!ValidUTF8(path)) {
    rule = "is not valid UTF-8";
  } else if (path.size() > kMaxPathBytes) {
    rule = "exceeds 512 bytes";
  } else {
    // Segments are one more than the slashes: "a/b/c" has two slashes and three segments.
    size_t segments = 1;
    for (char ch : path)
      if (ch == '/') ++segments;
    if (segments > kMaxSegments) rule = "exceeds 32 segments";
  }
  if (!rule.empty())
    return NewError(std::string(kCodeUnsafePath), std::string(path), "path {}", rule);

  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    // When no slash is left the length is npos and the segment runs to the end. A leading, doubled
    // or trailing slash produces an empty segment, which the segment rules refuse; this is how
    // absolute paths are caught.
    std::string_view seg = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    std::string_view why = SegmentRuleFailure(seg);
    if (!why.empty())
      return NewError(std::string(kCodeUnsafePath), std::string(path), "segment {} {}", Q(seg),
                      why);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

Status CheckNFC(std::string_view path) {
  bool ascii = true;
  for (char ch : path)
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) return {};  // ASCII text is always in NFC
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(path.data()),
                        static_cast<utf8proc_ssize_t>(path.size()), &out,
                        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // A negative n is an error and must be excluded before the cast to size_t. An e followed by
  // U+0301 takes three bytes but composes to two, so the sizes differ and the path is refused.
  bool same = n >= 0 && static_cast<size_t>(n) == path.size() &&
              std::string_view(reinterpret_cast<const char*>(out), static_cast<size_t>(n)) == path;
  free(out);
  if (same) return {};
  return MakeError(std::string(kCodeNonNFCPath), std::string(path), "path is not in Unicode NFC");
}

Status ValidatePath(std::string_view path) {
  // Has to come first: it establishes that the path is valid UTF-8, so CheckNFC composes
  // well-formed text.
  ZV_TRY_STATUS(CheckPathRules(path));
  return CheckNFC(path);
}

Status ValidateSegment(std::string_view segment) {
  std::string seg(segment);
  if (!ValidUTF8(segment))
    return MakeError(std::string(kCodeUnsafePath), seg, "segment is not valid UTF-8");
  // SegmentRuleFailure would let a slash through, so it is refused here.
  if (segment.find('/') != std::string_view::npos)
    return NewError(std::string(kCodeUnsafePath), seg, "segment {} contains a separator",
                    Q(segment));
  std::string_view why = SegmentRuleFailure(segment);
  if (!why.empty())
    return NewError(std::string(kCodeUnsafePath), seg, "segment {} {}", Q(segment), why);
  return {};
}

bool IsNoise(std::string_view path) {
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    // The last segment is judged as a file name and the ones before it as directories.
    // "a/.git/config" is noise because of its directory, while "a/.git" is not, being taken for a
    // file.
    if (slash == std::string_view::npos) return IsNoiseFileName(path.substr(start));
    if (IsNoiseDirName(path.substr(start, slash - start))) return true;
    start = slash + 1;
  }
}

bool IsNoiseEntry(const Entry& entry) {
  std::string_view p = entry.Path;
  // A directory path may end with a slash. Without this step "docs/.git/" would have an empty name
  // and ".git" as part of its parent; with it the name is ".git" and the parent "docs".
  if (entry.Kind == KindDir && !p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t last = p.rfind('/');
  std::string_view parent = last == std::string_view::npos ? std::string_view() : p.substr(0, last);
  std::string_view name = last == std::string_view::npos ? p : p.substr(last + 1);
  // Below a noise directory everything is noise, whatever the entry's kind.
  if (!parent.empty()) {
    size_t start = 0;
    while (true) {
      size_t slash = parent.find('/', start);
      std::string_view seg = parent.substr(
          start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (IsNoiseDirName(seg)) return true;
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  switch (entry.Kind) {
    case KindDir:
      return IsNoiseDirName(name);
    case KindSymlink:
      // The name of a link does not tell whether it leads to a file or a directory, so it is
      // compared with both lists.
      return IsNoiseDirName(name) || IsNoiseFileName(name);
    default:
      return IsNoiseFileName(name);
  }
}

}  // namespace zv::skilltree
