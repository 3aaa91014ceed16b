/*
 * Reduces a user's intent to a short keyword query, sends it to a cloud catalog and turns the hits
 * into candidates. DeriveCloudQuery cleans the text, applies the RedactionRules patterns to the
 * whole of it, drops further tokens line by line in RedactLine, and lets KeywordQuery pick the
 * words that remain. Discover runs that first and gives the searcher nothing but the resulting
 * query, then passes hits through FromHit. CloudQualifies is a separate test on a local route
 * result, which Discover does not make itself.
 */
#include "core/skillroute/cloud.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <memory>
#include <set>

#include "base/strutil/strutil.h"
#include "base/strutil/unicodecase.h"
#include "core/skillroute/identity.h"
#include "core/skillroute/terms.h"

namespace zv::skillroute {
namespace {

struct RedactionRule {
  std::string_view kind;
  std::shared_ptr<const RE2> re;
};

// RE2 objects cannot be copied, so a shared pointer lets the rules sit in a vector built from a
// list.
std::shared_ptr<const RE2> Compile(const char* pattern) {
  return std::make_shared<const RE2>(pattern);
}

// The rules in the order they apply; each match becomes one space.
const std::vector<RedactionRule>& RedactionRules() {
  // The order matters: fences go before single backticks, which would otherwise take a fence apart
  // and leave its contents behind. An unclosed fence or key block runs to the end of the text.
  static const std::vector<RedactionRule> rules = {
      {"code", Compile(R"(```(?s:.*?)(?:```|\z))")},
      {"code", Compile(R"(~~~(?s:.*?)(?:~~~|\z))")},
      {"code", Compile("`[^`\\n]*`?")},
      {"secret", Compile(R"(-----BEGIN [A-Z0-9 ]+-----(?s:.*?)(?:-----END [A-Z0-9 ]+-----|\z))")},
      {"secret", Compile(R"((?i)\b(?:bearer|basic)\s+[A-Za-z0-9._~+/=-]{8,})")},
      {"secret", Compile(R"(\b(?:sk|pk|rk)-[A-Za-z0-9_-]{8,})")},
      {"secret", Compile(R"(\b(?:gh[pousr]_[A-Za-z0-9]{10,}|github_pat_[A-Za-z0-9_]{10,}|)"
                         R"(glpat-[A-Za-z0-9_-]{10,}|npm_[A-Za-z0-9]{20,}|xox[abprs]-[A-Za-z0-9-]{8,}|)"
                         R"(AKIA[A-Z0-9]{12,}|AIza[A-Za-z0-9_-]{20,}))")},
      {"secret", Compile(R"(\beyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{5,}(?:\.[A-Za-z0-9_-]+)?)")},
      {"secret", Compile(R"((?i)\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)")},
      {"url", Compile(R"((?i)\b[a-z][a-z0-9+.-]*://\S*)")},
      {"url", Compile(R"((?i)\bwww\.\S+)")},
      {"email", Compile(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*)")},
      {"number", Compile(R"(\d{7,})")},
  };
  return rules;
}

const RE2& IPv4() {
  // Checks the shape only, not that each number is at most 255. A port may follow.
  static const RE2 re(R"(\d{1,3}(?:\.\d{1,3}){3}(?::\d{1,5})?)");
  return re;
}
const RE2& IPv6() {
  // A loose shape: groups may be empty and one colon is enough, so a time such as 10:30 also
  // counts as an address.
  static const RE2 re(R"([0-9A-Fa-f]{0,4}(?::[0-9A-Fa-f]{0,4}){1,6}(?:%[A-Za-z0-9._-]+)?)");
  return re;
}

struct SecretWord {
  std::string_view word;
  bool strong;
};
// These must equal a whole word part, so "monkey" does not match "key". The words in
// kContainedWords match anywhere inside a part, as in "mypassword".
constexpr SecretWord kSecretWords[] = {
    {"password", true}, {"passwords", true}, {"passwd", true}, {"passphrase", true},
    {"passcode", true}, {"pwd", true}, {"pass", true}, {"pin", true},
    {"secret", false}, {"secrets", false}, {"token", false}, {"tokens", false},
    {"apikey", false}, {"key", false}, {"keys", false}, {"auth", false},
    {"authorization", false}, {"bearer", false}, {"credential", false}, {"credentials", false},
    {"cookie", false}, {"cookies", false}, {"session", false}, {"sessions", false},
    {"private", false}, {"otp", false}};
constexpr SecretWord kContainedWords[] = {{"password", true}, {"passwd", true}, {"passphrase", true},
                                          {"passcode", true}, {"secret", false}, {"token", false}};

// A window this long covers the rest of the sentence and of the line.
constexpr int kStrongWindow = 1073741824;
// Counts the following tokens that hold a letter or digit. In "key is abc for resizing", the words
// "is", "abc" and "for" go and "resizing" is judged on its own.
constexpr int kWeakWindow = 3;

bool IsLowerA(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpperA(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigitA(char c) { return c >= '0' && c <= '9'; }
// These tests cover ASCII only and ignore the locale; bytes of a multi-byte character are neither
// letters nor digits.
bool IsAlnumA(char c) { return IsLowerA(c) || IsUpperA(c) || IsDigitA(c); }
bool IsHexA(char c) { return IsDigitA(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Splits at a lower-to-upper step, after a run of digits, and before the last capital of a run
// that a lower-case letter follows. "userAPIKey" gives "user", "API", "Key", and "2faToken" gives
// "2", "fa", "Token".
std::vector<std::string> CamelParts(std::string_view piece) {
  std::vector<std::string> parts;
  std::string cur;
  for (size_t i = 0; i < piece.size(); ++i) {
    char c = piece[i];
    if (!cur.empty()) {
      char p = piece[i - 1];
      bool split = (IsLowerA(p) && IsUpperA(c)) || (IsDigitA(p) && !IsDigitA(c)) ||
                   (IsUpperA(p) && IsUpperA(c) && i + 1 < piece.size() && IsLowerA(piece[i + 1]));
      if (split) {
        parts.push_back(std::move(cur));
        cur.clear();
      }
    }
    cur += c;
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

// 0: names no secret; else the window it opens.
int SecretIdentifier(std::string_view token) {
  // Cuts the token at everything but ASCII letters and digits, then judges the camel-case parts of
  // each piece. "DB_PASSWORD=x" is read as "DB", "PASSWORD" and "x", and the second opens the
  // strong window. One strong word is enough, whatever else the token holds.
  bool any = false, strong = false;
  std::string piece;
  auto judge = [&](const std::string& p) {
    for (const std::string& part : CamelParts(p)) {
      std::string lower = strutil::ToLower(part);
      for (const SecretWord& w : kSecretWords) {
        if (lower == w.word) any = true, strong = strong || w.strong;
      }
      for (const SecretWord& w : kContainedWords) {
        if (lower.find(w.word) != std::string::npos) any = true, strong = strong || w.strong;
      }
    }
  };
  for (char c : token) {
    if (IsAlnumA(c)) {
      piece += c;
    } else if (!piece.empty()) {
      judge(piece);
      piece.clear();
    }
  }
  if (!piece.empty()) judge(piece);
  if (!any) return 0;
  return strong ? kStrongWindow : kWeakWindow;
}

// Returns a view into s, empty when s holds nothing but the trimmed characters.
std::string_view Trim(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// Unlike kPathTrim this keeps dots and colons, because an address such as ::1 may start with them.
constexpr std::string_view kAddressTrim = "\"'()[]{}<>,;!?";
constexpr std::string_view kPathTrim = "\"'()[]{}<>,;!?.:";

bool IsAddress(std::string_view t) {
  if (RE2::FullMatch(t, IPv4())) return true;
  // The pattern accepts empty groups, so a hex digit is required; otherwise a lone ":" would pass
  // as an address.
  return t.find(':') != std::string_view::npos && std::any_of(t.begin(), t.end(), IsHexA) &&
         RE2::FullMatch(t, IPv6());
}

bool IsWordByte(char c) { return IsAlnumA(c) || c == '_'; }

// Takes a slash or backslash anywhere, a leading "~", a drive letter with a colon, or a dot
// between word characters. So "config.yaml" and "and/or" are paths, while "done." is not, as its
// dot is trimmed before the call.
bool IsPath(std::string_view core) {
  if (core.empty()) return false;
  if (core.find_first_of("/\\") != std::string_view::npos || core[0] == '~') return true;
  if (core.size() >= 2 && (IsLowerA(core[0]) || IsUpperA(core[0])) && core[1] == ':') return true;
  // The bounds leave a neighbour on both sides of i, and writing i + 1 on the left keeps a
  // one-character core from wrapping around.
  for (size_t i = 1; i + 1 < core.size(); ++i) {
    if (core[i] == '.' && IsWordByte(core[i - 1]) && IsWordByte(core[i + 1])) return true;
  }
  return false;
}

// Only s is lowered, so prefix must be given in lower case.
bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strutil::ToLower(s.substr(0, prefix.size())) == prefix;
}

// Judges by known key prefixes first and then by the mix of characters. It leans towards dropping:
// an ordinary word lost costs a keyword, while a secret kept would be sent.
bool RandomLooking(std::string_view token, std::string_view core) {
  std::string_view end = token.substr(0, token.find_last_not_of(kPathTrim) + 1);
  if (token.find_last_not_of(kPathTrim) == std::string_view::npos) end = {};
  // A trailing "=" is taken for the padding of encoded data, even with punctuation after it.
  if (!end.empty() && end.back() == '=') return true;
  for (std::string_view p : {"sk", "pk", "rk"}) {
    if (StartsWithFold(core, p) && core.size() > 2 && (core[2] == '-' || core[2] == '_')) return true;
  }
  for (std::string_view p : {"ghp_", "gho_", "ghs_"}) {
    if (StartsWithFold(core, p)) return true;
  }
  for (std::string_view p : {"xoxb-", "xoxp-", "xoxa-"}) {
    if (StartsWithFold(core, p)) return true;
  }
  if (core.size() > 4 && core.substr(0, 4) == "AKIA" && (IsUpperA(core[4]) || IsDigitA(core[4]))) return true;
  bool allHex = !core.empty(), hasLower = false, innerUpper = false, letters = false, digits = false;
  bool b64 = !core.empty(), onlyLetters = !core.empty();
  for (size_t i = 0; i < core.size(); ++i) {
    char c = core[i];
    allHex = allHex && IsHexA(c);
    hasLower = hasLower || IsLowerA(c);
    innerUpper = innerUpper || (i > 0 && IsUpperA(c));
    letters = letters || IsLowerA(c) || IsUpperA(c);
    digits = digits || IsDigitA(c);
    b64 = b64 && (IsAlnumA(c) || c == '+' || c == '/' || c == '_' || c == '-');
    onlyLetters = onlyLetters && (IsLowerA(c) || IsUpperA(c));
  }
  if (core.size() >= 16 && allHex) return true;
  // A capital after the first character together with any lower-case letter is enough, so "GitHub"
  // is dropped while "Resize" and "README" pass.
  if (hasLower && innerUpper) return true;
  // Letters mixed with digits count from eight characters: "python3" passes and "python312" does
  // not.
  if (core.size() >= 8 && letters && digits) return true;
  // Spares long ordinary words from the last test. "documentation" passes, while "pre-processing",
  // 14 characters with a hyphen, is dropped.
  bool plainWord = onlyLetters && hasLower && !innerUpper;
  return core.size() >= 12 && b64 && !plainWord;
}

bool EndsSentence(std::string_view token) {
  // Looks past closing quotes and brackets, so a full stop inside them still ends the sentence.
  size_t e = token.find_last_not_of("\"')]}");
  if (e == std::string_view::npos) return false;
  char c = token[e];
  return c == '.' || c == '!' || c == '?' || c == ';';
}

bool HasAlnum(std::string_view t) { return std::any_of(t.begin(), t.end(), IsAlnumA); }

// One line's tokens with secrets, addresses and paths taken out.
void RedactLine(std::string_view line, std::vector<std::string>* kept, std::set<std::string>* kinds) {
  // The window is local, so a secret word affects only its own line. From "my password hunter two.
  // resize images" the words "my", "resize" and "images" are kept.
  int window = 0;
  for (const std::string& token : strutil::Fields(line)) {
    // Tested before the window, so that a secret word met inside an open window sets a window of
    // its own.
    if (int opens = SecretIdentifier(token); opens > 0) {
      kinds->insert("secret");
      window = opens;
    } else if (window > 0) {
      kinds->insert("secret");
      // A token of punctuation alone is dropped without using up the window: in "token = abc" the
      // "=" leaves it at 3 and "abc" takes it to 2.
      if (HasAlnum(token)) --window;
    } else if (IsAddress(Trim(token, kAddressTrim))) {
      kinds->insert("address");
    } else if (std::string_view core = Trim(token, kPathTrim); IsPath(core)) {
      kinds->insert("path");
    } else if (RandomLooking(token, core)) {
      kinds->insert("secret");
    } else {
      kept->push_back(token);
    }
    // Runs for the secret word itself as well, so "password." closes the window it has just
    // opened.
    if (EndsSentence(token)) window = 0;
  }
}

bool Keyword(std::string_view w) {
  if (w.size() < 2 || w.size() > 24 || IsStopWord(w)) return false;
  size_t digits = static_cast<size_t>(std::count_if(w.begin(), w.end(), IsDigitA));
  // Up to two digits are allowed beside letters: "mp3" passes, "h264" and "42" do not.
  if (digits == w.size() || digits > 2) return false;
  // Eight or more hex characters look like a hash or an id, even when they spell something, as
  // "deadbeef" does.
  if (w.size() >= 8 && std::all_of(w.begin(), w.end(), IsHexA)) return false;
  return true;
}

std::string KeywordQuery(const std::string& text) {
  const std::string lower = strutil::ToLowerUnicode(text);
  std::vector<std::string> seen;
  std::string query, cur;
  // Ends the current word. Returns false only when adding it would pass kMaxCloudQueryBytes;
  // rejected and repeated words return true and are skipped.
  auto take = [&]() -> bool {
    if (cur.empty()) return true;
    std::string w = std::move(cur);
    cur.clear();
    if (!Keyword(w) || std::find(seen.begin(), seen.end(), w) != seen.end()) return true;
    size_t len = query.size() + (query.empty() ? 0 : 1) + w.size();
    if (len > kMaxCloudQueryBytes) return false;
    if (!query.empty()) query += ' ';
    query += w;
    seen.push_back(std::move(w));
    return true;
  };
  // Bytes outside a-z and 0-9 end a word, those of accented letters included, so "naïve" becomes
  // "na" and "ve". At the size limit the search for words stops; later, shorter ones are not
  // tried.
  for (char c : lower) {
    if (IsLowerA(c) || IsDigitA(c)) {
      cur += c;
    } else if (!take()) {
      return query;
    }
  }
  // The last word has no separator after it. The result does not matter here, since the query is
  // returned either way.
  take();
  return query;
}

bool IsFormatChar(char32_t c) {
  return c > 0x7F && utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_CF;
}

// Drops invisible format characters such as the zero-width space, so that a word split by one is
// whole again when the secret and keyword rules see it.
std::string StripFormat(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    size_t n = strutil::DecodeRune(s.substr(i), &c);
    if (n == 0) {
      // A byte that does not decode is copied as it is, and stepping over it keeps the loop
      // moving.
      out += s[i++];
      continue;
    }
    if (!IsFormatChar(c)) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::optional<CloudCandidate> FromHit(const CloudHit& hit) {
  CloudCandidate c;
  c.Slug = std::string(strutil::TrimSpace(hit.Slug));
  // The slug goes into the suggested commands, so a hit without a valid one is dropped altogether.
  if (!IsRuntimeID(c.Slug)) return std::nullopt;
  c.Name = CleanField(hit.Name, kMaxCloudFieldBytes);
  if (c.Name.empty()) c.Name = c.Slug;
  c.Intent = IntentLine(hit.Description);
  c.Author = CleanField(hit.Author, kMaxCloudFieldBytes);
  c.Category = CleanField(hit.Category, kMaxCloudFieldBytes);
  c.RiskLabel = CleanField(hit.RiskLabel, kMaxCloudFieldBytes);
  c.Paid = hit.Paid;
  std::string identity(strutil::TrimSpace(hit.Identity));
  // The maker's own publisher is never taken from a registry hit.
  if (!identity.empty() && !ValidateIdentity(identity) && !strutil::HasPrefix(identity, "@zolvane/")) {
    // Reached only when the identity is present and ValidateIdentity returns nothing. Otherwise
    // Identity stays empty and the commands carry a <publisher> placeholder for the user to fill
    // in.
    c.Identity = identity;
    c.NextSteps = {"zv skills inspect " + identity, "zv skills install " + identity + " --dry-run"};
  } else {
    c.NextSteps = {"zv skills inspect @<publisher>/" + c.Slug,
                   "zv skills install @<publisher>/" + c.Slug + " --dry-run"};
  }
  return c;
}

}  // namespace

bool CloudQualifies(const RouteResult& r) {
  if (!r.Explicit.empty() || !r.Errors.empty()) return false;
  if (r.Outcome == kOutcomeNone) return true;
  if (r.Outcome != kOutcomeClarify) return false;
  // A clarify outcome qualifies only while none of its candidates is installed; an empty candidate
  // list qualifies too.
  return std::none_of(r.Candidates.begin(), r.Candidates.end(),
                      [](const Candidate& c) { return c.States.Installed; });
}

CloudQuery DeriveCloudQuery(std::string_view intent) {
  // "\r\n" is replaced first; the other way round each such line end would become two.
  std::string text = strutil::ReplaceAll(strutil::ReplaceAll(intent, "\r\n", "\n"), "\r", "\n");
  std::vector<std::string> lines = strutil::Split(text, "\n");
  for (std::string& line : lines) {
    // Tabs become spaces before control characters are stripped, so that the words on either side
    // cannot run together.
    std::replace(line.begin(), line.end(), '\t', ' ');
    line = StripFormat(StripControl(line));
  }
  // The lines are joined again because fenced code and key blocks can span several of them.
  text = strutil::Join(lines, "\n");
  std::set<std::string> kinds;
  for (const RedactionRule& rule : RedactionRules()) {
    // Replacing with a space rather than nothing keeps the text on both sides of a match from
    // merging into a new word.
    if (RE2::GlobalReplace(&text, *rule.re, " ") > 0) kinds.insert(std::string(rule.kind));
  }
  std::vector<std::string> kept;
  for (const std::string& line : strutil::Split(text, "\n")) RedactLine(line, &kept, &kinds);
  CloudQuery q;
  q.query = KeywordQuery(strutil::Join(kept, " "));
  // The set has already sorted the kinds and removed repeats, so the list tells what was taken out
  // but not how often.
  q.redactions.assign(kinds.begin(), kinds.end());
  return q;
}

CloudDiscovery Discover(const ctx::Context& ctx, std::string_view intent, std::string_view host,
                        const CloudSearcher* searcher) {
  CloudQuery q = DeriveCloudQuery(intent);
  CloudDiscovery d;
  d.Host = std::string(host);
  // Filled in before the early returns, so the caller learns what was redacted even when nothing
  // is sent.
  d.Redactions = q.redactions;
  if (q.query.empty()) {
    d.Errors.push_back(
        Diagnostic{"cloud.query_empty", "no keywords remained after redaction, so nothing was sent", {}});
    return d;
  }
  if (searcher == nullptr) {
    d.Errors.push_back(Diagnostic{"cloud.unavailable", "no cloud catalog is configured", {}});
    return d;
  }
  // Set only when a search is about to be made, so after either early return above it has not been
  // filled in.
  d.SentQuery = q.query;
  Result<std::vector<CloudHit>> hits = searcher->Search(ctx, q.query, kMaxCloudHits);
  if (!hits.ok()) {
    // The searcher's own text may echo the query or the service's details.
    d.Status = std::string(kCloudFailed);
    d.Errors.push_back(
        Diagnostic{"cloud.unavailable", "the cloud catalog search failed; the local answer stands", {}});
    return d;
  }
  d.Status = std::string(kCloudSearched);
  for (const CloudHit& hit : hits.value()) {
    // The limit is on accepted candidates, so a hit that FromHit rejects takes no place. It also
    // holds when the searcher returns more than it was asked for.
    if (d.Candidates.size() >= static_cast<size_t>(kMaxCloudHits)) break;
    if (std::optional<CloudCandidate> c = FromHit(hit)) d.Candidates.push_back(std::move(*c));
  }
  return d;
}

}  // namespace zv::skillroute
