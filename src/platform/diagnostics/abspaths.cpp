// Absolute path redaction, its JSON form, and the strike of marker paths that
// climb above their root.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "platform/diagnostics/internal.h"
#include "platform/diagnostics/redact.h"

namespace zv::diagnostics {
namespace internal {
namespace {

// HTML tag names whose tags may wrap a path in rendered text.
constexpr std::string_view kTags =
    "a|b|i|u|s|em|strong|small|mark|code|pre|kbd|samp|tt|var|span|p|div|li|ul|ol|td|th|tr|"
    "table|dd|dt|q|cite|blockquote|summary|details|sub|sup|br|hr|img|label|button|h[1-6]";

// A path may go on over single spaces with up to two words that hold no
// separator and then a word that holds one ("C:\Program Files\App\x.exe",
// "/home/dev/My Big Project/x.txt"); such words start with no "-", separator,
// "$", "%", "<", "[" or digit and hold no colon, quote or backquote.
constexpr std::string_view kWinCont =
    R"((?:(?: [^\s"\x60:\-\\/$%<\[0-9][^\s"\x60:\\/]*){0,2} [^\s"\x60:\-\\/$%<\[0-9][^\s"\x60:]*[\\/][^\s"\x60:]*)*)";
constexpr std::string_view kPosixCont =
    R"((?:(?: [^\s"\x60:\-/$%<\[0-9][^\s"\x60:/]*){0,2} [^\s"\x60:\-/$%<\[0-9][^\s"\x60:]*/[^\s"\x60:]*)*)";

// Symbolic roots that earlier redaction (or the user) put in place of a path.
constexpr std::string_view kMarker =
    R"(\$\{?(?:HOME|USERPROFILE|ZOLVANE_[A-Z_]+|CODEX_HOME|XDG_[A-Z_]+)\}?|(?i:%(?:USERPROFILE|HOMEPATH|APPDATA|LOCALAPPDATA|ZOLVANE_[A-Z_]+)%)|<(?:project(?:-[0-9]+)?|home|[a-z][a-z0-9-]*-home)>|~)";

// What may stand right before an unquoted path, as capture group 1.
std::string Context(bool with_colon) {
  const std::string tags(kTags);
  std::vector<std::string> alts = {
      R"(^)", R"([\s\v="'()\[,\x60<|;{&])", R"([\x00-\x08\x0e-\x1f\x7f])", R"(\p{Z})", R"(\p{Cf})",
      R"((?:^|[\s0-9&=\->])>)",        // redirections and arrows
      R"((?:^|[\s&|;=(])[\w.-]*\w>)",  // "2>", "name>"
      R"(["'\x60]>)", R"([0-9]%)", R"(\p{Pi})", R"(\p{Pf})", "<(?i:" + tags + R"()\s*/?>)",
      R"((?:^|[^/\\.])\.{3,})",  // an ellipsis of dots
      R"(\x{2026})",
      // A bracketed label such as "[ok]" or "[2]" that is not a redaction
      // marker and not part of a path or variable.
      R"((?:^|[^/\\$])\[(?:(?:[^\[\]\t\n\v\f\r/\\r][^\[\]\t\n\v\f\r/\\]*)?|r(?:[^\[\]\t\n\v\f\r/\\e][^\[\]\t\n\v\f\r/\\]*)?|re(?:[^\[\]\t\n\v\f\r/\\d][^\[\]\t\n\v\f\r/\\]*)?|red(?:[^\[\]\t\n\v\f\r/\\a][^\[\]\t\n\v\f\r/\\]*)?|reda(?:[^\[\]\t\n\v\f\r/\\c][^\[\]\t\n\v\f\r/\\]*)?|redac(?:[^\[\]\t\n\v\f\r/\\t][^\[\]\t\n\v\f\r/\\]*)?|redact(?:[^\[\]\t\n\v\f\r/\\e][^\[\]\t\n\v\f\r/\\]*)?|redacte(?:[^\[\]\t\n\v\f\r/\\d][^\[\]\t\n\v\f\r/\\]*)?)\])",
      // A variable or "<project>" followed by punctuation such as "=" or ":".
      R"((?:\$[A-Za-z_]+|\$\{[A-Za-z_]+\}|%[A-Za-z_]+%|<project>)[^\s\p{L}\p{N}/\\]*[^\s\p{L}\p{N}/\\._-][^\s\p{L}\p{N}/\\]*)",
      R"((?:\x1b|\\u001[bB])\[[0-9;?]*[@-~])",  // terminal control sequence
      R"(\\[nrtbf])",                           // written escape
      R"(\\u[0-9a-fA-F]{4})",                   // JSON unicode escape
  };
  if (with_colon) alts.push_back(":");
  std::string out = "((?:";
  for (size_t i = 0; i < alts.size(); ++i) {
    if (i) out += "|";
    out += alts[i];
  }
  out += ")[@!*+&]*)";
  return out;
}

struct AbsRule {
  Matcher matcher;
  Template replacement;
  // The path text starts at the match start (else after group 1).
  bool from_start;
  // The replacement ends in "[redacted-path]": a closing tag at the end of
  // the path stays in the text.
  bool keeps_close_tag;
};

bool IsSepByte(char c) { return c == '/' || c == '\\'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

size_t FindByte(std::string_view text, size_t from, char c) {
  if (from >= text.size()) return std::string_view::npos;
  const void* p = std::memchr(text.data() + from, c, text.size() - from);
  return p ? static_cast<size_t>(static_cast<const char*>(p) - text.data())
           : std::string_view::npos;
}

// Triggers of the path rules.
size_t NextFileScheme(std::string_view t, size_t from) { return FindLiteralFold(t, from, "file:"); }
// A drive "X:" followed by a separator; with a quote before it when asked.
template <char Quote>
size_t NextDrive(std::string_view t, size_t from) {
  const size_t lead = Quote ? 2 : 1;
  for (size_t c = FindByte(t, from + lead, ':'); c != std::string_view::npos;
       c = FindByte(t, c + 1, ':')) {
    if (IsAlpha(t[c - 1]) && c + 1 < t.size() && IsSepByte(t[c + 1]) &&
        (!Quote || t[c - 2] == Quote)) {
      return c - lead;
    }
  }
  return std::string_view::npos;
}
size_t NextUNC(std::string_view t, size_t from) { return FindLiteral(t, from, "\\\\"); }
size_t NextBackslash(std::string_view t, size_t from) { return FindByte(t, from, '\\'); }
size_t NextQuotedSlash(std::string_view t, size_t from) { return FindLiteral(t, from, "\"/"); }
size_t NextApostropheSlash(std::string_view t, size_t from) { return FindLiteral(t, from, "'/"); }
size_t NextDoubleSlash(std::string_view t, size_t from) { return FindLiteral(t, from, "//"); }
size_t NextSlash(std::string_view t, size_t from) { return FindByte(t, from, '/'); }
size_t NextDots(std::string_view t, size_t from) { return FindLiteral(t, from, ".."); }

size_t Start(std::string_view t, const re2::StringPiece* m) { return Offset(t, m[0]); }
size_t End(std::string_view t, const re2::StringPiece* m) { return Offset(t, m[0]) + m[0].size(); }
re2::StringPiece Piece(std::string_view t, size_t b, size_t e) {
  return re2::StringPiece(t.data() + b, e - b);
}
void SetContext(std::string_view t, re2::StringPiece* m, size_t path) {
  m[1] = Piece(t, Start(t, m), path);
  m[2] = Piece(t, path, End(t, m));
}
// No context alternative holds "/", so the first one of a match begins its
// path.
void DerivePosixContext(std::string_view t, re2::StringPiece* m) {
  const size_t s = Start(t, m);
  SetContext(t, m, t.find('/', s));
}
// Nor does any hold a letter, a colon and a separator in a row (backslashes
// appear only in escapes such as "\u003e"), so the first such triple of a
// match begins its path.
void DeriveDriveContext(std::string_view t, re2::StringPiece* m) {
  size_t i = Start(t, m);
  while (!(IsAlpha(t[i]) && t[i + 1] == ':' && IsSepByte(t[i + 2]))) ++i;
  SetContext(t, m, i);
}
// Opening quote, then the closing quote with the byte after it (or with the
// end of the text).
void DeriveDoubleQuoted(std::string_view t, re2::StringPiece* m) {
  const size_t s = Start(t, m), e = End(t, m);
  m[1] = Piece(t, s, s + 1);
  m[2] = Piece(t, e - 1, e);
}
void DeriveSingleQuoted(std::string_view t, re2::StringPiece* m) {
  const size_t s = Start(t, m), e = End(t, m);
  m[1] = Piece(t, s, s + 1);
  m[2] = t[e - 1] == '\'' ? Piece(t, e - 1, e) : Piece(t, e - 2, e);
}

struct PathPatterns {
  std::unique_ptr<RE2> tail, close_tag, open_tag, closing_tag_path;
  Matcher marker;
  std::vector<AbsRule> rules;

  PathPatterns() {
    auto opts = PatternOptions();
    const std::string tags(kTags), win(kWinCont), posix(kPosixCont);
    tail = std::make_unique<RE2>(R"(^[^\s"\x60]*)" + win, opts);
    close_tag = std::make_unique<RE2>("</(?i:" + tags + R"()>[.,;:!?)\]]*$)", opts);
    open_tag = std::make_unique<RE2>("^<(?i:" + tags + R"()\s*/?>)", opts);
    closing_tag_path = std::make_unique<RE2>(R"(^/[A-Za-z][A-Za-z0-9-]*>[.,;:!?)\]]*$)", opts);
    marker.re = LazyRE2(std::string(kMarker));
    marker.strategy = Strategy::kWindows;
    marker.next = NextDots;  // only a marker on a line with ".." can climb
    marker.barrier = Barrier::kNewline;

    const std::string ctx = Context(true), ctx_nc = Context(false);
    // The apostrophe of a quoted path ends it only before white space or
    // punctuation; "s'" followed by words and a separator is a plural
    // possessive inside a folder name.
    const std::string quoted_body =
        R"((?:s'[ \t]+(?:[^'\s\\/:]+[ \t]+){0,2}[^'\s\\/:]*[\\/]|[^'\n]|'[^'\n\s.,;:)\]}!?"\x60<>|&])*('(?:[\s.,;:)\]}!?"\x60<>|&]|$)))";
    auto add = [&](std::string re, NextTrigger next, Barrier barrier, Groups groups,
                   void (*derive)(std::string_view, re2::StringPiece*), std::string replacement,
                   bool from_start, bool keeps) {
      Matcher m;
      m.re = LazyRE2(re);
      m.strategy = Strategy::kWindows;
      m.next = next;
      m.barrier = barrier;
      m.groups = groups;
      m.derive = derive;
      rules.push_back(AbsRule{std::move(m), Template(replacement), from_start, keeps});
    };
    // Quoted paths may hold tabs; the others end at any break but a space.
    add(R"((?i)\bfile:/{2,3}[^\s"'\x60]+)" + win, NextFileScheme, Barrier::kBreak, Groups::kNone,
        nullptr, "file://[redacted-path]", true, true);
    add(R"((?i)(")[A-Z]:[\\/][^"\n]+("))", NextDrive<'"'>, Barrier::kNewline, Groups::kDerive,
        DeriveDoubleQuoted, "${1}[redacted-path]${2}", false, false);
    add(R"((?i)(')[A-Z]:[\\/])" + quoted_body, NextDrive<'\''>, Barrier::kNewline, Groups::kDerive,
        DeriveSingleQuoted, "${1}[redacted-path]${2}", false, false);
    add(ctx + R"(([A-Za-z]:[\\/][^\s"\x60]+)" + win + ")", NextDrive<0>, Barrier::kBreak,
        Groups::kDerive, DeriveDriveContext, "${1}[redacted-path]", false, true);
    // Context alternatives may hold backslashes ("\n", "\u001b["): RE2
    // decides where the path begins.
    add(ctx + R"((\\\\[^\s"\x60]+)" + win + ")", NextUNC, Barrier::kBreak, Groups::kEngine, nullptr,
        "${1}[redacted-path]", false, true);
    add(ctx + R"((\\[A-Za-z0-9_.$-][^\\\s"\x60]*\\[^\s"\x60]+)" + win + ")", NextBackslash,
        Barrier::kBreak, Groups::kEngine, nullptr, "${1}[redacted-path]", false, true);
    add(R"((")/[^"\n]+("))", NextQuotedSlash, Barrier::kNewline, Groups::kDerive,
        DeriveDoubleQuoted, "${1}[redacted-path]${2}", false, false);
    add(R"((')/)" + quoted_body, NextApostropheSlash, Barrier::kNewline, Groups::kDerive,
        DeriveSingleQuoted, "${1}[redacted-path]${2}", false, false);
    add(ctx_nc + R"((//+[^/\s"\x60][^\s"\x60]*)" + posix + ")", NextDoubleSlash, Barrier::kBreak,
        Groups::kDerive, DerivePosixContext, "${1}[redacted-path]", false, true);
    add(ctx + R"((/[^/\s"\x60][^\s"\x60]*)" + posix + ")", NextSlash, Barrier::kBreak,
        Groups::kDerive, DerivePosixContext, "${1}[redacted-path]", false, true);
  }
};

const PathPatterns& Paths() {
  static const PathPatterns* const p = new PathPatterns();
  return *p;
}

bool IsSep(char c) { return c == '/' || c == '\\'; }

}  // namespace

size_t TailLength(std::string_view text, size_t p) {
  if (p >= text.size()) return 0;
  const std::string_view rest = text.substr(p);
  re2::StringPiece m;
  if (!Paths().tail->Match(re2::StringPiece(rest.data(), rest.size()), 0, rest.size(),
                           RE2::ANCHOR_START, &m, 1)) {
    return 0;
  }
  return m.size();
}

size_t CloseTagStart(std::string_view s) {
  if (s.size() < 2 || s.find("</", 1) == std::string_view::npos) return std::string_view::npos;
  const std::string_view rest = s.substr(1);
  re2::StringPiece m;
  if (!Paths().close_tag->Match(re2::StringPiece(rest.data(), rest.size()), 0, rest.size(),
                                RE2::UNANCHORED, &m, 1)) {
    return std::string_view::npos;
  }
  return 1 + static_cast<size_t>(m.data() - rest.data());
}

bool OpenTagAt(std::string_view text, size_t p) {
  if (p >= text.size() || text[p] != '<') return false;
  const std::string_view rest = text.substr(p);
  return Paths().open_tag->Match(re2::StringPiece(rest.data(), rest.size()), 0, rest.size(),
                                 RE2::ANCHOR_START, nullptr, 0);
}

int StrikeClimbingMarkerPaths(std::string* subject, std::string* scratch, bool apply) {
  const std::string_view text(*subject);
  if (text.find("..") == std::string_view::npos) return 0;
  int count = 0;
  std::string& out = *scratch;
  out.clear();
  size_t copied = 0;
  size_t struck_end = 0;
  bool have_span = false;
  size_t span_start = 0, span_end = 0;
  std::vector<size_t> seps;
  std::vector<int> depth_before, lowest_after;
  std::vector<size_t> next_climb;  // index of the next climbing separator
  // The earliest start of a marker that could still climb in the current
  // span: just after the separator before the next climbing one (markers
  // hold no separator), or the span's end when none is left.
  auto skip_to = [&](size_t from_index) -> size_t {
    if (from_index >= seps.size() || next_climb[from_index] >= seps.size()) return span_end;
    const size_t j = next_climb[from_index];
    return j == 0 ? span_start : seps[j - 1] + 1;
  };
  ForEachMatch(Paths().marker, text, [&](const re2::StringPiece* m) -> size_t {
    const size_t s = Offset(text, m[0]);
    const size_t e = s + m[0].size();
    if (s < struck_end) return struck_end;
    if (e >= text.size() || !IsSep(text[e])) return 0;
    if (text[s] == '~' && s > 0) {
      const char c = text[s - 1];
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-' || c == '.' || IsSep(c)) {
        return 0;
      }
    }
    if (!have_span || e >= span_end) {
      have_span = true;
      span_start = e;
      span_end = std::string_view::npos;
      if (s > 0 && (text[s - 1] == '"' || text[s - 1] == '\'')) {
        const char q = text[s - 1];
        for (size_t i = e + 1; i < text.size() && text[i] != '\n'; ++i) {
          if (text[i] == q) {
            span_end = i;
            break;
          }
        }
      }
      if (span_end == std::string_view::npos) {
        span_end = e + TailLength(text, e);
        size_t tag = CloseTagStart(text.substr(e, span_end - e));
        if (tag != std::string_view::npos) span_end = e + tag;
      }
      // Walk the span once: each separator, the depth before its segment
      // (an empty segment and "." keep the depth, ".." lowers it, any other
      // raises it) and the lowest depth after it or any later segment.
      seps.clear();
      depth_before.clear();
      lowest_after.clear();
      int depth = 0;
      for (size_t i = span_start; i < span_end; ++i) {
        if (!IsSep(text[i])) continue;
        size_t j = i + 1;
        while (j < span_end && !IsSep(text[j])) ++j;
        const std::string_view seg = text.substr(i + 1, j - i - 1);
        seps.push_back(i);
        depth_before.push_back(depth);
        if (seg == "..") {
          --depth;
        } else if (!seg.empty() && seg != ".") {
          ++depth;
        }
        lowest_after.push_back(depth);
        i = j - 1;
      }
      for (size_t k = lowest_after.size(); k-- > 1;) {
        lowest_after[k - 1] = std::min(lowest_after[k - 1], lowest_after[k]);
      }
      next_climb.assign(seps.size() + 1, seps.size());
      for (size_t k = seps.size(); k-- > 0;) {
        next_climb[k] = lowest_after[k] < depth_before[k] ? k : next_climb[k + 1];
      }
    }
    // The marker's path climbs when a depth after its own segment or a later
    // one falls below the depth just before its segment.
    auto it = std::lower_bound(seps.begin(), seps.end(), e);
    const size_t i = static_cast<size_t>(it - seps.begin());
    if (it == seps.end() || *it != e) return skip_to(i);
    if (lowest_after[i] >= depth_before[i]) return skip_to(i + 1);
    if (apply) {
      out.append(text.substr(copied, s - copied));
      out.append("[redacted-path]");
    }
    copied = span_end;
    struck_end = span_end;
    ++count;
    return span_end;
  });
  if (apply && count > 0) {
    out.append(text.substr(copied));
    subject->swap(out);
  }
  return count;
}

int RedactAbsolutePathsMapped(std::string* text, bool ascii) {
  std::string scratch;
  int total = StrikeClimbingMarkerPaths(text, &scratch, true);
  const PathPatterns& p = Paths();
  for (const AbsRule& rule : p.rules) {
    const std::string_view in(*text);
    total += ReplaceMatches(
        rule.matcher, text, &scratch,
        [&](const re2::StringPiece* m, std::string* out) -> size_t {
          const size_t s = Offset(in, m[0]);
          const size_t e = s + m[0].size();
          const size_t path_start = rule.from_start ? s : Offset(in, m[1]) + m[1].size();
          const std::string_view path = in.substr(path_start, e - path_start);
          if (path_start > 0 && in[path_start - 1] == '<' &&
              p.closing_tag_path->Match(re2::StringPiece(path.data(), path.size()), 0, path.size(),
                                        RE2::UNANCHORED, nullptr, 0)) {
            return kKeep;  // a closing tag such as "</div>"
          }
          size_t end = e;
          if (rule.keeps_close_tag) {
            size_t tag = CloseTagStart(path);
            if (tag != std::string_view::npos) end = path_start + tag;
          }
          rule.replacement.Append(out, m);
          return end;
        },
        ascii);
  }
  return total;
}

std::vector<std::string> PatternErrors() {
  std::vector<std::string> errs = SecretPatternErrors();
  const PathPatterns& p = Paths();
  for (const RE2* re :
       std::initializer_list<const RE2*>{p.tail.get(), p.close_tag.get(), p.open_tag.get(),
                                         &p.marker.re.get(), p.closing_tag_path.get()}) {
    if (!re->ok()) errs.push_back(re->pattern() + ": " + re->error());
  }
  for (size_t i = 0; i < p.rules.size(); ++i) {
    for (bool ascii : {false, true}) {
      const RE2& re = p.rules[i].matcher.re.get(ascii);
      if (!re.ok()) errs.push_back("path rule " + std::to_string(i + 1) + ": " + re.error());
    }
  }
  std::vector<std::string> known = KnownPathPatternErrors();
  errs.insert(errs.end(), known.begin(), known.end());
  return errs;
}

}  // namespace internal

CountedText RedactAbsolutePathsCounted(std::string_view text) {
  const internal::ByteMap bytes({text});
  CountedText r{bytes.Map(text), 0};
  r.count = internal::RedactAbsolutePathsMapped(&r.text, internal::IsASCII(r.text));
  if (bytes.active()) r.text = r.count == 0 ? std::string(text) : bytes.Unmap(r.text);
  return r;
}

std::string RedactAbsolutePaths(std::string_view text) {
  return RedactAbsolutePathsCounted(text).text;
}

CountedText RedactAbsolutePathsInJSONCounted(std::string_view text) {
  if (!json::Decode(text).ok()) return RedactAbsolutePathsCounted(text);
  // In valid JSON every double quote outside a string opens one, so string
  // literals can be found by a plain scan.
  std::string out;
  size_t copied = 0;
  int total = 0;
  json::EncodeOptions enc;
  enc.escape_html = false;
  enc.escape_line_separators = true;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    size_t j = i + 1;
    while (j < text.size() && text[j] != '"') j += (text[j] == '\\') ? 2 : 1;
    if (j >= text.size()) break;
    const std::string_view literal = text.substr(i, j + 1 - i);
    i = j;
    auto decoded = json::Decode(literal);
    if (!decoded.ok() || !decoded->is_string()) continue;
    CountedText r = RedactAbsolutePathsCounted(decoded->as_string());
    if (r.count == 0) continue;
    std::string encoded = json::Encode(json::Value(std::move(r.text)), enc);
    out.append(text.substr(copied, literal.data() - text.data() - copied));
    out.append(encoded);
    copied = j + 1;
    total += r.count;
  }
  if (total == 0) return CountedText{std::string(text), 0};
  out.append(text.substr(copied));
  return CountedText{std::move(out), total};
}

std::string RedactAbsolutePathsInJSON(std::string_view text) {
  return RedactAbsolutePathsInJSONCounted(text).text;
}

}  // namespace zv::diagnostics
