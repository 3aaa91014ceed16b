#include "core/proposalpolicy/localpath.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "core/proposalpolicy/chars.h"
#include "core/proposalpolicy/policy.h"

namespace zv::proposalpolicy {
namespace {

constexpr size_t npos = RunesView::npos;

bool IsSep(char32_t c) { return c == U'/' || c == U'\\'; }

bool PathStartOK(RunesView r, size_t p) {
  if (p == 0) return true;
  char32_t c = r[p - 1];
  return !(IsLetterMarkNumber(c) || c == U'.' || c == U'_' || c == U'~' || c == U'+' || c == U'-');
}
bool IsHostChar(char32_t c) {
  return IsLetter(c) || IsNumber(c) || c == U'.' || c == U'_' || c == U'$' || c == U'-';
}
bool IsSegStart(char32_t c) {
  return IsLetter(c) || c == U'.' || c == U'_' || c == U'~' || c == U'$' || c == U'@';
}
bool IsSegChar(char32_t c) {
  return IsLetterMarkNumber(c) || c == U'.' || c == U'_' || c == U'~' || c == U'+' || c == U'$' ||
         c == U'%' || c == U'-' || c == U'@';
}
bool IsURLStop(char32_t c) {
  switch (c) {
    case U'"': case U'\'': case U'<': case U'>': case U'`': case U',': case U';': case U'|':
    case U'&': case U'{': case U'}': case U'(': case U')': case U'[': case U']':
      return true;
    default:
      return IsJSSpace(c);
  }
}
bool IsWordASCII(char32_t c) { return IsASCIIAlnum(c) || c == U'_'; }

constexpr std::string_view kWebSchemes[] = {
    "http", "https", "ws", "wss", "ftp", "ftps", "sftp", "ssh", "git", "git+ssh", "git+http",
    "git+https", "svn", "svn+ssh", "s3", "gs", "postgres", "postgresql", "mysql", "mongodb",
    "mongodb+srv", "redis", "rediss", "amqp", "amqps"};
constexpr std::string_view kRemoteShellSchemes[] = {"ssh", "sftp", "scp", "git+ssh", "svn+ssh"};
constexpr std::string_view kHomeWords[] = {"home", "users", "root"};
constexpr std::string_view kRootWords[] = {"home", "users", "root", "mnt", "media", "volumes",
                                           "tmp", "private"};
struct TwoWordRoot {
  std::string_view first, second;
};
constexpr TwoWordRoot kTwoWordRoots[] = {{"var", "folders"}, {"run", "user"}};

// ---- preparing the text ----

Runes NFC(RunesView r) {
  std::string utf8 = FromRunes(r);
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(utf8.data()),
                                    static_cast<utf8proc_ssize_t>(utf8.size()), &out,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return Runes(r);
  Runes composed = ToRunes(std::string_view(reinterpret_cast<const char*>(out), static_cast<size_t>(n)));
  std::free(out);
  return composed;
}

char32_t MapSlash(char32_t c) {
  switch (c) {
    case 0x2044: case 0x2215: case 0x29F8: case 0xFF0F: return U'/';
    case 0x2216: case 0x29F9: case 0xFF3C: return U'\\';
    default: return c;
  }
}

// "%" and code (two ASCII characters, lower-case) replaced by with, left to
// right, without rescanning what was written.
bool ReplaceEscape(Runes* text, std::string_view code, char32_t with) {
  const Runes& r = *text;
  Runes out;
  out.reserve(r.size());
  bool changed = false;
  for (size_t i = 0; i < r.size(); ++i) {
    if (r[i] == U'%' && i + 2 < r.size() && ASCIILower(r[i + 1]) == static_cast<char32_t>(code[0]) &&
        ASCIILower(r[i + 2]) == static_cast<char32_t>(code[1])) {
      out.push_back(with);
      i += 2;
      changed = true;
      continue;
    }
    out.push_back(r[i]);
  }
  if (changed) *text = std::move(out);
  return changed;
}

void DecodeSeparators(Runes* r) {
  for (int pass = 0; pass < 3; ++pass) {
    bool changed = ReplaceEscape(r, "25", U'%');
    changed = ReplaceEscape(r, "2f", U'/') || changed;
    changed = ReplaceEscape(r, "5c", U'\\') || changed;
    changed = ReplaceEscape(r, "3a", U':') || changed;
    changed = ReplaceEscape(r, "2e", U'.') || changed;
    if (!changed) return;
  }
}

// A run of nine holds a multiple of nine, so only the runs through those
// positions are measured.
bool HasLongSeparatorRun(RunesView r) {
  for (size_t i = 0; i < r.size(); i += 9) {
    if (!IsSep(r[i])) continue;
    size_t b = i, e = i + 1;
    while (b > 0 && IsSep(r[b - 1])) --b;
    while (e < r.size() && IsSep(r[e])) ++e;
    if (e - b >= 9) return true;
  }
  return false;
}

size_t FindSep(RunesView r, size_t from) { return FindEither(r, U'/', U'\\', from); }

Runes CollapseSeparators(RunesView r) {
  if (!HasLongSeparatorRun(r)) return Runes(r);
  Runes out;
  out.reserve(r.size());
  size_t i = 0;
  while (i < r.size()) {
    if (!IsSep(r[i])) {
      out.push_back(r[i++]);
      continue;
    }
    size_t b = i;
    while (i < r.size() && IsSep(r[i])) ++i;
    if (i - b >= 9) {
      out.append(r.substr(b, 4));
      out.append(r.substr(i - 4, 4));
    } else {
      out.append(r.substr(b, i - b));
    }
  }
  return out;
}

bool FlagMayStartAfter(char32_t c) {
  switch (c) {
    case U'"': case U'\'': case U'`': case U'=': case U'(': case U',': case U';': case U'[':
    case U'{':
      return true;
    default:
      return IsJSSpace(c);
  }
}

// Where the flag at r[i] ("-" or "--", a letter, then letters, digits and
// dashes) meets a separator it is glued to, or npos.
size_t GluedFlagEnd(RunesView r, size_t i) {
  if (i > 0 && !FlagMayStartAfter(r[i - 1])) return npos;
  size_t k = i + 1;
  if (k < r.size() && r[k] == U'-') ++k;
  if (k >= r.size() || !IsASCIILetter(r[k])) return npos;
  ++k;
  while (k < r.size() && (IsASCIIAlnum(r[k]) || r[k] == U'-')) ++k;
  return k < r.size() && IsSep(r[k]) ? k : npos;
}

// A flag glued to a path ("-L/x") gets one space before the path; text
// without one is handed back as it is, uncopied.
Runes SplitGluedFlags(Runes r) {
  size_t i = FindRune(r, U'-');
  while (i != npos && GluedFlagEnd(r, i) == npos) i = FindRune(r, U'-', i + 1);
  if (i == npos) return r;
  Runes out(r, 0, i);
  out.reserve(r.size() + 16);
  while (i < r.size()) {
    size_t dash = FindRune(r, U'-', i);
    if (dash == npos) {
      out.append(r, i);
      break;
    }
    out.append(r, i, dash - i);
    i = dash;
    size_t k = GluedFlagEnd(r, i);
    if (k != npos) {
      out.append(r, i, k - i);
      out.push_back(U' ');
      i = k;
      continue;
    }
    out.push_back(r[i++]);
  }
  return out;
}

// Which of the rarer ASCII characters the prepared text can hold, told
// from the bytes alone. In ASCII text nothing maps a wide form onto them, so
// the prepared text holds "%" only where the bytes do, and a backslash only where
// they do or an escape decodes to one; in other text every pass runs.
struct Hints {
  bool ascii = false, percent = true, backslash = true;
};

Hints HintsOf(std::string_view text) {
  Hints h;
  h.ascii = IsASCII(text);
  if (!h.ascii) return h;
  h.percent = text.find('%') != std::string_view::npos;
  h.backslash = h.percent || text.find('\\') != std::string_view::npos;
  return h;
}

// Each step is skipped when nothing in the text can change under it, which
// for plain ASCII prose is every step but the last.
Runes PreparePathText(std::string_view text, const Hints& hints, Runes&& storage) {
  Runes r = std::move(storage);
  ToRunesInto(text, &r);
  // Every code point above U+007F, U+FFFD for a bad byte included, comes
  // from a byte above 0x7F; only then is the widest one needed.
  char32_t widest = 0;
  if (!hints.ascii) {
    for (char32_t c : r) widest = std::max(widest, c);
  }
  if (widest >= 0x80) {
    std::erase_if(r, [](char32_t c) { return IsFormat(c); });
    // Every code point below U+0300 is unchanged by NFC.
    if (widest >= 0x300) r = NFC(r);
    for (char32_t& c : r) c = MapSlash(c);
  }
  if (hints.percent && FindRune(r, U'%') != Runes::npos) DecodeSeparators(&r);
  if (HasLongSeparatorRun(r)) r = CollapseSeparators(r);
  return SplitGluedFlags(std::move(r));
}

// ---- the tests ----

bool HasEncodedSeparator(RunesView r) {
  for (size_t i = FindRune(r, U'%'); i != npos; i = FindRune(r, U'%', i + 1)) {
    size_t k = i + 1;
    while (k + 1 < r.size() && r[k] == U'2' && r[k + 1] == U'5') k += 2;
    if (k + 1 >= r.size()) continue;
    char32_t a = r[k], b = ASCIILower(r[k + 1]);
    if ((a == U'2' && (b == U'e' || b == U'f')) || (a == U'3' && b == U'a') || (a == U'5' && b == U'c')) {
      return true;
    }
  }
  return false;
}

bool HasDriveLetter(RunesView r) {
  for (size_t c = FindRune(r, U':', 1); c != npos; c = FindRune(r, U':', c + 1)) {
    size_t i = c - 1;
    if (c + 1 < r.size() && IsASCIILetter(r[i]) && IsSep(r[c + 1]) && PathStartOK(r, i)) return true;
  }
  return false;
}

bool HasUNCShare(RunesView r) {
  for (size_t p = FindRune(r, U'\\'); p != npos; p = FindRune(r, U'\\', p + 1)) {
    if (p > 0 && r[p - 1] == U'\\') continue;
    size_t k = p;
    while (k < r.size() && r[k] == U'\\') ++k;
    size_t run = k - p;
    if (run < 2) continue;
    if (run == 2 && p > 0) {
      char32_t c = r[p - 1];
      if (IsLetter(c) || IsNumber(c) || c == U'.' || c == U'_' || c == U'-') continue;
    }
    size_t h = k;
    while (h < r.size() && IsHostChar(r[h])) ++h;
    if (h - k < 2 || h >= r.size() || r[h] != U'\\') continue;
    while (h < r.size() && r[h] == U'\\') ++h;
    if (h < r.size() && IsHostChar(r[h])) return true;
  }
  return false;
}

// Two slashes after pos, each possibly preceded by backslashes; the
// position after them or npos.
size_t LooseDoubleSlash(RunesView r, size_t pos) {
  for (int n = 0; n < 2; ++n) {
    while (pos < r.size() && r[pos] == U'\\') ++pos;
    if (pos >= r.size() || r[pos] != U'/') return npos;
    ++pos;
  }
  return pos;
}

// Whether the text before end ends with word (ASCII case-insensitive) at
// the start of the text or after a code point that is not [A-Za-z0-9_].
bool WordEndsAt(RunesView r, size_t end, std::string_view word) {
  if (end < word.size()) return false;
  size_t b = end - word.size();
  return HasFoldAt(r, b, word) && (b == 0 || !IsWordASCII(r[b - 1]));
}

bool WordAtFollowedBy(RunesView r, size_t at, std::string_view word, bool allowDash) {
  if (!HasFoldAt(r, at, word)) return false;
  size_t e = at + word.size();
  if (e == r.size()) return true;
  char32_t c = r[e];
  return !(IsWordASCII(c) || (allowDash && c == U'-'));
}

bool HasRemoteHome(RunesView r, size_t colon) {
  bool scheme = false;
  for (std::string_view s : kRemoteShellSchemes) scheme = scheme || WordEndsAt(r, colon, s);
  if (!scheme) return false;
  size_t p = LooseDoubleSlash(r, colon + 1);
  if (p == npos) return false;
  while (p < r.size() && !IsJSSpace(r[p]) && !IsSep(r[p]) && r[p] != U'"' && r[p] != U'\'' &&
         r[p] != U'<' && r[p] != U'>' && r[p] != U'`') {
    ++p;
  }
  size_t b = p;
  while (p < r.size() && IsSep(r[p])) ++p;
  if (p == b || r[p - 1] != U'/') return false;
  for (std::string_view w : kHomeWords) {
    if (WordAtFollowedBy(r, p, w, true)) return true;
  }
  return false;
}

bool HasColonURLPath(RunesView r) {
  for (size_t c = FindRune(r, U':'); c != npos; c = FindRune(r, U':', c + 1)) {
    if (c + 1 < r.size() && IsSep(r[c + 1]) && (WordEndsAt(r, c, "file") || WordEndsAt(r, c, "smb"))) {
      return true;
    }
    if (SchemeStartBefore(r, c, 31)) {
      size_t p = LooseDoubleSlash(r, c + 1);
      if (p != npos && HasFoldAt(r, p, "file") && p + 4 < r.size() &&
          (IsSep(r[p + 4]) || r[p + 4] == U':')) {
        return true;
      }
    }
    if (HasRemoteHome(r, c)) return true;
  }
  return false;
}

bool RootWordEnds(RunesView r, size_t e) {
  if (e == r.size()) return true;
  char32_t c = r[e];
  return !(IsLetter(c) || IsNumber(c) || c == U'_' || c == U'-');
}

bool BareRootAt(RunesView r, size_t q) {
  for (std::string_view w : kRootWords) {
    if (HasFoldAt(r, q, w) && RootWordEnds(r, q + w.size())) return true;
  }
  for (const TwoWordRoot& t : kTwoWordRoots) {
    if (!HasFoldAt(r, q, t.first)) continue;
    size_t k = q + t.first.size(), b = k;
    while (k < r.size() && IsSep(r[k])) ++k;
    if (k > b && HasFoldAt(r, k, t.second) && RootWordEnds(r, k + t.second.size())) return true;
  }
  return false;
}

bool HasBareRoot(RunesView r) {
  size_t i = 0;
  while ((i = FindSep(r, i)) != npos) {
    size_t p = i;
    while (i < r.size() && IsSep(r[i])) ++i;
    if ((i - p >= 2 || PathStartOK(r, p)) && BareRootAt(r, i)) return true;
  }
  return false;
}

void StripWebURLs(RunesView r, Runes* into) {
  auto schemeChar = [](char32_t c) {
    return IsASCIIAlnum(c) || c == U'+' || c == U'.' || c == U'-';
  };
  Runes& out = *into;
  out.clear();
  out.reserve(r.size());
  size_t copied = 0;  // r[0, copied) is in out
  for (size_t i = FindRune(r, U':'); i != npos; i = FindRune(r, U':', i + 1)) {
    if (i < copied) continue;
    size_t b = i;
    while (b > copied && i - b < 12 && schemeChar(r[b - 1])) --b;
    size_t len = i - b;
    bool bounded = len >= 1 && len <= 11 && (b == 0 || !schemeChar(r[b - 1]));
    if (!bounded || LooseDoubleSlash(r, i + 1) == npos) continue;
    std::string scheme;
    for (size_t k = b; k < i; ++k) scheme.push_back(static_cast<char>(ASCIILower(r[k])));
    bool web = false;
    for (std::string_view s : kWebSchemes) web = web || s == scheme;
    if (!web) continue;
    size_t e = i + 1;
    while (e < r.size() && !IsURLStop(r[e])) ++e;
    out.append(r.substr(copied, b - copied));
    out.push_back(U' ');
    copied = e;
  }
  out.append(r.substr(copied));
}

// The path lower-cased (simple mapping; U+0130 as "i" and U+0307),
// separator runs as one slash, trailing slashes and dots removed.
std::string CanonicalPath(RunesView path) {
  Runes p;
  for (size_t i = 0; i < path.size(); ++i) {
    char32_t c = path[i];
    if (IsSep(c)) {
      if (p.empty() || p.back() != U'/') p.push_back(U'/');
      continue;
    }
    if (c == 0x130) {
      p.push_back(U'i');
      p.push_back(0x307);
      continue;
    }
    p.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  }
  while (!p.empty() && (p.back() == U'/' || p.back() == U'.')) p.pop_back();
  return FromRunes(p);
}

bool AllowedSystemPath(RunesView path) {
  const std::string p = CanonicalPath(path);
  size_t b = 0;
  for (size_t k = 0; k <= p.size(); ++k) {
    if (k == p.size() || p[k] == '/') {
      if (std::string_view(p).substr(b, k - b) == "..") return false;
      b = k + 1;
    }
  }
  const Rules& rules = Policy();
  if (rules.allowedExactPaths.count(p) > 0) return true;
  for (const std::string& sub : rules.doc.content.allowedSubtrees) {
    if (p == sub || (p.size() > sub.size() && p.compare(0, sub.size(), sub) == 0 && p[sub.size()] == '/')) {
      return true;
    }
  }
  return false;
}

bool HasUnlistedPOSIXPath(RunesView r) {
  size_t i = 0;
  while ((i = FindSep(r, i)) != npos) {
    size_t p = i;
    while (i < r.size() && IsSep(r[i])) ++i;
    size_t q = i;
    size_t s;
    if (PathStartOK(r, p)) {
      s = p;
    } else if (q - p >= 2) {
      s = p + 1;
    } else {
      continue;
    }
    if (r[q - 1] != U'/' || q >= r.size() || !IsSegStart(r[q])) continue;
    size_t k = q;
    while (k < r.size() && IsSegChar(r[k])) ++k;
    while (k < r.size() && r[k] == U'\\') ++k;
    if (k >= r.size() || r[k] != U'/') continue;
    size_t e = q;
    while (e < r.size() && (IsSegChar(r[e]) || IsSep(r[e]))) ++e;
    if (!AllowedSystemPath(r.substr(s, e - s))) return true;
    i = e;
  }
  return false;
}

}  // namespace

bool HasLocalPath(std::string_view text) {
  // A scan runs over many long texts: the two buffers keep their storage
  // from one text to the next, so their pages are faulted in once.
  thread_local Runes prepared, stripped;
  const Hints hints = HintsOf(text);
  prepared = PreparePathText(text, hints, std::move(prepared));
  const RunesView r = prepared;
  if ((hints.percent && HasEncodedSeparator(r)) || HasDriveLetter(r) ||
      (hints.backslash && HasUNCShare(r)) || HasColonURLPath(r) || HasBareRoot(r))
    return true;
  StripWebURLs(r, &stripped);
  return HasUnlistedPOSIXPath(stripped);
}

}  // namespace zv::proposalpolicy
