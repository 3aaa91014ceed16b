// The line grammar of config.toml shared by the Codex line editors.

#include "base/strutil/strutil.h"
#include "install/harnessconfig/codex_toml.h"
#include "install/harnessconfig/codex_toml_internal.h"

namespace zv::harnessconfig {

namespace {

constexpr std::string_view kFencePrefix = "# --- zv-managed-";
constexpr std::string_view kLegacyFencePrefix = "# --- qm-managed-";
constexpr std::string_view kFenceSuffix = " ---";

// The index of the next q at or after from (for double quotes, one that no
// odd run of backslashes escapes), or npos.
size_t NextQuote(std::string_view s, size_t from, char q) {
  for (size_t i = from; i < s.size(); i++) {
    if (s[i] != q) continue;
    if (q == '"' && EscapedAt(s, i)) continue;
    return i;
  }
  return std::string_view::npos;
}

bool TripleAt(std::string_view s, size_t i, char q) {
  return i + 3 <= s.size() && s[i] == q && s[i + 1] == q && s[i + 2] == q;
}

}  // namespace

bool IsZolvaneFenceLine(std::string_view line) {
  std::string_view t = strutil::TrimSpace(line);
  if (t.size() < kFencePrefix.size()) return false;
  if (!strutil::HasPrefix(t, kFencePrefix) && !strutil::HasPrefix(t, kLegacyFencePrefix)) {
    return false;
  }
  return strutil::HasSuffix(t, kFenceSuffix);
}

ParsedTOMLKey ParseCodexTOMLKey(std::string_view text) {
  ParsedTOMLKey out;
  std::string_view s = text;
  while (true) {
    s = TrimTOMLBlanksLeft(s);
    if (s.empty()) {
      out.rest = s;
      return out;
    }
    char c = s[0];
    if (c == '"' || c == '\'') {
      size_t close = NextQuote(s, 1, c);
      if (close == std::string_view::npos) {
        out.rest = s;
        return out;
      }
      std::optional<std::string> part = DecodeTOMLQuotedKey(s.substr(0, close + 1));
      if (!part) {
        out.rest = s;
        return out;
      }
      out.parts.push_back(std::move(*part));
      s.remove_prefix(close + 1);
    } else {
      size_t n = 0;
      while (n < s.size() && IsTOMLBareKeyChar(s[n])) n++;
      if (n == 0) {
        out.rest = s;
        return out;
      }
      out.parts.emplace_back(s.substr(0, n));
      s.remove_prefix(n);
    }
    s = TrimTOMLBlanksLeft(s);
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      continue;
    }
    out.rest = s;
    out.ok = true;
    return out;
  }
}

CodexTOMLLine ClassifyCodexTOMLHeader(std::string_view line) {
  CodexTOMLLine out;
  if (IsZolvaneFenceLine(line)) {
    out.Fence = true;
    return out;
  }
  std::string_view t = strutil::TrimSpace(line);
  if (t.empty() || t[0] != '[') return out;
  std::string_view close;
  if (strutil::HasPrefix(t, "[[")) {
    out.Array = true;
    close = "]]";
    t.remove_prefix(2);
  } else {
    out.Table = true;
    close = "]";
    t.remove_prefix(1);
  }
  ParsedTOMLKey key = ParseCodexTOMLKey(t);
  if (!key.ok || !strutil::HasPrefix(key.rest, close)) return out;
  std::string_view after = strutil::TrimSpace(key.rest.substr(close.size()));
  if (!after.empty() && after[0] != '#') return out;
  out.Key = std::move(key.parts);
  return out;
}

TOMLScanState ScanCodexTOMLValue(std::string_view line, TOMLScanState state) {
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    if (!state.delimiter.empty()) {
      char q = state.delimiter[0];
      if (TripleAt(line, i, q)) {
        if (q == '"' && EscapedAt(line, i)) {
          i++;
          continue;
        }
        i += 3;
        for (int extra = 0; extra < 2 && i < n && line[i] == q; extra++) i++;
        state.delimiter.clear();
        continue;
      }
      i++;
      continue;
    }
    char c = line[i];
    if (c == '#') break;
    if (c == '"' || c == '\'') {
      if (TripleAt(line, i, c)) {
        state.delimiter.assign(3, c);
        i += 3;
        continue;
      }
      size_t close = NextQuote(line, i + 1, c);
      if (close == std::string_view::npos) break;
      i = close + 1;
      continue;
    }
    if (c == '[' || c == '{') {
      state.depth++;
    } else if ((c == ']' || c == '}') && state.depth > 0) {
      state.depth--;
    }
    i++;
  }
  return state;
}

std::vector<CodexTOMLLine> ClassifyCodexTOMLLines(const std::vector<std::string>& lines) {
  std::vector<CodexTOMLLine> out;
  out.reserve(lines.size());
  TOMLScanState state;
  for (const std::string& line : lines) {
    if (state.depth > 0 || !state.delimiter.empty()) {
      CodexTOMLLine c;
      c.Continuation = true;
      out.push_back(std::move(c));
      state = ScanCodexTOMLValue(line, std::move(state));
      continue;
    }
    CodexTOMLLine c = ClassifyCodexTOMLHeader(line);
    if (!c.Header() && !c.Fence) state = ScanCodexTOMLValue(line, std::move(state));
    out.push_back(std::move(c));
  }
  if (state.depth != 0 || !state.delimiter.empty()) {
    // A value that never closes: nothing is a continuation of it.
    out.clear();
    for (const std::string& line : lines) out.push_back(ClassifyCodexTOMLHeader(line));
  }
  return out;
}

std::optional<TOMLKeyPath> CodexTOMLAssignmentKey(std::string_view line) {
  ParsedTOMLKey key = ParseCodexTOMLKey(line);
  if (!key.ok || key.rest.empty() || key.rest[0] != '=') return std::nullopt;
  return std::move(key.parts);
}

long ClosingCodexTOMLString(std::string_view line, size_t p) {
  if (p >= line.size()) return -1;
  char q = line[p];
  if (TripleAt(line, p, q)) {
    for (size_t m = p + 3; m < line.size(); m++) {
      if (!TripleAt(line, m, q)) continue;
      if (q == '"' && EscapedAt(line, m)) continue;
      size_t end = m + 2;
      for (int extra = 0; extra < 2 && end + 1 < line.size() && line[end + 1] == q; extra++) end++;
      return static_cast<long>(end);
    }
    return -1;
  }
  size_t close = NextQuote(line, p + 1, q);
  return close == std::string_view::npos ? -1 : static_cast<long>(close);
}

std::string CodexTOMLTrailingComment(std::string_view line) {
  ParsedTOMLKey key = ParseCodexTOMLKey(line);
  if (!key.ok || key.rest.empty() || key.rest[0] != '=') return {};
  size_t start = line.size() - key.rest.size() + 1;  // just after "="
  size_t i = start;
  while (i < line.size()) {
    char c = line[i];
    if (c == '"' || c == '\'') {
      long close = ClosingCodexTOMLString(line, i);
      if (close < 0) return {};
      i = static_cast<size_t>(close) + 1;
      continue;
    }
    if (c == '#') {
      size_t k = i;
      while (k > start && IsTOMLBlank(line[k - 1])) k--;
      return std::string(DropFinalCR(line.substr(k)));
    }
    i++;
  }
  return {};
}

bool IsCodexBlankLine(std::string_view line) { return strutil::TrimSpace(line).empty(); }

bool IsCodexBlankOrComment(std::string_view line) {
  std::string_view t = strutil::TrimSpace(line);
  return t.empty() || t[0] == '#';
}

std::vector<std::string> SplitCodexTextLines(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return {};
  return strutil::Split(text, "\n");
}

std::string CodexLastKeyBefore(std::string_view text, int line, int column) {
  if (strutil::HasPrefix(text, kUTF8BOM)) text.remove_prefix(kUTF8BOM.size());
  std::vector<std::string> lines = strutil::Split(text, "\n");
  size_t upto = line > 0 ? static_cast<size_t>(line) : 0;
  if (upto > lines.size()) upto = lines.size();
  lines.resize(upto);
  std::vector<CodexTOMLLine> classes = ClassifyCodexTOMLLines(lines);
  TOMLKeyPath table;
  std::optional<TOMLKeyPath> last;
  for (size_t i = 0; i < lines.size(); i++) {
    const CodexTOMLLine& c = classes[i];
    bool error_line = i + 1 == upto;
    if (c.Header()) {
      table = c.Key;
      if (!error_line && !c.Key.empty()) last = c.Key;
      continue;
    }
    if (c.Continuation || c.Fence) continue;
    ParsedTOMLKey key = ParseCodexTOMLKey(lines[i]);
    if (!key.ok || key.rest.empty() || key.rest[0] != '=') continue;
    // On the line of the error the key counts only when it was read whole
    // before the error's column.
    size_t eq = lines[i].size() - key.rest.size();
    if (error_line && column > 0 && eq >= static_cast<size_t>(column - 1)) continue;
    TOMLKeyPath full = table;
    full.insert(full.end(), key.parts.begin(), key.parts.end());
    last = std::move(full);
  }
  return last ? RenderCodexTOMLKey(*last) : std::string();
}

}  // namespace zv::harnessconfig
