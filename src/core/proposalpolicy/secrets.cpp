/*
 * Scans text for credentials and reports rule names, not the text that matched. GenericSecrets
 * decodes the text once, uses byte searches to skip pattern scans that cannot match, and gathers
 * the names in a set, so the result is sorted and free of duplicates. AssignmentRules runs on each
 * text it is given and looks for a key, a separator and a value, judging the key through the
 * policy's normalisation and stems. MultilinePasswordRule works apart from these: it collects YAML
 * password blocks and, given an earlier text, reports only when a block is not in that text.
 */
#include "core/proposalpolicy/secrets.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <unordered_map>

#include "core/proposalpolicy/chars.h"
#include "core/proposalpolicy/policy.h"

namespace zv::proposalpolicy {
namespace {

bool IsWordChar(char32_t c) { return IsASCIIAlnum(c) || c == U'_'; }
bool IsQuote(char32_t c) { return c == U'"' || c == U'\''; }
bool IsValueChar(char32_t c) {
  return !IsJSSpace(c) && c != U'"' && c != U'\'' && c != U'<' && c != U'>';
}
bool IsTokenChar(char32_t c) {
  return IsASCIIAlnum(c) || c == U'.' || c == U'_' || c == U'~' || c == U'+' || c == U'/' ||
         c == U'-';
}

// "<", "%", "{", "*", "${", or a whole upper-case $VAR.
bool IsPlaceholderAt(RunesView r, size_t v) {
  if (v >= r.size()) return false;
  char32_t c = r[v];
  if (c == U'<' || c == U'%' || c == U'{' || c == U'*') return true;
  if (c != U'$' || v + 1 >= r.size()) return false;
  char32_t n = r[v + 1];
  if (n == U'{') return true;
  if (!((n >= U'A' && n <= U'Z') || n == U'_')) return false;
  size_t k = v + 2;
  while (k < r.size() && ((r[k] >= U'A' && r[k] <= U'Z') || IsASCIIDigit(r[k]) || r[k] == U'_')) ++k;
  // The name must end where the value ends: "$TOKEN" before a quote is a placeholder, but
  // "$TOKENabc" goes on with "a" and is taken as a real value.
  return k == r.size() || !IsValueChar(r[k]);
}

bool HasBearer(RunesView r) {
  for (size_t i = 0; i + 6 <= r.size(); ++i) {
    if (!HasFoldAt(r, i, "bearer")) continue;
    if (i > 0 && IsWordChar(r[i - 1])) continue;
    size_t j = i + 6;
    if (j >= r.size() || !IsJSSpace(r[j])) continue;
    while (j < r.size() && IsJSSpace(r[j])) ++j;
    size_t k = j;
    while (k < r.size() && IsTokenChar(r[k]) && k - j < 16) ++k;
    if (k - j >= 16) return true;
  }
  return false;
}

bool HasURLCredentials(RunesView r) {
  for (size_t c = FindRunes(r, U"://"); c != RunesView::npos; c = FindRunes(r, U"://", c + 1)) {
    if (!SchemeStartBefore(r, c, 31)) continue;
    size_t j = c + 3, b = j;
    auto userStop = [](char32_t x) {
      return IsJSSpace(x) || x == U'/' || x == U'?' || x == U'#' || x == U':' || x == U'@';
    };
    while (j < r.size() && !userStop(r[j])) ++j;
    if (j == b || j >= r.size() || r[j] != U':') continue;
    b = ++j;
    while (j < r.size() && !(userStop(r[j]) && r[j] != U':')) ++j;
    if (j > b && j < r.size() && r[j] == U'@') return true;
  }
  return false;
}

// The bound on at comes first because substr throws past the end; a literal cut short by the end
// of the text compares unequal.
bool LiteralAt(RunesView r, size_t at, std::u32string_view lit) {
  return at <= r.size() && r.substr(at, lit.size()) == lit;
}

bool HasPrivateKeyBlock(RunesView r) {
  constexpr std::u32string_view kBegin = U"-----BEGIN ";
  for (size_t i = FindRunes(r, kBegin); i != RunesView::npos; i = FindRunes(r, kBegin, i + 1)) {
    size_t j = i + kBegin.size();
    // Steps over upper-case words until "PRIVATE KEY" stands at j. "RSA PRIVATE KEY-----" takes
    // one step and matches; "PUBLIC KEY-----" passes "PUBLIC ", then stops because "KEY" is not
    // followed by a space.
    for (;;) {
      if (LiteralAt(r, j, U"PRIVATE KEY")) {
        size_t e = j + 11;
        if (LiteralAt(r, e, U"-----") || LiteralAt(r, e, U" BLOCK-----")) return true;
      }
      size_t w = j;
      while (w < r.size() && ((r[w] >= U'A' && r[w] <= U'Z') || IsASCIIDigit(r[w]))) ++w;
      if (w == j || w >= r.size() || r[w] != U' ') break;
      j = w + 1;
    }
  }
  return false;
}

// "eyJ": how the base64url of a JSON object whose first key starts with a
// letter begins, as every JWT header and payload does.
constexpr std::u32string_view kJWTPrefix = U"eyJ";
// The byte spelling of kJWTPrefix. The two must stay equal, or the byte search in GenericSecrets
// would skip texts that HasJWT matches.
constexpr std::string_view kJWTBytes = "eyJ";

bool JWTInRun(RunesView run) {
  std::vector<RunesView> seg;
  size_t b = 0;
  for (size_t k = 0; k <= run.size(); ++k) {
    if (k == run.size() || run[k] == U'.') {
      seg.push_back(run.substr(b, k - b));
      b = k + 1;
    }
  }
  // Needs three segments, of which the third may be empty: "eyJaaaa.eyJbbbb." matches.
  for (size_t k = 0; k + 2 < seg.size(); ++k) {
    RunesView a = seg[k];
    size_t at;
    if (a.substr(0, 3) == kJWTPrefix) {
      at = 0;
    } else {
      // A token can be joined to earlier text by "-", itself a run character. Trying only the
      // first "-eyJ" is enough: it leaves the longest remainder, so if it fails the length test a
      // later one would too.
      size_t dash = FindRunes(a, U"-eyJ");
      if (dash == RunesView::npos) continue;
      at = dash + 1;
    }
    if (a.size() - at - 3 < 4) continue;
    if (seg[k + 1].substr(0, 3) == kJWTPrefix && seg[k + 1].size() >= 7) return true;
  }
  return false;
}

// Only the runs holding the prefix can match, so the scan goes from one
// occurrence of the prefix to the next.
bool HasJWT(RunesView r) {
  auto runChar = [](char32_t c) { return IsASCIIAlnum(c) || c == U'_' || c == U'-' || c == U'.'; };
  size_t done = 0;  // the end of the last run judged
  for (size_t at = FindRunes(r, kJWTPrefix); at != RunesView::npos; at = FindRunes(r, kJWTPrefix, at + 1)) {
    // An occurrence inside a run already judged is passed over; otherwise a long run full of
    // prefixes would be walked again for each one.
    if (at < done) continue;
    size_t b = at, e = at;
    while (b > 0 && runChar(r[b - 1])) --b;
    while (e < r.size() && runChar(r[e])) ++e;
    if (JWTInRun(r.substr(b, e - b))) return true;
    done = e;
  }
  return false;
}

struct Value {
  size_t units = 0;
  bool plainNumber = true;
};

// The run of value characters at v, counted in UTF-16 units up to 256, and
// only to 8 once it is known not to be a plain number.
bool LookValue(RunesView r, size_t v, Value* out) {
  if (v >= r.size() || IsPlaceholderAt(r, v) || !IsValueChar(r[v])) return false;
  Value val;
  for (size_t k = v; k < r.size() && IsValueChar(r[k]); ++k) {
    if (!IsASCIIDigit(r[k]) && r[k] != U'.') val.plainNumber = false;
    val.units += UTF16Units(r[k]);
    if (val.units >= 256 || (!val.plainNumber && val.units >= 8)) break;
  }
  *out = val;
  return true;
}

// An anchor or tag: "&" or "!", at most 64 units of value characters, one
// or more blanks. The position after the blanks, or npos.
size_t AnchorAt(RunesView r, size_t p) {
  if (p >= r.size() || (r[p] != U'&' && r[p] != U'!')) return RunesView::npos;
  size_t k = p + 1, units = 0;
  while (k < r.size() && IsValueChar(r[k])) {
    units += UTF16Units(r[k]);
    if (units > 64) return RunesView::npos;
    ++k;
  }
  if (k >= r.size() || !IsBlank(r[k])) return RunesView::npos;
  while (k < r.size() && IsBlank(r[k])) ++k;
  return k;
}

// Collects up to three candidate starts: after the blanks, after one anchor or tag, and after two.
// The last is tried first, so "!!str &a hunter22" yields "hunter22"; if nothing usable follows, as
// in "&abc <x>", the anchor text itself becomes the value.
bool ValueAfter(RunesView r, size_t p, Value* out, size_t* start) {
  while (p < r.size() && IsBlank(r[p])) ++p;
  size_t starts[3] = {p, 0, 0};
  size_t count = 1;
  for (size_t a = AnchorAt(r, p); a != RunesView::npos && count < 3; a = AnchorAt(r, a)) {
    starts[count++] = a;
  }
  for (size_t c = count; c-- > 0;) {
    size_t v = starts[c];
    if (v < r.size() && IsQuote(r[v]) && LookValue(r, v + 1, out)) {
      *start = v + 1;
      return true;
    }
    if (LookValue(r, v, out)) {
      *start = v;
      return true;
    }
  }
  return false;
}

// Whether the key at i opens its line, after optional blanks, "export" and one quote. The walk
// back covers at most 80 units; if it meets no line feed, the point it reached is treated as the
// line start.
bool DotenvLineStart(RunesView r, size_t i) {
  size_t line = i, units = 0;
  while (line > 0) {
    size_t u = UTF16Units(r[line - 1]);
    if (units + u > 80) break;
    if (r[line - 1] == U'\n') break;
    units += u;
    --line;
  }
  size_t p = line;
  while (p < i && IsBlank(r[p])) ++p;
  if (LiteralAt(r, p, U"export") && p + 6 < r.size() && IsBlank(r[p + 6])) {
    p += 6;
    while (p < r.size() && IsBlank(r[p])) ++p;
  }
  return i == p || (i == p + 1 && IsQuote(r[p]));
}

bool IsKeyChar(char32_t c) { return IsASCIIAlnum(c) || c == U'_' || c == U'-' || c == U'.'; }

// The assignment rules in one scan; adds what matches to found.
void AssignmentRules(RunesView r, std::set<std::string>* found) {
  size_t keyRunEnd = 0;  // where the key run holding the last start ended
  // Longer separators come first: with ":" ahead of ":=", the "=" would be read as the first
  // character of the value. A separator that yields no value lets the next one try.
  constexpr std::u32string_view kSeparators[] = {U":=", U"=>", U":", U"="};
  size_t i = 0;
  while (i < r.size()) {
    size_t next = i + 1;
    // "-" may stand before a start although it is a key character, so when "x-api-key" leads to no
    // assignment, "api-key" and "key" are tried as well.
    if (i > 0 && (IsASCIIAlnum(r[i - 1]) || r[i - 1] == U'_' || r[i - 1] == U'.')) {
      i = next;
      continue;
    }
    size_t k = IsQuote(r[i]) ? i + 1 : i;
    if (k >= r.size() || !(IsASCIILetter(r[k]) || r[k] == U'_')) {
      i = next;
      continue;
    }
    // A start inside the run already walked reuses its end; walking again from each dash would
    // make the cost of "a-a-a-a" grow with the square of its length.
    size_t e = k < keyRunEnd ? keyRunEnd : k;
    while (e < r.size() && IsKeyChar(r[e])) ++e;
    keyRunEnd = e;
    if (e - k > 128) {
      i = next;
      continue;
    }
    size_t j = e;
    // The optional quote and "]" let index forms through: in cfg["password"] = "x" the key ends at
    // the quote and the scan goes on to "=".
    if (j < r.size() && IsQuote(r[j])) ++j;
    if (j < r.size() && r[j] == U']') ++j;
    while (j < r.size() && IsBlank(r[j])) ++j;
    Value val;
    size_t valueStart = 0;
    std::u32string_view sep;
    // Every separator starts with ":" or "=".
    const bool maySeparate = j < r.size() && (r[j] == U':' || r[j] == U'=');
    for (std::u32string_view s : kSeparators) {
      if (!maySeparate) break;
      if (LiteralAt(r, j, s) && ValueAfter(r, j + s.size(), &val, &valueStart)) {
        sep = s;
        break;
      }
    }
    if (sep.empty()) {
      i = next;
      continue;
    }
    if (!val.plainNumber) {
      std::string normalized;
      // The key holds only ASCII letters, digits, "_", "-" and ".", so NormalizeKey can refuse it
      // here only for its length.
      std::string key = FromRunes(r.substr(k, e - k));
      KeyKind kind = NormalizeKey(key, &normalized) ? NormalizedKeyKind(normalized, false)
                                                   : KeyKind::kSecret;
      if (kind == KeyKind::kPassword) {
        if (val.units >= 4) found->insert(std::string(kRulePassword));
      } else if (val.units >= 8) {
        // This rule takes stems wherever they stand, so it is limited to "=" at a line start, and
        // it wins over the assignment rule. If "token" is a stem and qualifiers cannot spell
        // "forci", TOKEN_FOR_CI=abcdefgh matches only here.
        if (sep == U"=" && DotenvLineStart(r, i) && SecretKeyKind(key, true) != KeyKind::kNone) {
          found->insert(std::string(kRuleDotenv));
        } else if (kind == KeyKind::kSecret) {
          found->insert(std::string(kRuleAssignment));
        }
      }
    }
    // Goes on from the start of the value, not its end, so a value that is itself an assignment is
    // judged too: "url=password=hunter22" is scanned again from "password".
    i = std::max(valueStart, i + 1);
  }
}

// ---- password blocks ----

struct Lines {
  RunesView r;
  size_t End(size_t s) const {
    size_t e = FindRune(r, U'\n', s);
    return e == RunesView::npos ? r.size() : e;
  }
};

bool BlankOnly(RunesView r, size_t s, size_t e) {
  for (size_t k = s; k < e; ++k) {
    if (!IsBlank(r[k])) return false;
  }
  return true;
}

// Nothing, a "#" comment, or "|"/">" with indicators, blanks and an
// optional comment, up to the end of the line.
bool BlockTail(RunesView r, size_t p, size_t end) {
  if (p == end || r[p] == U'#') return true;
  if (r[p] != U'|' && r[p] != U'>') return false;
  size_t q = p + 1;
  while (q < end && (r[q] == U'+' || r[q] == U'-' || IsASCIIDigit(r[q]))) ++q;
  while (q < end && IsBlank(r[q])) ++q;
  return q == end || r[q] == U'#';
}

// Up to two anchors or tags, every split of their value characters tried,
// then a block tail. memo caches the tail answer per position.
bool AnchorsThenTail(RunesView r, size_t p, size_t end, int left,
                     std::unordered_map<size_t, bool>* memo) {
  auto it = memo->find(p);
  bool tail = it != memo->end() ? it->second : ((*memo)[p] = BlockTail(r, p, end));
  if (tail) return true;
  if (left == 0 || p >= end || (r[p] != U'&' && r[p] != U'!')) return false;
  size_t units = 0;
  for (size_t k = p + 1;; ++k) {
    // Blanks are optional here, unlike in AnchorAt: "&a|" passes by ending the anchor after "a"
    // and taking "|" as the tail.
    size_t q = k;
    while (q < end && IsBlank(r[q])) ++q;
    if (AnchorsThenTail(r, q, end, left - 1, memo)) return true;
    if (k >= end || !IsValueChar(r[k])) return false;
    units += UTF16Units(r[k]);
    if (units > 64) return false;
  }
}

bool EndsWithFold(RunesView key, std::string_view word) {
  return key.size() >= word.size() && HasFoldAt(key, key.size() - word.size(), word);
}

// Strictly deeper than indent: the line repeats it character for character and then has one more
// blank. The length test keeps that blank's index inside the line.
bool StartsWithIndent(RunesView r, size_t s, size_t e, RunesView indent) {
  return e - s > indent.size() && r.substr(s, indent.size()) == indent && IsBlank(r[s + indent.size()]);
}

// One key line with its value lines. The text from start up to end is what gets compared, and
// nextLine is where the scan resumes. counted is false for a placeholder or a value under four
// units, whose lines are still passed over.
struct Block {
  size_t start = 0, end = 0, nextLine = 0;
  bool counted = false;
};

bool YamlBlockAt(RunesView r, size_t s, Block* out) {
  Lines lines{r};
  size_t lineEnd = lines.End(s);
  size_t j = s;
  while (j < lineEnd && IsBlank(r[j])) ++j;
  // Taken before the list dashes are skipped, so for a "- password: |" line indented by two
  // blanks, value lines need at least three.
  RunesView indent = r.substr(s, j - s);
  while (j + 1 < lineEnd && r[j] == U'-' && IsBlank(r[j + 1])) {
    j += 2;
    while (j < lineEnd && IsBlank(r[j])) ++j;
  }
  if (j < lineEnd && IsQuote(r[j])) ++j;
  size_t kb = j;
  while (j < lineEnd && (IsASCIIAlnum(r[j]) || r[j] == U'_' || r[j] == U'-')) ++j;
  RunesView key = r.substr(kb, j - kb);
  if (!(EndsWithFold(key, "password") || EndsWithFold(key, "passwd") ||
        EndsWithFold(key, "passphrase") || EndsWithFold(key, "pwd"))) {
    return false;
  }
  if (j < lineEnd && IsQuote(r[j])) ++j;
  while (j < lineEnd && IsBlank(r[j])) ++j;
  if (j >= lineEnd || r[j] != U':') return false;
  if (lineEnd == r.size()) return false;  // the key line must end with a line feed
  ++j;
  while (j < lineEnd && IsBlank(r[j])) ++j;
  std::unordered_map<size_t, bool> memo;
  // A value on the key line itself, as in "password: hunter22", fails here; that form belongs to
  // AssignmentRules.
  if (!AnchorsThenTail(r, j, lineEnd, 2, &memo)) return false;
  // The first value line, past lines of blanks only.
  size_t ls = lineEnd + 1;
  for (;;) {
    if (ls >= r.size()) return false;
    size_t le = lines.End(ls);
    if (BlankOnly(r, ls, le)) {
      if (le == r.size()) return false;
      ls = le + 1;
      continue;
    }
    if (!StartsWithIndent(r, ls, le, indent)) return false;
    size_t fb = ls;
    while (fb < le && IsBlank(r[fb])) ++fb;
    if (IsJSSpace(r[fb])) return false;
    break;
  }
  size_t blockEnd = lineEnd;
  size_t nextLine = r.size();
  for (size_t cur = ls; cur < r.size();) {
    size_t le = lines.End(cur);
    // Blank lines inside or after the value belong to the block, except a last line of blanks
    // without a line feed.
    bool take = StartsWithIndent(r, cur, le, indent) || (BlankOnly(r, cur, le) && le < r.size());
    if (!take) {
      nextLine = cur;
      break;
    }
    blockEnd = le;
    nextLine = le < r.size() ? le + 1 : r.size();
    cur = nextLine;
  }
  RunesView value = TrimJS(r.substr(lineEnd + 1, blockEnd - (lineEnd + 1)));
  size_t units = 0;
  for (char32_t c : value) units += UTF16Units(c);
  size_t vp = !value.empty() && IsQuote(value[0]) ? 1 : 0;
  out->start = s;
  out->end = blockEnd;
  out->nextLine = nextLine;
  out->counted = units >= 4 && !IsPlaceholderAt(value, vp);
  return true;
}

// The blocks are copies, because MultilinePasswordRule passes a temporary that is gone once its
// statement ends. nextLine lies past the key line, so the loop moves forward each time.
std::vector<Runes> PasswordBlocks(RunesView r) {
  std::vector<Runes> blocks;
  size_t s = 0;
  while (s < r.size() || (s == 0 && r.empty())) {
    Block b;
    if (YamlBlockAt(r, s, &b)) {
      if (b.counted) blocks.emplace_back(r.substr(b.start, b.end - b.start));
      if (b.nextLine >= r.size()) break;
      s = b.nextLine;
      continue;
    }
    size_t e = FindRune(r, U'\n', s);
    if (e == RunesView::npos) break;
    s = e + 1;
  }
  return blocks;
}

// ASCII bytes decode to themselves and never sit inside a multi-byte
// sequence, so a rule that needs an ASCII trigger can only match when the
// UTF-8 bytes hold it; these tell which rules to skip without a pass over
// the code points.
bool BytesHold(std::string_view text, std::string_view lit) {
  return text.find(lit) != std::string_view::npos;
}

// word is lower-case ASCII letters, so setting bit 5 folds exactly them.
// Sixteen bytes without word's first letter are passed over at once.
bool BytesHoldFold(std::string_view text, std::string_view word) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  const auto first = static_cast<unsigned char>(word[0]);
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (i + sizeof(Bytes) <= text.size()) {
      Bytes v;
      __builtin_memcpy(&v, text.data() + i, sizeof v);
      const auto hit = (v | 0x20) == first;
      uint64_t words[2];
      __builtin_memcpy(words, &hit, sizeof words);
      // A byte equal to first compares as all ones, so two zero words mean that none of the 16
      // bytes can start a match. Adding 15 and the loop's own step moves on by 16; otherwise the
      // compare below tests position i alone.
      if ((words[0] | words[1]) == 0) {
        i += sizeof(Bytes) - 1;
        continue;
      }
    }
    size_t k = 0;
    while (k < word.size() && (static_cast<unsigned char>(text[i + k]) | 0x20) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> GenericSecrets(std::string_view text) {
  // The buffer is shared by the calls on one thread; r views it and is valid only until the next
  // call refills it.
  thread_local Runes decoded;
  ToRunesInto(text, &decoded);
  const RunesView r = decoded;
  std::set<std::string> found;
  if (BytesHoldFold(text, "bearer") && HasBearer(r)) found.insert(std::string(kRuleBearer));
  if (BytesHold(text, "://") && HasURLCredentials(r)) found.insert(std::string(kRuleURLCredentials));
  if (BytesHold(text, "-----BEGIN ") && HasPrivateKeyBlock(r)) {
    found.insert(std::string(kRulePrivateKey));
  }
  if (BytesHold(text, kJWTBytes) && HasJWT(r)) found.insert(std::string(kRuleJWT));
  AssignmentRules(r, &found);
  return {found.begin(), found.end()};
}

// An empty string means no finding. Without an earlier text one counted block is enough; with it,
// a block is new unless the same characters, key line and trailing blank lines included, form a
// block there, so moving a block unchanged reports nothing.
std::string MultilinePasswordRule(std::optional<std::string_view> earlier, std::string_view text) {
  const std::vector<Runes> now = PasswordBlocks(ToRunes(text));
  if (now.empty()) return "";
  if (!earlier) return std::string(kRulePassword);
  const std::vector<Runes> before = PasswordBlocks(ToRunes(*earlier));
  for (const Runes& b : now) {
    if (std::find(before.begin(), before.end(), b) == before.end()) return std::string(kRulePassword);
  }
  return "";
}

}  // namespace zv::proposalpolicy
