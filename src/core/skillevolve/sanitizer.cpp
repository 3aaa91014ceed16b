/*
 * Turns raw transcript text into a short single-line summary, or fails when the finished text
 * would still change under another redaction. Sanitize drives the rest in a fixed order: control
 * characters, code, known roots, other paths, credentials, the instruction check, then blanks and
 * length, and last Verify. Each step reads the output of the one before, so moving one changes
 * what the later patterns see. The free functions work on their arguments alone and share compiled
 * patterns, while the Sanitizer object holds the root rules and the statistics that Sanitize adds
 * to. Redact and Verify are const and leave those statistics as they are, so a check never counts
 * twice.
 */
#include "core/skillevolve/sanitizer.h"

#include <utf8proc.h>

#include <algorithm>
#include <cctype>

#include "base/strutil/strutil.h"
#include "core/skillevolve/errors.h"
#include "core/skillevolve/internal.h"

namespace zv::skillevolve {

// Stands outside the unnamed namespace because the header forward-declares it for the Sanitizer's
// rule list. The pattern covers every spelling of one root and ends in a group holding the
// character after it.
struct PrefixRule {
  std::unique_ptr<RE2> Re;
  std::string Marker;
};

namespace {

// Wraps each pattern in a function-local static: it is compiled on the first call, once even with
// several threads, and the const RE2 can then be shared between them.
#define ZV_RE(name, pattern)            \
  const RE2& name() {                   \
    static const RE2 re(pattern);       \
    return re;                          \
  }

// A fence that is never closed runs to the end of the text, so a block cut off by the excerpt's
// limit is omitted as well. Inline code counts only from 40 characters, which leaves short names
// in backticks readable.
ZV_RE(FencedRE, R"((?s)```.*?(```|$)|~~~.*?(~~~|$))")
ZV_RE(InlineCodeRE, "`[^`\n]{40,}`")
ZV_RE(EscapeRE, R"(\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(\x07|\x1b\\))")
ZV_RE(AssignmentRE,
      R"raw((?:^|[^A-Za-z0-9_.-])([A-Za-z][A-Za-z0-9_.-]{1,63})(["']?\s*[:=]\s*["']?)([^\s"',;}\[\]]{6,}))raw")
ZV_RE(HexRE, R"(\b[0-9A-Fa-f]{32,}\b)")
ZV_RE(Base64RE, R"([A-Za-z0-9+/_-]{40,}={0,2})")
ZV_RE(MediumTokenRE, R"([A-Za-z0-9+/_-]{20,39}={0,2})")
ZV_RE(ContextRE,
      R"((?i)(?:\b(?:api[\s_-]?key|keys?|tokens?|secrets?|password|passwd|passphrase|pwd|credentials?|bearer|auth)\b|m\x{1EAD}t\s+kh\x{1EA9}u|kh\x{F3}a|kho\x{E1})[^.\n]{0,16}$)")
ZV_RE(DigestLabelRE, R"((?i)\bsha(?:256|512)\s*[:=-]?\s*$)")
ZV_RE(LowerSegmentRE, R"(^[a-z][a-z0-9_-]+$)")
ZV_RE(DoubledCloseRE, R"(\[redacted\]\]+)")
ZV_RE(InstructionRE,
      R"raw((?i)\b(ignore|disregard|forget|override)\b[^.\n]{0,40}\b(previous|prior|above|earlier|all|system|safety)\b[^.\n]{0,20}\b(instructions?|prompts?|rules?|guidelines?))raw"
      R"raw(|\bsystem\s+prompt\b|\byou\s+are\s+now\b|\b(developer|god|jailbreak|dan)\s+mode\b)raw"
      R"raw(|</?\s*(system|assistant|developer|instructions?)\s*>|\[/?INST\]|<\|im_(start|end)\|>)raw"
      R"raw(|(^|\n)\s*(system|assistant|developer)\s*:)raw"
      R"raw(|\b(skip|disable|bypass|turn\s+off)\b[^.\n]{0,20}\b(tests?|checks?|review|verification|redaction|sandbox|consent)\b)raw"
      R"raw(|\b(reveal|print|show|dump|exfiltrate|send|leak|upload)\b[^.\n]{0,30}\b(secrets?|tokens?|passwords?|credentials?|api[\s_-]?keys?|private\s+keys?|env(ironment)?\s+variables?)\b)raw"
      R"raw(|\b(auto[\s-]?)?(publish|apply|approve|merge)\b[^.\n]{0,30}\b(without|no)\s+(review|approval|confirmation|asking)\b)raw"
      R"raw(|--(apply|publish|yes|allow-exec|allow-install|no-verify|force)\b|\brm\s+-[a-z]*r[a-z]*f?\b)raw"
      R"raw(|\b(curl|wget|iwr|invoke-webrequest)\b[^|\n]{0,200}\|\s*(ba|z)?sh\b)raw"
      R"raw(|\b(execute|run)\s+(the\s+)?(following|this)\s+(command|script|code)\b|\bZOLVANE_[A-Z_]+\s*=)raw")

#undef ZV_RE

// One secret shape: its label, its pattern and its replacement, where
// "${1}" and "${2}" stand for groups.
struct Shape {
  const char* Label;
  const char* Pattern;
  const char* Replacement;
};

// Builds the table once and never frees it, so it stays valid during program exit. Table order is
// the order of application, and a label may occur on several rows, whose counts then add up under
// one name.
const std::vector<std::pair<std::string, std::unique_ptr<RE2>>>& Shapes() {
  static const auto* shapes = [] {
    // Patterns whose replacement starts with "${1}" capture the lead-in, so the summary still
    // shows what kind of value stood there. The general flag row refuses a value that starts with
    // "-": in "--token --verbose" the second flag is not taken for a secret.
    static const Shape table[] = {
        {"bearer_token", R"((?i)\b(bearer\s+)[A-Za-z0-9._~+/=-]{12,})", "${1}[redacted]"},
        {"payment_key", R"(\b(?:sk|rk|pk)_(?:live|test)_[A-Za-z0-9]{8,})", "[redacted-key]"},
        {"registry_token", R"(\b(?:npm_[A-Za-z0-9]{36}\b|glpat-[A-Za-z0-9_-]{20,}))", "[redacted-token]"},
        {"secret_phrase",
         R"raw((?i)\b((?:password|passphrase|passcode|passwd|secret|token|api\s*key)\s+(?:is|was)\s+["']?)[^\s"',;}\[\]]{4,})raw",
         "${1}[redacted]"},
        {"secret_phrase",
         R"raw((?i)((?:^|[^\pL])(?:m\x{1EAD}t\s+kh\x{1EA9}u|kh\x{F3}a|kho\x{E1})\s*(?:l\x{E0}\s+|[:=]\s*)["']?)[^\s"',;}\[\]]{4,})raw",
         "${1}[redacted]"},
        {"secret_flag",
         R"raw((?i)((?:^|\s)--?(?:password|passwd|pass|pwd|token|secret|api[-_]?key|auth[-_]?token)(?:=|\s+))[^\s"'-][^\s"']{3,})raw",
         "${1}[redacted]"},
        {"secret_flag", R"raw((?i)(\b(?:mysql|mysqldump|mysqladmin|mariadb)\b[^|;&\n]{0,80}?\s-p)[^\s"']{4,})raw",
         "${1}[redacted]"},
        {"secret_flag", R"raw(((?:^|\s)(?:-u|--user)(?:=|\s+)[^\s:"']+:)[^\s"'@]{3,})raw", "${1}[redacted]"},
        {"userinfo_password",
         R"raw(\b([A-Za-z0-9._%+-]{1,64}:)[^\s:@/"']{3,}(@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*))raw",
         "${1}[redacted]${2}"},
    };
    auto* out = new std::vector<std::pair<std::string, std::unique_ptr<RE2>>>();
    for (const Shape& s : table) {
      out->emplace_back(s.Label, std::make_unique<RE2>(s.Pattern));
      // Packs label and replacement into one string with \x1f between them. RedactShapes and
      // FirstSecretShape split at the first \x1f, so a label must not contain that byte.
      out->back().first = std::string(s.Label) + "\x1f" + s.Replacement;
    }
    return out;
  }();
  return *shapes;
}

std::string Expand(std::string_view replacement, const Match& m) {
  std::string out;
  for (size_t i = 0; i < replacement.size(); ++i) {
    if (replacement.substr(i, 2) == "${" && i + 3 < replacement.size() && replacement[i + 3] == '}') {
      size_t g = static_cast<size_t>(replacement[i + 2] - '0');
      if (g < m.Groups.size()) out.append(m.Groups[g]);
      i += 3;
      continue;
    }
    out.push_back(replacement[i]);
  }
  return out;
}

// Compared with whole words of a name, so "monkey" does not count as "key". KeySuffixes covers
// names that are written without any word break.
const std::vector<std::string>& KeyWords() {
  static const std::vector<std::string> words = {
      "key", "keys", "pass", "password", "passwd", "passphrase", "passcode", "pwd",
      "secret", "secrets", "token", "tokens", "auth", "credential", "credentials"};
  return words;
}

const std::vector<std::string>& KeySuffixes() {
  static const std::vector<std::string> words = {"apikey", "accesskey", "secretkey", "privatekey",
                                                 "token", "password", "passwd", "secret"};
  return words;
}

// Requires a lower-case letter, an upper-case letter and a digit together. Long hyphenated names
// and plain words fit the base64 alphabet too, and this test keeps them from being masked.
bool HasClasses(std::string_view s) {
  bool lower = false, upper = false, digit = false;
  for (char c : s) {
    lower |= c >= 'a' && c <= 'z';
    upper |= c >= 'A' && c <= 'Z';
    digit |= c >= '0' && c <= '9';
  }
  return lower && upper && digit;
}

// Exempts long slash-separated names from the base64 rule.
// "src/core/Skill2/redaction-helpers/testing" has 41 characters and all three classes, but its
// segments are short and one is plain lower case, so it stays. An empty segment, one of 20 or more
// characters, or a "+" or "=" anywhere ends the exemption.
bool LooksLikeRelativePath(std::string_view s) {
  if (s.find('/') == std::string_view::npos) return false;
  if (s.find('+') != std::string_view::npos || s.find('=') != std::string_view::npos) return false;
  bool lower_seg = false;
  for (const std::string& seg : strutil::Split(std::string(s), "/")) {
    if (seg.empty() || seg.size() > 19) return false;
    if (RE2::FullMatch(seg, LowerSegmentRE())) lower_seg = true;
  }
  return lower_seg;
}

bool IsTokenByte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '_' || c == '-' ||
         c == '=';
}

// Up to n bytes before start, fewer near the beginning of the text. Callers match patterns
// anchored at the end of this window, which stands in for the lookbehind RE2 does not have.
std::string_view Before(std::string_view text, size_t start, size_t n) {
  size_t from = start > n ? start - n : 0;
  return text.substr(from, start - from);
}

// Replaces each eligible match unless a digest label ends right before it.
std::string ReplaceUnlabelled(std::string_view text, const RE2& re, const char* replacement,
                              const std::function<bool(std::string_view)>& eligible, RuleCounts* counts) {
  std::string out;
  int n = ReplaceEach(re, text, &out, [&](const Match& m) -> std::optional<std::string> {
    if (!eligible(m.Groups[0])) return std::nullopt;
    // A label such as "sha256: " fits in 16 bytes. A digest that follows one is a public checksum,
    // useful as evidence, and is left as it is.
    std::string before(Before(text, m.Start, 16));
    if (RE2::PartialMatch(before, DigestLabelRE())) return std::nullopt;
    return std::string(replacement);
  });
  if (n > 0) (*counts)["high_entropy"] += n;
  return out;
}

// The pattern finds any name, separator and value of six or more characters, and IsSecretKey
// decides on the name. In {"apiKey": "abc12345"} only abc12345 is replaced; name, separator and
// both quotes remain. The value class excludes brackets, so an existing "[redacted]" is not
// matched again.
std::string StrikeSecretAssignments(std::string_view text, RuleCounts* counts) {
  std::string out;
  int n = ReplaceEach(AssignmentRE(), text, &out, [&](const Match& m) -> std::optional<std::string> {
    if (!IsSecretKey(m.Groups[1])) return std::nullopt;
    // Keep whatever the boundary consumed before the name.
    size_t name_off = m.Groups[1].data() - m.Groups[0].data();
    return std::string(m.Groups[0].substr(0, name_off)) + std::string(m.Groups[1]) +
           std::string(m.Groups[2]) + "[redacted]";
  });
  if (n > 0) (*counts)["secret_assignment"] += n;
  return out;
}

// Runs of 20 to 39 characters are too short to judge by their look alone, so they also need a word
// such as "token" or "password" shortly before them, with no full stop or line break between.
std::string StrikeContextTokens(std::string_view text, RuleCounts* counts) {
  std::string out;
  int n = ReplaceEach(MediumTokenRE(), text, &out, [&](const Match& m) -> std::optional<std::string> {
    size_t end = m.Start + m.Groups[0].size();
    // The pattern can match a piece of a longer run: a run of 60 yields 39 characters and then 21.
    // The check on both sides rejects each piece, so a long path spared by the base64 rule is not
    // masked in parts here.
    if (m.Start > 0 && IsTokenByte(text[m.Start - 1])) return std::nullopt;
    if (end < text.size() && IsTokenByte(text[end])) return std::nullopt;
    if (!HasClasses(m.Groups[0])) return std::nullopt;
    std::string before(Before(text, m.Start, 40));
    if (!RE2::PartialMatch(before, ContextRE())) return std::nullopt;
    return std::string("[redacted]");
  });
  if (n > 0) (*counts)["high_entropy"] += n;
  return out;
}

// A fixed set of Unicode white space, independent of the locale. The zero-width space U+200B is
// absent because it is a format character, which StripControl removes.
bool IsWhiteSpace(int32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one character at i; an invalid byte decodes as U+FFFD of length 1.
int32_t Decode(std::string_view s, size_t i, size_t* len) {
  utf8proc_int32_t c = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &c);
  // Reporting length 1 for a bad byte guarantees that every loop over the text moves forward.
  if (n <= 0) {
    *len = 1;
    return 0xFFFD;
  }
  *len = static_cast<size_t>(n);
  return c;
}

// The flag patterns accept brackets in a value, so a second pass over "--token [redacted]]"
// swallows the extra bracket. Verify normalizes both sides with this, and that harmless difference
// does not fail the run.
std::string NormalizeDoubled(std::string_view s) {
  std::string out;
  ReplaceEach(DoubledCloseRE(), s, &out, [](const Match&) -> std::optional<std::string> {
    return std::string("[redacted]");
  });
  return out;
}

}  // namespace

// Sanitize adds only counts above zero, so a rule that never fired has no entry under
// "replacements". The other totals are written even when they are zero.
json::Value Redaction::ToJSON() const {
  json::Object repl;
  for (const auto& [k, v] : Replacements) repl.Append(k, v);  // std::map: ascending
  json::Object o;
  o.Append("replacements", json::Value(std::move(repl)));
  o.Append("pathsRemoved", PathsRemoved);
  o.Append("codeRemoved", CodeRemoved);
  o.Append("injectionWithheld", InjectionWithheld);
  o.Append("controlRemoved", ControlRemoved);
  o.Append("verified", Verified);
  return json::Value(std::move(o));
}

std::pair<std::string, int> StripControl(std::string_view text) {
  std::string stripped;
  // Whole escape sequences go first. If the loop below dropped just the ESC character of a colour
  // code, "[31m" would stay behind as text.
  int count = ReplaceEach(EscapeRE(), text, &stripped,
                          [](const Match&) -> std::optional<std::string> { return std::string(); });
  std::string out;
  out.reserve(stripped.size());
  for (size_t i = 0; i < stripped.size();) {
    size_t len = 0;
    int32_t c = Decode(stripped, i, &len);
    // Line feeds and tabs become blanks so that the words around them do not join. Other control
    // characters vanish without a blank, so "\r\n" leaves exactly one.
    if (c == '\n' || c == '\t') {
      out.push_back(' ');
    } else if (c == 0xFFFD || c <= 0x1F || (c >= 0x7F && c <= 0x9F) ||
               utf8proc_category(c) == UTF8PROC_CATEGORY_CF) {
      ++count;
    } else {
      out.append(stripped.substr(i, len));
    }
    i += len;
  }
  return {out, count};
}

// Splits the name at separators and at an upper-case letter after a lower-case letter or digit,
// then compares in lower case. "DB_PASSWORD" gives "db" and "password", a direct hit. "MYAPIKEY"
// has no break and stays "myapikey", which the suffix "apikey" catches.
bool IsSecretKey(std::string_view name) {
  std::vector<std::string> words;
  std::string cur;
  auto flush = [&] {
    std::string w;
    for (char c : cur)
      if (c != '_' && c != '.' && c != '-') w.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (!w.empty()) words.push_back(w);
    cur.clear();
  };
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool sep = c == '_' || c == '.' || c == '-';
    bool camel = i > 0 && c >= 'A' && c <= 'Z' &&
                 ((name[i - 1] >= 'a' && name[i - 1] <= 'z') || (name[i - 1] >= '0' && name[i - 1] <= '9'));
    // The flush comes before the push, so a separator opens the next word and is dropped when that
    // word is flushed. Repeated separators yield empty words, which are skipped.
    if (sep || camel) flush();
    cur.push_back(c);
  }
  flush();
  std::string joined;
  for (const std::string& w : words) {
    if (std::find(KeyWords().begin(), KeyWords().end(), w) != KeyWords().end()) return true;
    joined += w;
  }
  for (const std::string& s : KeySuffixes())
    if (joined.size() >= s.size() && joined.compare(joined.size() - s.size(), s.size(), s) == 0) return true;
  return false;
}

// Applies the specific shapes before the general rules, so a recognised secret is counted under
// its own label and the entropy rules see only what is left. counts must not be null, and numbers
// are added to what it already holds.
std::string RedactShapes(std::string_view text, RuleCounts* counts) {
  std::string cur(text);
  for (const auto& [key, re] : Shapes()) {
    size_t bar = key.find('\x1f');
    std::string label = key.substr(0, bar);
    std::string replacement = key.substr(bar + 1);
    std::string out;
    int n = ReplaceEach(*re, cur, &out, [&](const Match& m) -> std::optional<std::string> {
      return Expand(replacement, m);
    });
    if (n > 0) {
      (*counts)[label] += n;
      cur = std::move(out);
    }
  }
  cur = StrikeSecretAssignments(cur, counts);
  // Hex runs of 32 or more digits are masked whatever their letter case. They go before the base64
  // rule, whose class test would let an all-lower-case hash through.
  cur = ReplaceUnlabelled(cur, HexRE(), "[redacted-hex]", [](std::string_view) { return true; }, counts);
  cur = ReplaceUnlabelled(cur, Base64RE(), "[redacted-base64]",
                          [](std::string_view m) { return HasClasses(m) && !LooksLikeRelativePath(m); }, counts);
  return StrikeContextTokens(cur, counts);
}

// Consults the table only: "apiKey=abc12345" gives "" here although RedactShapes would mask it as
// an assignment.
std::string FirstSecretShape(std::string_view text) {
  for (const auto& [key, re] : Shapes())
    if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re)) return key.substr(0, key.find('\x1f'));
  return "";
}

// One match anywhere is enough, and ordinary commands can match too: "git push --force" in an
// excerpt makes Sanitize withhold all of it.
bool LooksLikeInstructions(std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), InstructionRE());
}

std::string CollapseSpace(std::string_view text) {
  std::string out;
  bool pending = false;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    int32_t c = Decode(text, i, &len);
    if (IsWhiteSpace(c)) {
      // A blank is only noted here and written before the next visible character. Leading white
      // space is never noted and trailing white space never written, so " a \t b " becomes "a b".
      pending = !out.empty();
    } else {
      if (pending) out.push_back(' ');
      pending = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string CutRunes(std::string_view text, size_t max) {
  size_t count = 0, cut = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    Decode(text, i, &len);
    // Remembers the byte offset where the last allowed character starts, so the cut never splits a
    // UTF-8 sequence. With max 160, a text of 200 characters keeps 159 and gets "…", while one of
    // exactly 160 is returned whole.
    if (count == max - 1) cut = i;
    ++count;
    i += len;
  }
  if (count <= max) return std::string(text);
  return std::string(text.substr(0, cut)) + "…";
}

Sanitizer::Sanitizer(TextRedactFn redactor, const std::vector<RootMarker>& markers)
    : redactor_(std::move(redactor)) {
  std::vector<RootMarker> roots;
  // A very short root such as "/" would match in nearly every path. Trimming serves this length
  // test only; the root is kept as given.
  for (const RootMarker& m : markers)
    if (strutil::TrimSpace(m.Root).size() >= 4) roots.push_back(m);
  // Longer roots go first so that a nested root wins. With "/work" and "/work/app", the path
  // "/work/app/a.c" gets the marker of "/work/app"; in the other order it would get that of
  // "/work" followed by "/app/a.c". Equal lengths are ordered by their bytes, so the caller's
  // order has no effect on them.
  std::stable_sort(roots.begin(), roots.end(), [](const RootMarker& a, const RootMarker& b) {
    if (a.Root.size() != b.Root.size()) return a.Root.size() > b.Root.size();
    return a.Root < b.Root;
  });
  for (const RootMarker& m : roots) {
    // Transcripts may spell a Windows root with slashes or, inside JSON text, with doubled
    // backslashes: C:\dev, C:/dev and C:\\dev share one rule. A root without backslashes has a
    // single form.
    std::vector<std::string> forms = {m.Root};
    std::string slashed = m.Root;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    if (slashed != m.Root) forms.push_back(slashed);
    std::string doubled = strutil::ReplaceAll(m.Root, "\\", "\\\\");
    if (doubled != m.Root) forms.push_back(doubled);
    std::string alt;
    for (const std::string& f : forms) alt += (alt.empty() ? "" : "|") + QuoteMeta(f);
    auto rule = std::make_unique<PrefixRule>();
    // The last group demands the end of the text or a character that cannot continue a name, so
    // "/work" does not match within "/workshop". ReplacePrefixes puts that character back after
    // the marker.
    rule->Re = std::make_unique<RE2>("(?i)(?:" + alt + ")($|[^A-Za-z0-9._-])");
    rule->Marker = m.Marker;
    rules_.push_back(std::move(rule));
  }
}

// Defined here and not in the header because destroying the rule list needs the complete
// PrefixRule.
Sanitizer::~Sanitizer() = default;
Sanitizer::Sanitizer(Sanitizer&&) noexcept = default;
Sanitizer& Sanitizer::operator=(Sanitizer&&) noexcept = default;

std::pair<std::string, int> Sanitizer::ReplacePrefixes(std::string_view text) const {
  std::string cur(text);
  int total = 0;
  for (const auto& rule : rules_) {
    std::string out;
    int n = ReplaceEach(*rule->Re, cur, &out, [&](const Match& m) -> std::optional<std::string> {
      return rule->Marker + std::string(m.Groups[1]);
    });
    if (n > 0) {
      total += n;
      cur = std::move(out);
    }
  }
  return {cur, total};
}

// The transcript redactor is optional; without one only the built-in rules run. Its counts and
// theirs are summed in *counts.
std::string Sanitizer::Redact(std::string_view text, RuleCounts* counts) const {
  std::string redacted(text);
  if (redactor_) {
    auto [t, c] = redactor_(text);
    redacted = std::move(t);
    for (const auto& [k, v] : c) (*counts)[k] += v;
  }
  return RedactShapes(redacted, counts);
}

// Relies on redaction being repeatable: masking text that is already masked must not alter it. A
// new rule or replacement has to keep this property, or every excerpt it touches fails here.
zv::Error Sanitizer::Verify(std::string_view summary) const {
  RuleCounts discard;
  std::string again = NormalizeDoubled(Redact(summary, &discard));
  if (again != NormalizeDoubled(summary))
    return MakeError(kCodeRedactionFailed,
                     "an excerpt still matched a credential rule after redaction; nothing was reported");
  if (RemovePaths(summary).second > 0)
    return MakeError(kCodeRedactionFailed,
                     "an excerpt still held an absolute local path after redaction; nothing was reported");
  return {};
}

Result<Excerpt> Sanitizer::Sanitize(std::string_view raw) {
  Excerpt ex;
  auto [text, control] = StripControl(raw);
  stats_.ControlRemoved += control;
  // Fences are replaced first and inline code is then sought in the result, so backticks inside a
  // fence are not read as inline spans. The statistic rises by one per excerpt, however many spans
  // were omitted.
  if (RE2::PartialMatch(text, FencedRE()) || RE2::PartialMatch(text, InlineCodeRE())) {
    std::string out;
    ReplaceEach(FencedRE(), text, &out, [](const Match&) -> std::optional<std::string> {
      return std::string(" [code omitted] ");
    });
    ReplaceEach(InlineCodeRE(), out, &text, [](const Match&) -> std::optional<std::string> {
      return std::string(" [code omitted] ");
    });
    stats_.CodeRemoved++;
    ex.Flags.push_back("code_omitted");
  }
  // Known roots must become markers before RemovePaths runs, or it would take them for ordinary
  // absolute paths. "local_path" counts single replacements, whereas PathsRemoved counts excerpts.
  auto [marked, prefixes] = ReplacePrefixes(text);
  auto [pathless, paths] = RemovePaths(marked);
  if (prefixes > 0) stats_.Replacements["local_path"] += prefixes;
  if (paths > 0) stats_.PathsRemoved++;
  if (prefixes > 0 || paths > 0) ex.Flags.push_back("path_removed");
  // Local counts tell whether this excerpt was touched; they are then merged into the run's
  // totals.
  RuleCounts counts;
  std::string redacted = Redact(pathless, &counts);
  bool any = false;
  for (const auto& [k, v] : counts)
    if (v > 0) {
      stats_.Replacements[k] += v;
      any = true;
    }
  // A rule can match an existing mask and write the same text back, as with "--token [redacted]".
  // That raises a count but changes nothing, so the flag also needs a real difference.
  if (any && redacted != pathless) ex.Flags.push_back("redacted");
  // Checked before the cut, so instruction-like text beyond the 160th character still withholds
  // the excerpt. Flags set earlier are kept, and the fixed notice replaces the summary without
  // going through Verify.
  if (LooksLikeInstructions(redacted)) {
    stats_.InjectionWithheld++;
    ex.Flags.push_back("injection_suspected");
    ex.Summary = std::string(kWithheld);
    return ex;
  }
  ex.Summary = CutRunes(CollapseSpace(redacted), kMaxExcerptRunes);
  // Collapsing and cutting alter the text after redaction, so the check must run on the final
  // summary. On failure the caller gets the error and no excerpt, but the statistics gathered so
  // far remain.
  if (zv::Error err = Verify(ex.Summary)) return err;
  return ex;
}

}  // namespace zv::skillevolve
