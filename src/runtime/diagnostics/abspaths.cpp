// Absolute path redaction, its JSON form, and the strike of marker paths that
// climb above their root.
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "runtime/diagnostics/internal.h"
#include "runtime/diagnostics/redact.h"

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
      R"(^)",
      R"([\s\v="'()\[,\x60<|;{&])",
      R"([\x00-\x08\x0e-\x1f\x7f])",
      R"(\p{Z})",
      R"(\p{Cf})",
      R"((?:^|[\s0-9&=\->])>)",       // redirections and arrows
      R"((?:^|[\s&|;=(])[\w.-]*\w>)",  // "2>", "name>"
      R"(["'\x60]>)",
      R"([0-9]%)",
      R"(\p{Pi})",
      R"(\p{Pf})",
      "<(?i:" + tags + R"()\s*/?>)",
      R"((?:^|[^/\\.])\.{3,})",  // an ellipsis of dots
      R"(\x{2026})",
      // A bracketed label such as "[ok]" or "[2]" that is not a redaction
      // marker and not part of a path or variable.
      R"((?:^|[^/\\$])\[(?:(?:[^\[\]\t\n\v\f\r/\\r][^\[\]\t\n\v\f\r/\\]*)?|r(?:[^\[\]\t\n\v\f\r/\\e][^\[\]\t\n\v\f\r/\\]*)?|re(?:[^\[\]\t\n\v\f\r/\\d][^\[\]\t\n\v\f\r/\\]*)?|red(?:[^\[\]\t\n\v\f\r/\\a][^\[\]\t\n\v\f\r/\\]*)?|reda(?:[^\[\]\t\n\v\f\r/\\c][^\[\]\t\n\v\f\r/\\]*)?|redac(?:[^\[\]\t\n\v\f\r/\\t][^\[\]\t\n\v\f\r/\\]*)?|redact(?:[^\[\]\t\n\v\f\r/\\e][^\[\]\t\n\v\f\r/\\]*)?|redacte(?:[^\[\]\t\n\v\f\r/\\d][^\[\]\t\n\v\f\r/\\]*)?)\])",
      // A variable or "<project>" followed by punctuation such as "=" or ":".
      R"((?:\$[A-Za-z_]+|\$\{[A-Za-z_]+\}|%[A-Za-z_]+%|<project>)[^\s\p{L}\p{N}/\\]*[^\s\p{L}\p{N}/\\._-][^\s\p{L}\p{N}/\\]*)",
      R"((?:\x1b|\\u001[bB])\[[0-9;?]*[@-~])",  // terminal control sequence
      R"(\\[nrtbf])",                          // written escape
      R"(\\u[0-9a-fA-F]{4})",                  // JSON unicode escape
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
  std::unique_ptr<RE2> re;
  std::string replacement;
  // The path text starts at the match start (else after group 1).
  bool from_start;
  // The replacement ends in "[redacted-path]": a closing tag at the end of
  // the path stays in the text.
  bool keeps_close_tag;
  // Every match holds one of these bytes (a quick skip for other texts).
  std::string needs_any;
};

struct PathPatterns {
  std::unique_ptr<RE2> tail, close_tag, open_tag, marker, closing_tag_path;
  std::vector<AbsRule> rules;

  PathPatterns() {
    auto opts = PatternOptions();
    const std::string tags(kTags), win(kWinCont), posix(kPosixCont);
    tail = std::make_unique<RE2>(R"(^[^\s"\x60]*)" + win, opts);
    close_tag = std::make_unique<RE2>("</(?i:" + tags + R"()>[.,;:!?)\]]*$)", opts);
    open_tag = std::make_unique<RE2>("^<(?i:" + tags + R"()\s*/?>)", opts);
    marker = std::make_unique<RE2>(std::string(kMarker), opts);
    closing_tag_path = std::make_unique<RE2>(R"(^/[A-Za-z][A-Za-z0-9-]*>[.,;:!?)\]]*$)", opts);

    const std::string ctx = Context(true), ctx_nc = Context(false);
    // The apostrophe of a quoted path ends it only before white space or
    // punctuation; "s'" followed by words and a separator is a plural
    // possessive inside a folder name.
    const std::string quoted_body =
        R"((?:s'[ \t]+(?:[^'\s\\/:]+[ \t]+){0,2}[^'\s\\/:]*[\\/]|[^'\n]|'[^'\n\s.,;:)\]}!?"\x60<>|&])*('(?:[\s.,;:)\]}!?"\x60<>|&]|$)))";
    auto add = [&](std::string re, std::string replacement, bool from_start, bool keeps,
                   std::string needs) {
      rules.push_back(AbsRule{std::make_unique<RE2>(re, opts), std::move(replacement), from_start,
                              keeps, std::move(needs)});
    };
    add(R"((?i)\bfile:/{2,3}[^\s"'\x60]+)" + win, "file://[redacted-path]", true, true, ":");
    add(R"((?i)(")[A-Z]:[\\/][^"\n]+("))", "${1}[redacted-path]${2}", false, false, "\"");
    add(R"((?i)(')[A-Z]:[\\/])" + quoted_body, "${1}[redacted-path]${2}", false, false, "'");
    add(ctx + R"(([A-Za-z]:[\\/][^\s"\x60]+)" + win + ")", "${1}[redacted-path]", false, true,
        ":");
    add(ctx + R"((\\\\[^\s"\x60]+)" + win + ")", "${1}[redacted-path]", false, true, "\\");
    add(ctx + R"((\\[A-Za-z0-9_.$-][^\\\s"\x60]*\\[^\s"\x60]+)" + win + ")",
        "${1}[redacted-path]", false, true, "\\");
    add(R"((")/[^"\n]+("))", "${1}[redacted-path]${2}", false, false, "\"");
    add(R"((')/)" + quoted_body, "${1}[redacted-path]${2}", false, false, "'");
    add(ctx_nc + R"((//+[^/\s"\x60][^\s"\x60]*)" + posix + ")", "${1}[redacted-path]", false, true,
        "/");
    add(ctx + R"((/[^/\s"\x60][^\s"\x60]*)" + posix + ")", "${1}[redacted-path]", false, true,
        "/");
  }
};

const PathPatterns& Paths() {
  static const PathPatterns* const p = new PathPatterns();
  return *p;
}

bool HasAny(std::string_view text, std::string_view bytes) {
  for (char c : bytes) {
    if (text.find(c) != std::string_view::npos) return true;
  }
  return bytes.empty();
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

CountedText StrikeClimbingMarkerPaths(std::string_view text) {
  CountedText result;
  if (text.find("..") == std::string_view::npos) {
    result.text = std::string(text);
    return result;
  }
  std::string out;
  size_t copied = 0;
  size_t struck_end = 0;
  bool have_span = false;
  size_t span_start = 0, span_end = 0;
  ForEachMatch(*Paths().marker, text, [&](const re2::StringPiece* m) {
    const size_t s = Offset(text, m[0]);
    const size_t e = s + m[0].size();
    if (s < struck_end) return;
    if (e >= text.size() || !IsSep(text[e])) return;
    if (text[s] == '~' && s > 0) {
      const char c = text[s - 1];
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '_' || c == '-' || c == '.' || IsSep(c)) {
        return;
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
    }
    // Walk the span's segments; the marker's path climbs when a later depth
    // falls below the depth just before its own segment.
    if (e < span_start || e >= span_end) return;
    int depth = 0;
    int before = 0;
    bool seen = false;
    int lowest = 0;
    for (size_t i = span_start; i < span_end; ++i) {
      if (!IsSep(text[i])) continue;
      size_t j = i + 1;
      while (j < span_end && !IsSep(text[j])) ++j;
      const std::string_view seg = text.substr(i + 1, j - i - 1);
      if (i == e) {
        seen = true;
        before = depth;
        lowest = depth;
      }
      if (seg == "..") {
        --depth;
      } else if (!seg.empty() && seg != ".") {
        ++depth;
      }
      if (seen && depth < lowest) lowest = depth;
      i = j - 1;
    }
    if (!seen || lowest >= before) return;
    out.append(text.substr(copied, s - copied));
    out.append("[redacted-path]");
    copied = span_end;
    struck_end = span_end;
    ++result.count;
  });
  if (result.count == 0) {
    result.text = std::string(text);
  } else {
    out.append(text.substr(copied));
    result.text = std::move(out);
  }
  return result;
}

CountedText RedactAbsolutePathsMapped(std::string_view input) {
  CountedText struck = StrikeClimbingMarkerPaths(input);
  std::string text = std::move(struck.text);
  int total = struck.count;
  const PathPatterns& p = Paths();
  for (const AbsRule& rule : p.rules) {
    if (!HasAny(text, rule.needs_any)) continue;
    const std::string_view in(text);
    total += ReplaceMatches(*rule.re, &text, [&](const re2::StringPiece* m,
                                                 std::string* out) -> size_t {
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
      AppendExpanded(out, rule.replacement, m);
      return end;
    });
  }
  return CountedText{std::move(text), total};
}

std::vector<std::string> PatternErrors() {
  std::vector<std::string> errs = SecretPatternErrors();
  const PathPatterns& p = Paths();
  for (const RE2* re : {p.tail.get(), p.close_tag.get(), p.open_tag.get(), p.marker.get(),
                        p.closing_tag_path.get()}) {
    if (!re->ok()) errs.push_back(re->pattern() + ": " + re->error());
  }
  for (size_t i = 0; i < p.rules.size(); ++i) {
    if (!p.rules[i].re->ok()) {
      errs.push_back("path rule " + std::to_string(i + 1) + ": " + p.rules[i].re->error());
    }
  }
  std::vector<std::string> known = KnownPathPatternErrors();
  errs.insert(errs.end(), known.begin(), known.end());
  return errs;
}

}  // namespace internal

CountedText RedactAbsolutePathsCounted(std::string_view text) {
  const internal::ByteMap bytes({text});
  if (!bytes.active()) return internal::RedactAbsolutePathsMapped(text);
  CountedText r = internal::RedactAbsolutePathsMapped(bytes.Map(text));
  if (r.count == 0) return CountedText{std::string(text), 0};
  r.text = bytes.Unmap(r.text);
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
