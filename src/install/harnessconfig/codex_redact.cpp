// Preview redaction of a whole config.toml: a small reader of its own walks
// the raw lines (headers, dotted keys, values that span lines, commented-out
// assignments), asks the masking policy about every value, and keeps every
// line that needs no change byte for byte. What it cannot read is hidden,
// never shown raw.

#include <algorithm>

#include "base/strutil/strutil.h"
#include "install/harnessconfig/codex_internal.h"
#include "install/harnessconfig/codex_toml_internal.h"
#include "install/harnessconfig/redact.h"

namespace zv::harnessconfig {
namespace {

// The quotes are part of the constant, so it can stand directly after "=" as a TOML string.
constexpr std::string_view kMaskedValue = "\"********\"";
// Limits how many further comment lines CommentRun gathers for one commented-out value: at most 65
// lines are scanned, counting the first.
constexpr size_t kCommentLookahead = 64;

const std::vector<std::string>& EntryTableNames() {
  static const std::vector<std::string> v = {"mcp_servers", "model_providers", "profiles"};
  return v;
}

// Result of reading a dotted key. The parts hold what was read before any failure, and rest is a
// view into the caller's text that is valid only as long as that text.
struct PreviewKey {
  TOMLKeyPath parts;
  std::string_view rest;
  // False when reading stopped at an unclosed quote, a missing part or a character no key can
  // start with. For "a. = 1" the parts hold "a" and whole stays false, which Assignment answers by
  // masking the value.
  bool whole = false;
};

// Keys as the preview reads them: quoted parts run to the next equal quote
// (a backslash skips a character inside double quotes), double-quoted ones
// are unescaped like string literals (or kept as written when that fails).
PreviewKey ParseCodexKey(std::string_view text) {
  PreviewKey out;
  std::string_view s = text;
  while (true) {
    s = TrimTOMLBlanksLeft(s);
    if (s.empty()) {
      out.rest = s;
      return out;
    }
    char c = s[0];
    if (c == '"' || c == '\'') {
      size_t i = 1;
      while (i < s.size() && s[i] != c) {
        if (c == '"' && s[i] == '\\') i++;
        i++;
      }
      // Reached when the closing quote is missing. The test is >= because skipping an escaped
      // character can carry the index past the end.
      if (i >= s.size()) {
        out.rest = s;
        return out;
      }
      std::string_view inner = s.substr(1, i - 1);
      std::string part(inner);
      if (c == '"') {
        std::string unq;
        if (strutil::Unquote(s.substr(0, i + 1), &unq)) part = std::move(unq);
      }
      out.parts.push_back(std::move(part));
      s.remove_prefix(i + 1);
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
    // Looks past blanks for a dot without consuming them, so rest may still start with blanks and
    // callers trim it. For a."b.c" = 1 the parts are "a" and "b.c", and rest begins with the blank
    // before "=".
    std::string_view after = TrimTOMLBlanksLeft(s);
    if (!after.empty() && after[0] == '.') {
      s = after.substr(1);
      continue;
    }
    out.rest = s;
    out.whole = true;
    return out;
  }
}

// Expects text that starts with "[". After the closing brackets only blanks or a comment may
// follow, so "[a] x" and "[[a]" give nullopt. The path does not tell a table from an array of
// tables; the caller checks the brackets itself.
std::optional<TOMLKeyPath> ParsePreviewTableHeader(std::string_view line) {
  bool array = strutil::HasPrefix(line, "[[");
  std::string_view close = array ? "]]" : "]";
  PreviewKey key = ParseCodexKey(line.substr(array ? 2 : 1));
  if (!key.whole) return std::nullopt;
  std::string_view rest = TrimTOMLBlanksLeft(key.rest);
  if (!strutil::HasPrefix(rest, close)) return std::nullopt;
  rest = TrimTOMLBlanksLeft(rest.substr(close.size()));
  if (!rest.empty() && rest[0] != '#') return std::nullopt;
  return std::move(key.parts);
}

// The end position is set only when ok is true. The line index counts within the list of lines
// that was passed in, and the column lies just behind the value, before any blanks and trailing
// comment.
struct ScannedValue {
  size_t end_line = 0;
  size_t end_col = 0;
  std::string text;
  // Set when a comment inside brackets may hold a secret. The caller then renders the value anew,
  // because such a comment is part of the value text.
  bool sensitive = false;
  bool ok = false;
};

enum class Open { kNone, kDouble, kDoubleTriple, kSingle, kSingleTriple };

// The length test comes first, so positions near the end of the line are not read out of range.
bool TripleAt(std::string_view s, size_t i, char q) {
  return i + 3 <= s.size() && s[i] == q && s[i + 1] == q && s[i + 2] == q;
}

// Reads one value from lines[start] at column col, over as many lines as it
// spans; comments inside brackets stay part of the value text.
ScannedValue ScanCodexValueComments(const std::vector<std::string_view>& lines, size_t start,
                                    size_t col) {
  ScannedValue out;
  Open open = Open::kNone;
  long depth = 0;
  for (size_t li = start; li < lines.size(); li++) {
    std::string_view l = DropFinalCR(lines[li]);
    size_t from = li == start ? std::min(col, l.size()) : 0;
    size_t end = l.size();
    size_t j = from;
    while (j < l.size()) {
      char c = l[j];
      if (open == Open::kDouble || open == Open::kDoubleTriple) {
        // An escape hides the next character, so an escaped quote does not close the string. A
        // backslash at the end of a line moves past the end and simply finishes the line.
        if (c == '\\') {
          j += 2;
          continue;
        }
        if (open == Open::kDouble && c == '"') {
          open = Open::kNone;
          j++;
          continue;
        }
        if (open == Open::kDoubleTriple && TripleAt(l, j, '"')) {
          j += 3;
          // TOML lets one or two quotes stand directly before the closing three. Five quotes in a
          // row thus end the string with two of them as content, and stopping after three would
          // open a new string by mistake.
          for (int extra = 0; extra < 2 && j < l.size() && l[j] == '"'; extra++) j++;
          open = Open::kNone;
          continue;
        }
        j++;
        continue;
      }
      if (open == Open::kSingle || open == Open::kSingleTriple) {
        if (open == Open::kSingle && c == '\'') {
          open = Open::kNone;
          j++;
          continue;
        }
        if (open == Open::kSingleTriple && TripleAt(l, j, '\'')) {
          j += 3;
          for (int extra = 0; extra < 2 && j < l.size() && l[j] == '\''; extra++) j++;
          open = Open::kNone;
          continue;
        }
        j++;
        continue;
      }
      if (c == '"' || c == '\'') {
        // Must be tested before a plain quote: read one by one, three quotes would be an empty
        // string followed by an open one.
        bool triple = TripleAt(l, j, c);
        open = c == '"' ? (triple ? Open::kDoubleTriple : Open::kDouble)
                        : (triple ? Open::kSingleTriple : Open::kSingle);
        j += triple ? 3 : 1;
        continue;
      }
      if (c == '[' || c == '{') {
        depth++;
      } else if (c == ']' || c == '}') {
        depth--;
      } else if (c == '#') {
        // Outside brackets a comment ends the value. Inside them it stays in the text, but the
        // rest of the line is skipped, so brackets and quotes in the comment do not disturb the
        // depth.
        if (depth <= 0) {
          end = j;
        } else if (CodexSensitiveComment(l.substr(j))) {
          out.sensitive = true;
        }
        break;
      }
      j++;
    }
    // A single-line string may not run over the line end. Where it was meant to stop is unknown,
    // so the scan fails rather than guess.
    if (open == Open::kDouble || open == Open::kSingle) return out;
    std::string_view part = l.substr(from, end - from);
    out.text.append(part);
    // The value ends with the first line that leaves no string and no bracket open. A missing
    // value also ends here with empty text, which the masking policy then fails to decode and
    // hides.
    if (open == Open::kNone && depth <= 0) {
      out.end_line = li;
      out.end_col = from + TrimTOMLBlanksRight(part).size();
      out.text.resize(TrimTOMLBlanksRight(out.text).size());
      out.ok = true;
      return out;
    }
    // The line break has to stay: multi-line strings contain it, and a comment inside brackets
    // would otherwise swallow the next line.
    out.text.push_back('\n');
  }
  return out;
}

// Walks one text from top to bottom. The current table and the forced flag carry over from line to
// line, so the lines must be handled in order and an object serves a single run.
struct Redactor {
  std::vector<std::string_view> lines;
  std::vector<std::string> out;
  TOMLKeyPath table;
  bool forced = false;
  // Headers such as [[mcp_servers]], where entries have no name in the path. The path rules of the
  // policy do not fit there, so values in and below these tables are masked.
  std::vector<TOMLKeyPath> entry_arrays;

  static bool HasCR(std::string_view line) { return !line.empty() && line.back() == '\r'; }

  // Puts the marker in place of a line but keeps its carriage return, so a file with CRLF endings
  // keeps them.
  void Marker(std::string_view line) {
    std::string m(kHiddenTOMLLine);
    if (HasCR(line)) m.push_back('\r');
    out.push_back(std::move(m));
  }

  // After a line that cannot be read, the table the next values belong to is unknown. The path is
  // emptied and values are masked until a readable header sets both again.
  void HideAndForce(std::string_view line) {
    Marker(line);
    table.clear();
    forced = true;
  }

  // Computed anew for each readable header, which is also what lifts the forcing set by
  // HideAndForce. With [[mcp_servers]] seen, a later [mcp_servers.env] is forced as well, since
  // its path begins with the recorded one.
  void UpdateForced() {
    forced = std::any_of(entry_arrays.begin(), entry_arrays.end(), [&](const TOMLKeyPath& p) {
      return p.size() <= table.size() && std::equal(p.begin(), p.end(), table.begin());
    });
  }

  void header(std::string_view line, std::string_view inspected) {
    std::optional<TOMLKeyPath> key = ParsePreviewTableHeader(inspected);
    if (!key) {
      HideAndForce(line);
      return;
    }
    table = *key;
    if (strutil::HasPrefix(inspected, "[[") && key->size() == 1) {
      std::string lowered = strutil::ToLower((*key)[0]);
      if (std::find(EntryTableNames().begin(), EntryTableNames().end(), lowered) !=
          EntryTableNames().end()) {
        entry_arrays.push_back(*key);
      }
    }
    UpdateForced();
    std::string redacted = CodexRedactSecrets(line);
    if (redacted == line) {
      out.emplace_back(line);
      return;
    }
    // Redaction may have touched just the trailing comment or the key itself. The redacted line is
    // shown only if it still names the same table; otherwise the header is hidden and the values
    // below it are masked.
    std::optional<TOMLKeyPath> again =
        ParsePreviewTableHeader(TrimTOMLBlanksLeft(DropFinalCR(redacted)));
    if (again && *again == *key) {
      out.push_back(std::move(redacted));
      return;
    }
    HideAndForce(line);
  }

  // Returns the index of the last line consumed, or lines.size() when the
  // rest of the text was hidden.
  size_t Assignment(size_t i, std::string_view line, std::string_view inspected) {
    std::string_view body = DropFinalCR(line);
    size_t indent = body.size() - TrimTOMLBlanksLeft(body).size();
    PreviewKey key = ParseCodexKey(inspected);
    std::string_view rest = TrimTOMLBlanksLeft(key.rest);
    if (rest.empty() || rest[0] != '=') {
      HideAndForce(line);
      return i;
    }
    // Column of "=" in the full line: the indent plus what the key took. For a line with two
    // blanks and then key = "x", the indent is 2, 9 characters were inspected and 5 remain, which
    // gives 2 + 4 = 6.
    size_t eq = indent + (inspected.size() - rest.size());
    size_t col = eq + 1;
    while (col < body.size() && IsTOMLBlank(body[col])) col++;
    ScannedValue value = ScanCodexValueComments(lines, i, col);
    // With no known end of the value, any later line could still belong to it. The key stays
    // readable, its value is masked, and the remaining lines are hidden except for blank ones.
    if (!value.ok) {
      std::string key_text(TrimTOMLBlanksRight(body.substr(indent, eq - indent)));
      std::string shown = std::string(body.substr(0, indent)) + key_text + " = ";
      shown += kMaskedValue;
      if (HasCR(line)) shown.push_back('\r');
      out.push_back(std::move(shown));
      for (size_t j = i + 1; j < lines.size(); j++) {
        if (IsCodexBlankLine(lines[j])) {
          out.emplace_back(lines[j]);
        } else {
          Marker(lines[j]);
        }
      }
      return lines.size();
    }
    TOMLKeyPath path = table;
    path.insert(path.end(), key.parts.begin(), key.parts.end());
    // An incompletely read key forces masking, because its path cannot be trusted to show what the
    // value is. A sensitive inner comment forces rendering, which leaves the comment out.
    MaskedValue masked =
        MaskCodexValueForced(path, value.text, forced || !key.whole, value.sensitive);
    std::string_view last = DropFinalCR(lines[value.end_line]);
    std::string_view tail = last.substr(std::min(value.end_col, last.size()));
    std::string tail_red = CodexRedactSecrets(tail);
    // Copies the original lines, so an assignment with nothing to hide keeps its layout byte for
    // byte.
    if (!masked.changed && tail_red == tail) {
      for (size_t j = i; j <= value.end_line; j++) out.emplace_back(lines[j]);
      return value.end_line;
    }
    std::string shown;
    if (masked.changed) {
      shown = masked.text;
    } else if (value.end_line == i) {
      shown = value.text;
    } else {
      // Here only the text behind a multi-line value changed. The output is one line, so the value
      // is rendered in its one-line form.
      shown = MaskCodexValueForced(path, value.text, forced || !key.whole, true).text;
    }
    std::string written(body.substr(0, col));
    written += shown;
    written += tail_red;
    // The new line replaces all lines of the value, so it takes its line ending from the last of
    // them.
    if (HasCR(lines[value.end_line])) written.push_back('\r');
    out.push_back(std::move(written));
    return value.end_line;
  }

  // Handles a commented-out assignment like a real one, under the path of the current table.
  // Returns the index of the last line used; text that is not an assignment gets general redaction
  // for this line alone.
  size_t CommentRun(size_t i, std::string_view line) {
    std::string_view body = DropFinalCR(line);
    std::string_view cr = HasCR(line) ? "\r" : "";
    size_t indent = body.size() - TrimTOMLBlanksLeft(body).size();
    size_t p = indent;
    while (p < body.size() && body[p] == '#') p++;
    while (p < body.size() && IsTOMLBlank(body[p])) p++;
    std::string_view prefix = body.substr(indent, p - indent);
    std::string_view cbody = body.substr(p);
    auto redactAlone = [&] {
      out.push_back(CodexRedactSecrets(line));
      return i;
    };
    PreviewKey key = ParseCodexKey(cbody);
    std::string_view rest = TrimTOMLBlanksLeft(key.rest);
    if (!key.whole || rest.empty() || rest[0] != '=') return redactAlone();

    std::vector<std::string_view> collected = {cbody};
    // Gathers the comment lines directly below, as a commented-out list or multi-line string may
    // continue there. One "#" is removed from each; the scan decides how many of them really
    // belong to the value.
    for (size_t j = i + 1; j < lines.size() && j <= i + kCommentLookahead; j++) {
      std::string_view t = TrimTOMLBlanksLeft(lines[j]);
      if (t.empty() || t[0] != '#') break;
      collected.push_back(t.substr(1));
    }
    size_t col = (cbody.size() - rest.size()) + 1;
    while (col < cbody.size() && IsTOMLBlank(cbody[col])) col++;
    ScannedValue value = ScanCodexValueComments(collected, 0, col);
    if (!value.ok) return redactAlone();

    TOMLKeyPath path = table;
    path.insert(path.end(), key.parts.begin(), key.parts.end());
    std::string lead = std::string(body.substr(0, indent)) + std::string(prefix) +
                       std::string(cbody.substr(0, col));
    // Decoded here first because MaskCodexValueForced hides whatever fails to decode. Ordinary
    // prose such as "# note = see below" would then vanish; this way it is masked only where the
    // policy would mask a text at that path.
    Result<TOMLTable> decoded = DecodeCodexTOML("v = " + value.text);
    if (!decoded.ok()) {
      if (!CodexPolicyMasksTextAt(path, forced)) return redactAlone();
      out.push_back(lead + std::string(kMaskedValue) + std::string(cr));
      return i + value.end_line;
    }
    MaskedValue masked = MaskCodexValueForced(path, value.text, forced, false);
    if (masked.changed) {
      std::string written = lead + masked.text;
      // Text behind the value is kept only if the value ended on the first line. It has not been
      // checked yet, so the whole written line passes the redactor once more.
      if (value.end_line == 0)
        written += std::string(cbody.substr(std::min(value.end_col, cbody.size())));
      written += cr;
      out.push_back(CodexRedactSecrets(written));
      return i + value.end_line;
    }
    if (value.end_line == 0) return redactAlone();
    // Each line is redacted separately, so the run keeps its number of lines and its comment
    // signs.
    for (size_t j = i; j <= i + value.end_line; j++) out.push_back(CodexRedactSecrets(lines[j]));
    return i + value.end_line;
  }

  std::string Run(std::string_view text) {
    // The line views point into this vector, so it must live until the join below. Splitting at
    // "\n" leaves a carriage return at the end of a line, which the steps drop for reading and
    // restore for output.
    std::vector<std::string> storage = strutil::Split(text, "\n");
    lines.assign(storage.begin(), storage.end());
    for (size_t i = 0; i < lines.size(); i++) {
      std::string_view line = lines[i];
      std::string_view inspected = TrimTOMLBlanksLeft(DropFinalCR(line));
      if (inspected.empty()) {
        out.emplace_back(line);
      } else if (inspected[0] == '#') {
        // The handler returns the last line it used, and the loop's own increment then moves to
        // the next one. A return of lines.size() ends the loop.
        i = CommentRun(i, line);
      } else if (inspected[0] == '[') {
        header(line, inspected);
      } else {
        i = Assignment(i, line, inspected);
      }
    }
    return strutil::Join(out, "\n");
  }
};

}  // namespace

std::string RedactEnvInCodexTOML(std::string_view text) {
  if (strutil::TrimSpace(text).empty()) return std::string(text);
  // The byte order mark is set aside before reading, since no key or header can start with it and
  // the first line would be hidden. It is put back in front of the result.
  if (strutil::HasPrefix(text, kUTF8BOM)) {
    return std::string(kUTF8BOM) + RedactEnvInCodexTOML(text.substr(kUTF8BOM.size()));
  }
  Redactor r;
  return r.Run(text);
}

}  // namespace zv::harnessconfig
