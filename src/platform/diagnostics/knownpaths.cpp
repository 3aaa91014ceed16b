// Known-path replacement: known local roots become symbolic markers such as
// "$HOME" so the rest of a path below them stays readable, a longer name that
// merely begins with a root is redacted whole, and any user's home folder is
// folded into "$HOME" or "%USERPROFILE%".
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/strutil/strutil.h"
#include "platform/diagnostics/internal.h"
#include "platform/env/env.h"

namespace zv::diagnostics::internal {
namespace {

// The environment variables whose values are known roots, with their markers.
constexpr std::pair<const char*, const char*> kBuiltinRoots[] = {
    {"HOME", "$HOME"},
    {"USERPROFILE", "%USERPROFILE%"},
    {"ZOLVANE_HOME", "$ZOLVANE_HOME"},
    {"ZOLVANE_CLAUDE_HOME", "$ZOLVANE_CLAUDE_HOME"},
    {"ZOLVANE_PLUGIN_DIR", "$ZOLVANE_PLUGIN_DIR"},
    {"ZOLVANE_CODEX_SKILLS_ROOT", "$ZOLVANE_CODEX_SKILLS_ROOT"},
    {"CODEX_HOME", "$CODEX_HOME"},
    {"XDG_CONFIG_HOME", "$XDG_CONFIG_HOME"},
    {"XDG_CACHE_HOME", "$XDG_CACHE_HOME"},
    {"XDG_DATA_HOME", "$XDG_DATA_HOME"},
};

// A user name that may hold inner punctuation, and a further word of a
// display name used as a folder name.
constexpr std::string_view kUser =
    R"([\p{L}\p{N}._-]+(?:[^\s/\\"\x60:;,=|<>()\[\]{}\p{Z}\p{Cc}\p{Cf}\p{L}\p{N}._-]+[\p{L}\p{N}][\p{L}\p{N}._-]*|[^\s/\\"\x60:\p{Z}\p{Cc}\p{Cf}\p{L}\p{N}._-]+[\p{L}\p{N}][\p{L}\p{N}._-]+)*)";
constexpr std::string_view kWord = R"([\p{L}\p{N}][\p{L}\p{N}._'-]*)";

struct FolderRule {
  Matcher matcher;
  std::string marker;
};

// Where a match can start: the literal that begins each pattern.
size_t NextUsers(std::string_view t, size_t from) { return FindLiteral(t, from, "/Users/"); }
size_t NextHome(std::string_view t, size_t from) { return FindLiteral(t, from, "/home/"); }
// The drive letter before ":\Users\" (or its JSON-escaped form).
size_t NextDrive(std::string_view t, size_t from, std::string_view sep) {
  const std::string colon = ":" + std::string(sep);
  for (size_t c = FindLiteral(t, from + 1, colon); c != std::string_view::npos;
       c = FindLiteral(t, c + 1, colon)) {
    const char d = t[c - 1];
    const size_t u = c + colon.size();
    if (((d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z')) &&
        EqualFoldASCII(t.substr(u, 5), "users") && t.substr(u + 5, sep.size()) == sep) {
      return c - 1;
    }
  }
  return std::string_view::npos;
}
size_t NextDriveBackslash(std::string_view t, size_t from) { return NextDrive(t, from, "\\"); }
size_t NextDriveEscaped(std::string_view t, size_t from) { return NextDrive(t, from, "\\\\"); }

struct KnownPathPatterns {
  std::vector<FolderRule> folders;

  KnownPathPatterns() {
    const std::string user(kUser), word(kWord);
    const std::string more = "(?: " + word + "){1,2}";
    // Each pattern begins with a literal, so a match starts at one of its
    // occurrences.
    auto add = [&](std::string re, std::string marker, NextTrigger next) {
      Matcher m;
      m.re = LazyRE2(re);
      m.strategy = Strategy::kAtTrigger;
      m.next = next;
      folders.push_back(FolderRule{std::move(m), std::move(marker)});
    };
    // With one or two further words the separator after them is required.
    add("/Users/" + user + more + "/", "$HOME/", NextUsers);
    add("/home/" + user + more + "/", "$HOME/", NextHome);
    add(R"((?i)[A-Z]:\\Users\\)" + user + more + R"(\\)", R"(%USERPROFILE%\)", NextDriveBackslash);
    add(R"((?i)[A-Z]:\\\\Users\\\\)" + user + more + R"(\\\\)", R"(%USERPROFILE%\\)",
        NextDriveEscaped);
    add("/Users/" + user, "$HOME", NextUsers);
    add("/home/" + user, "$HOME", NextHome);
    add(R"((?i)[A-Z]:\\Users\\)" + user, "%USERPROFILE%", NextDriveBackslash);
    add(R"((?i)[A-Z]:\\\\Users\\\\)" + user, "%USERPROFILE%", NextDriveEscaped);
  }
};

const KnownPathPatterns& Known() {
  static const KnownPathPatterns* const p = new KnownPathPatterns();
  return *p;
}

bool IsWordChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}
bool IsSep(char c) { return c == '/' || c == '\\'; }
bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int HexValue(std::string_view h) {
  int v = 0;
  for (char c : h) v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  return v;
}

// Number of backslashes right before position p.
size_t BackslashesBefore(std::string_view t, size_t p) {
  size_t n = 0;
  while (p > n && t[p - n - 1] == '\\') ++n;
  return n;
}

// True when text[..p) ends with a JSON unicode escape "\uXXXX" (an odd run of
// backslashes before the "u"); *code receives its value.
bool EndsWithUnicodeEscape(std::string_view t, size_t p, int* code) {
  if (p < 6 || t[p - 5] != 'u') return false;
  for (size_t i = p - 4; i < p; ++i) {
    if (!IsHex(t[i])) return false;
  }
  if (BackslashesBefore(t, p - 5) % 2 == 0) return false;
  *code = HexValue(t.substr(p - 4, 4));
  return true;
}

bool StartBoundary(std::string_view t, size_t j) {
  if (j == 0) return true;
  const auto c = static_cast<unsigned char>(t[j - 1]);
  if (!IsWordChar(c)) return true;
  // An ellipsis of three or more dots that does not follow a separator.
  size_t d = j;
  while (d > 0 && t[d - 1] == '.') --d;
  if (j - d >= 3 && (d == 0 || !IsSep(t[d - 1]))) return true;
  // A written escape such as "\n".
  if ((c == 'n' || c == 't' || c == 'r' || c == 'b' || c == 'f') &&
      BackslashesBefore(t, j - 1) % 2 == 1) {
    return true;
  }
  int code;
  if (EndsWithUnicodeEscape(t, j, &code) &&
      (code >= 256 || !IsWordChar(static_cast<unsigned char>(code)))) {
    return true;
  }
  // A terminal control sequence: ESC (or "\u001b") "[" digits ";" "?" final.
  if (c >= '@' && c <= '~') {
    size_t k = j - 1;
    while (k > 0 && ((t[k - 1] >= '0' && t[k - 1] <= '9') || t[k - 1] == ';' || t[k - 1] == '?')) {
      --k;
    }
    if (k > 0 && t[k - 1] == '[') {
      const size_t b = k - 1;
      if (b > 0 && t[b - 1] == '\x1b') return true;
      if (EndsWithUnicodeEscape(t, b, &code) && code == 0x1b) return true;
    }
  }
  return false;
}

bool EndBoundary(std::string_view t, size_t k) {
  if (k >= t.size()) return true;
  const auto c = static_cast<unsigned char>(t[k]);
  if (!IsWordChar(c) && c != '+' && c != '@' && c != '~') return true;
  return c == '.' && (k + 1 == t.size() || !IsWordChar(static_cast<unsigned char>(t[k + 1])));
}

bool IsSpacePunctOrFormat(uint32_t cp) {
  if (cp == 0x85) return true;  // NEL: white space, though a control
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_CF:
      return true;
    default:
      return false;
  }
}

// Where a longer name that begins with the known path at t[j..k) ends, when
// the path continues into one ("/home/dev (copy)/a", "/home/dev[1]/a").
std::optional<size_t> SiblingEnd(std::string_view t, size_t k, const ByteMap& bytes) {
  if (k >= t.size()) return std::nullopt;
  const char c = t[k];
  if (c == ' ' || c == '\t') {
    size_t i = k;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    if (i >= t.size()) return std::nullopt;
    char partner;
    switch (t[i]) {
      case '(':
        partner = ')';
        break;
      case '[':
        partner = ']';
        break;
      case '{':
        partner = '}';
        break;
      default:
        return std::nullopt;
    }
    size_t z = std::string_view::npos;
    for (size_t p = i + 1; p < t.size() && p <= i + 256; ++p) {
      const char x = t[p];
      if (x == '\n' || x == '\r' || x == '"' || x == '`') return std::nullopt;
      if (x == partner) {
        z = p;
        break;
      }
    }
    if (z == std::string_view::npos || z + 1 >= t.size()) return std::nullopt;
    const auto n = static_cast<unsigned char>(t[z + 1]);
    if (IsSep(static_cast<char>(n)) || (IsWordChar(n) && !EndBoundary(t, z + 1))) {
      return z + 1 + TailLength(t, z + 1);
    }
    return std::nullopt;
  }
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '^':
      if (k + 1 < t.size() && (IsWordChar(static_cast<unsigned char>(t[k + 1])) ||
                               static_cast<unsigned char>(t[k + 1]) >= 0x80)) {
        return k + TailLength(t, k);
      }
      return std::nullopt;
    case '(':
    case '[':
    case '{':
      return k + TailLength(t, k);
    case '<':
      if ((k + 1 < t.size() && t[k + 1] == '/') || OpenTagAt(t, k)) return std::nullopt;
      return k + TailLength(t, k);
    default:
      break;
  }
  if (static_cast<unsigned char>(c) >= 0x80) {
    uint32_t cp;
    bool invalid;
    DecodeRune(t, k, &cp, &invalid);
    if (invalid || bytes.IsStandIn(cp) || IsSpacePunctOrFormat(cp)) return std::nullopt;
    return k + TailLength(t, k);
  }
  return std::nullopt;
}

// Replaces whole-path occurrences of p in *text by marker.
int ReplaceLiteral(std::string* text, std::string_view p, std::string_view marker,
                   const ByteMap& bytes, std::string* scratch) {
  if (strutil::TrimSpace(p).size() <= 3) return 0;
  const std::string_view t(*text);
  size_t j = FindLiteral(t, 0, p);
  if (j == std::string_view::npos) return 0;
  std::string& out = *scratch;
  out.clear();
  size_t copied = 0;
  int count = 0;
  while (j != std::string_view::npos) {
    const size_t k = j + p.size();
    if (!StartBoundary(t, j) || !EndBoundary(t, k)) {
      j = FindLiteral(t, j + 1, p);
      continue;
    }
    out.append(t.substr(copied, j - copied));
    size_t next;
    if (auto d = SiblingEnd(t, k, bytes)) {
      size_t end = *d;
      size_t tag = CloseTagStart(t.substr(j, *d - j));
      if (tag != std::string_view::npos) end = j + tag;
      out.append("[redacted-path]");
      copied = end;
      next = *d;
    } else {
      out.append(marker);
      copied = k;
      next = k;
    }
    ++count;
    j = FindLiteral(t, next, p);
  }
  if (count > 0) {
    out.append(t.substr(copied));
    text->swap(out);
  }
  return count;
}

std::string NormaliseRoot(std::string_view raw) {
  std::string_view trimmed = strutil::TrimSpace(raw);
  std::string_view stripped = trimmed;
  while (!stripped.empty() && IsSep(stripped.back())) stripped.remove_suffix(1);
  if (strutil::TrimSpace(stripped).size() < 4) return std::string(trimmed);
  return std::string(stripped);
}

}  // namespace

std::vector<PathEntry> CollectPathEntries(const std::map<std::string, std::string>& extra) {
  std::vector<PathEntry> all;
  for (const auto& [var, marker] : kBuiltinRoots) {
    if (const std::optional<std::string> v = env::Lookup(var))
      all.push_back(PathEntry{NormaliseRoot(*v), marker});
  }
  for (const auto& [path, marker] : extra) all.push_back(PathEntry{NormaliseRoot(path), marker});
  std::vector<PathEntry> used;
  for (auto& e : all) {
    if (strutil::TrimSpace(e.path).size() > 3 && !e.marker.empty()) used.push_back(std::move(e));
  }
  // Longest first, so that a root wins over a shorter root that is its prefix;
  // among equal paths the first (a built-in before a caller entry) is kept.
  std::stable_sort(used.begin(), used.end(), [](const PathEntry& a, const PathEntry& b) {
    return a.path.size() > b.path.size();
  });
  std::vector<PathEntry> out;
  std::set<std::string> seen;
  for (auto& e : used) {
    if (seen.insert(e.path).second) out.push_back(std::move(e));
  }
  return out;
}

void ReplaceKnownPaths(std::string* text, const std::vector<PathEntry>& entries,
                       const ByteMap& bytes, Counts* counts, std::string* scratch, bool ascii) {
  int& local = (*counts)["local_path"];
  local += StrikeClimbingMarkerPaths(text, scratch, /*apply=*/false);
  for (const PathEntry& e : entries) {
    local += ReplaceLiteral(text, e.path, e.marker, bytes, scratch);
    if (e.path.find('\\') != std::string::npos) {
      std::string slashed = e.path;
      std::replace(slashed.begin(), slashed.end(), '\\', '/');
      local += ReplaceLiteral(text, slashed, e.marker, bytes, scratch);
      local +=
          ReplaceLiteral(text, strutil::ReplaceAll(e.path, "\\", "\\\\"), e.marker, bytes, scratch);
    }
  }
  for (const FolderRule& rule : Known().folders) {
    const char* base = text->data();
    local += ReplaceMatches(
        rule.matcher, text, scratch,
        [&](const re2::StringPiece* m, std::string* out) {
          out->append(rule.marker);
          return static_cast<size_t>(m[0].data() + m[0].size() - base);
        },
        ascii);
  }
  // A climb that the replacement itself produced ("$HOME/.." from the home
  // followed by "/..") is struck too, uncounted.
  StrikeClimbingMarkerPaths(text, scratch, /*apply=*/true);
}

std::vector<std::string> KnownPathPatternErrors() {
  std::vector<std::string> errs;
  for (const FolderRule& r : Known().folders) {
    for (bool ascii : {false, true}) {
      const RE2& re = r.matcher.re.get(ascii);
      if (!re.ok()) errs.push_back("user folder " + re.pattern() + ": " + re.error());
    }
  }
  return errs;
}

}  // namespace zv::diagnostics::internal
