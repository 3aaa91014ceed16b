/*
 * Reads, rewrites and compares the model and reasoning effort kept in installed agent files,
 * either markdown front matter or Codex TOML. ReadFields and WriteFields choose the format from
 * the runtime's descriptor, and the writers edit the text by lines so that the user's other
 * content is kept. Line offsets belong to one text and are computed again after each edit. On top
 * of this, PlanAgent reads the live file, finds a baseline and lets ThreeWay decide between the
 * desired value and a local edit. OwnedUnderFields works by hash instead, asking whether putting
 * known fields back reproduces the recorded file.
 */
#include "adapters/agentmodel/models.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/agentmodel/vocabulary.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "install/harnessconfig/codex_toml.h"
#include "install/installtxn/anchor.h"
#include "install/installtxn/exact.h"

namespace zv::agentmodel {
namespace {

std::string Trim(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

// The front-matter key in which OMP keeps an agent's reasoning effort.
constexpr std::string_view kOMPEffortKey = "thinking-level";

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters because tolower is undefined for negative char values, which bytes of UTF-8
  // text can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One line of a text: [begin, end) without its LF; `next` after the LF.
struct Line {
  size_t begin, end, next;
};

// The text "a\nb" gives {0,1,2} and {2,3,3}: a last line without LF has next equal to end. A final
// LF adds no empty line, and a CR stays inside its line.
std::vector<Line> Lines(std::string_view t) {
  std::vector<Line> out;
  size_t pos = 0;
  while (pos < t.size()) {
    size_t nl = t.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.push_back({pos, t.size(), t.size()});
      break;
    }
    out.push_back({pos, nl, nl + 1});
    pos = nl + 1;
  }
  return out;
}

// The front-matter block: the index of the opening line and of the
// closing one, within Lines(text).
struct Block {
  size_t open = 0, close = 0;
};

// A byte order mark and blank space before the opening fence are skipped, but the closing fence
// must start its line. Both need only begin with three dashes. For "\n---\nmodel: a\n---\n" start
// is 1, so open is 1 and close is 3. Without a closing fence there is no block.
std::optional<Block> FindBlock(std::string_view t, const std::vector<Line>& lines) {
  size_t start = 0;
  if (t.substr(0, 3) == "\xEF\xBB\xBF") start = 3;
  while (start < t.size() && std::isspace(static_cast<unsigned char>(t[start]))) ++start;
  size_t open = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    // The first line ending at or after start is the one that holds it, so the search stops there.
    if (lines[i].end >= start) {
      if (start >= lines[i].begin) open = i;
      break;
    }
  }
  if (open == lines.size()) return std::nullopt;
  std::string_view first = t.substr(start, lines[open].end - start);
  if (first.substr(0, 3) != "---") return std::nullopt;
  for (size_t i = open + 1; i < lines.size(); ++i) {
    if (t.substr(lines[i].begin, lines[i].end - lines[i].begin).substr(0, 3) == "---") {
      return Block{open, i};
    }
  }
  return std::nullopt;
}

// The line of key in the block, if any.
std::optional<size_t> KeyLine(std::string_view t, const std::vector<Line>& lines, const Block& b,
                              std::string_view key) {
  // The colon keeps a key from matching a longer one that begins with it. Lines are compared after
  // trimming, so indentation does not matter, and the first match wins.
  std::string prefix = std::string(key) + ":";
  for (size_t i = b.open + 1; i < b.close; ++i) {
    std::string_view l =
        strutil::TrimSpace(t.substr(lines[i].begin, lines[i].end - lines[i].begin));
    if (l.substr(0, prefix.size()) == prefix) return i;
  }
  return std::nullopt;
}

// Takes off one matching pair only; a lone or mismatched quote stays part of the value.
std::string StripQuotes(std::string v) {
  if (v.size() >= 2 &&
      ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\''))) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

}  // namespace

// The form in which values are compared: a blank model and inherit in any letter case are the
// same, and an effort without a model counts for nothing. So {" Inherit ", "high"} becomes two
// empty strings.
Fields Canonical(const Fields& f) {
  Fields c{Trim(f.Model), Trim(f.ReasoningEffort)};
  if (Lower(c.Model) == "inherit") c.Model.clear();
  if (c.Model.empty()) c.ReasoningEffort.clear();
  return c;
}

bool SameFields(const Fields& a, const Fields& b) { return Canonical(a) == Canonical(b); }

// Text for messages, such as "m (high)" for model m with effort high, or "inherit" when no model
// is set.
std::string String(const Fields& f) {
  Fields c = Canonical(f);
  std::string out = c.Model.empty() ? "inherit" : c.Model;
  if (!c.ReasoningEffort.empty()) out += " (" + c.ReasoningEffort + ")";
  return out;
}

bool HasFrontmatter(std::string_view text) {
  auto lines = Lines(text);
  return FindBlock(text, lines).has_value();
}

namespace {

// The front matter's lines, without the fences; none without front matter.
std::vector<std::string> FrontmatterLines(std::string_view text) {
  if (strutil::HasPrefix(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string> lines = strutil::Split(text, "\n");
  for (std::string& l : lines)
    if (!l.empty() && l.back() == '\r') l.pop_back();
  // Stricter than FindBlock: the fence must be the first line and hold nothing but the three
  // dashes and blank space.
  if (lines.empty() || strutil::TrimSpace(lines[0]) != "---") return {};
  std::vector<std::string> out;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (strutil::TrimSpace(lines[i]) == "---") return out;
    out.push_back(lines[i]);
  }
  // The closing fence was not found, so the lines gathered so far are not front matter and are
  // dropped.
  return {};
}

// Strips every quote from both ends, matched or not, unlike StripQuotes. The result is a view into
// s, so callers copy it before s goes away.
std::string_view Unquoted(std::string_view s) {
  s = strutil::TrimSpace(s);
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return strutil::TrimSpace(s);
}

// A list key's names: inline ("a, b" or "[a, b]") or a block list below it.
std::vector<std::string> ListOf(const std::vector<std::string>& lines, std::string_view key) {
  const std::string prefix = std::string(key) + ":";
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Lines are not trimmed here, so the key must stand in the first column; an indented key of
    // the same name is passed over.
    if (!strutil::HasPrefix(lines[i], prefix)) continue;
    std::string_view v = strutil::TrimSpace(std::string_view(lines[i]).substr(prefix.size()));
    if (strutil::HasPrefix(v, "[")) v.remove_prefix(1);
    if (strutil::HasSuffix(v, "]")) v.remove_suffix(1);
    // Empty brackets leave nothing here, so they fall through to the block form, which yields no
    // names unless list lines follow.
    if (!strutil::TrimSpace(v).empty()) {
      for (const std::string& part : strutil::Split(v, ","))
        if (std::string_view n = Unquoted(part); !n.empty()) out.emplace_back(n);
      return out;
    }
    for (size_t j = i + 1; j < lines.size(); ++j) {
      std::string_view t = strutil::TrimSpace(lines[j]);
      const bool item = strutil::HasPrefix(t, "-");
      // The block list ends at an empty line or at an unindented line that is not an item. Below
      // the key, "  - a", "- 'b'" and "name: x" give a and b, and the last line stops the loop. An
      // indented line without a dash still counts as a name.
      if (lines[j].empty() || !(lines[j][0] == ' ' || lines[j][0] == '\t' || item)) break;
      if (item) t.remove_prefix(1);
      if (std::string_view n = Unquoted(t); !n.empty()) out.emplace_back(n);
    }
    return out;
  }
  return out;
}

}  // namespace

std::vector<std::string> FrontmatterList(std::string_view text, std::string_view key) {
  return ListOf(FrontmatterLines(text), key);
}

// Returns an empty string alike for missing front matter, a missing key and an empty value;
// callers that must tell these apart check HasFrontmatter first.
std::string FrontmatterValue(std::string_view text, std::string_view key) {
  auto lines = Lines(text);
  auto block = FindBlock(text, lines);
  if (!block) return {};
  auto i = KeyLine(text, lines, *block, key);
  if (!i) return {};
  std::string_view l =
      strutil::TrimSpace(text.substr(lines[*i].begin, lines[*i].end - lines[*i].begin));
  std::string v = Trim(l.substr(key.size() + 1));
  // The trailing comment goes before the quotes are stripped, as otherwise the closing quote would
  // not be the last character: "a" # note gives a.
  size_t hash = v.find('#');
  if (hash != std::string::npos) v = Trim(v.substr(0, hash));
  return StripQuotes(v);
}

// Returns the text unchanged when there is no front matter, or when the key is missing and insert
// is false. The position counts lines below the opening fence and matters only for a missing key;
// an existing line is edited where it stands.
std::string SetFrontmatterValueAt(std::string_view text, std::string_view key,
                                  std::string_view value, bool insert, size_t position) {
  auto lines = Lines(text);
  auto block = FindBlock(text, lines);
  if (!block) return std::string(text);
  auto i = KeyLine(text, lines, *block, key);
  if (!i) {
    if (!insert) return std::string(text);
    std::string v(value);
    // YAML does not let a plain value begin with @, so such a value needs quotes.
    if (!v.empty() && v[0] == '@') v = "\"" + v + "\"";
    // The new line takes the line ending of the opening line.
    const Line& open = lines[block->open];
    bool crlf = open.end > open.begin && text[open.end - 1] == '\r';
    std::string line = std::string(key) + ": " + v + (crlf ? "\r\n" : "\n");
    size_t at_line = block->open + 1 + position;
    // A position past the end of the block is held at the closing fence, so the new line lands
    // just above it and never outside the front matter.
    if (at_line > block->close) at_line = block->close;
    size_t at = lines[at_line].begin;
    return std::string(text.substr(0, at)) + line + std::string(text.substr(at));
  }
  const Line& ln = lines[*i];
  std::string_view raw = text.substr(ln.begin, ln.end - ln.begin);
  bool cr = !raw.empty() && raw.back() == '\r';
  if (cr) raw.remove_suffix(1);
  // KeyLine has already matched, so the search succeeds; whatever indentation comes before the key
  // stays in head.
  size_t colon = raw.find(std::string(key) + ":") + key.size() + 1;
  std::string head(raw.substr(0, colon));
  std::string_view rest = raw.substr(colon);
  size_t vstart = 0;
  while (vstart < rest.size() && (rest[vstart] == ' ' || rest[vstart] == '\t')) ++vstart;
  std::string sep(rest.substr(0, vstart));
  // YAML needs a space after the colon before a plain value, so one is added where the line had
  // none.
  if (sep.empty()) sep = " ";
  std::string_view after = rest.substr(vstart);
  char quote = 0;
  size_t vend = 0;
  if (!after.empty() && (after[0] == '"' || after[0] == '\'')) {
    quote = after[0];
    // A quoted value runs to its matching quote, so a # inside it is not taken for a comment. With
    // no closing quote the rest of the line is replaced.
    size_t close = after.find(quote, 1);
    vend = close == std::string_view::npos ? after.size() : close + 1;
  } else {
    // An unquoted value stops before the comment and the blanks leading to it, which stay in tail.
    size_t hash = after.find('#');
    vend = hash == std::string_view::npos ? after.size() : hash;
    while (vend > 0 && (after[vend - 1] == ' ' || after[vend - 1] == '\t')) --vend;
  }
  std::string tail(after.substr(vend));
  std::string v(value);
  // The quote style found is kept: setting b in the line model: "a" # note gives model: "b" #
  // note, with head "model:", a one-space sep and tail " # note".
  if (quote)
    v = std::string(1, quote) + v + std::string(1, quote);
  else if (!v.empty() && v[0] == '@')
    v = "\"" + v + "\"";
  // The CR taken off above is put back, and the LF follows from the text after ln.end, so the line
  // ending does not change.
  std::string line = head + sep + v + tail + (cr ? "\r" : "");
  return std::string(text.substr(0, ln.begin)) + line + std::string(text.substr(ln.end));
}

// Sets key's line, inserting a missing one right after the line of `after`
// (or first in the block when that is missing too).
std::string SetFrontmatterValueAfter(std::string_view text, std::string_view key,
                                     std::string_view value, std::string_view after) {
  auto lines = Lines(text);
  auto block = FindBlock(text, lines);
  if (!block) return std::string(text);
  size_t position = 0;
  if (!KeyLine(text, lines, *block, key)) {
    // The distance from the fence is also the slot below the found line: if that line is the first
    // in the block, position is 1 and the new line becomes the second.
    if (auto at = KeyLine(text, lines, *block, after)) position = *at - block->open;
  }
  return SetFrontmatterValueAt(text, key, value, true, position);
}

std::string RemoveFrontmatterKey(std::string_view text, std::string_view key) {
  auto lines = Lines(text);
  auto block = FindBlock(text, lines);
  if (!block) return std::string(text);
  auto i = KeyLine(text, lines, *block, key);
  if (!i) return std::string(text);
  // Cutting up to next takes the line ending along, so no blank line is left behind.
  return std::string(text.substr(0, lines[*i].begin)) + std::string(text.substr(lines[*i].next));
}

namespace {

// A runtime missing from the table counts as having no agent file, so ReadFields finds nothing in
// it and WriteFields returns an error.
runtimeinfo::AgentFile AgentFileOf(std::string_view runtime) {
  const runtimeinfo::Descriptor* d = runtimeinfo::Find(runtime);
  return d != nullptr ? d->agent_file : runtimeinfo::AgentFile::kNone;
}

// A markdown agent's reasoning effort sits beside its model in the
// frontmatter for a runtime whose agents take one.
bool TakesReasoningEffort(std::string_view runtime) {
  const runtimeinfo::Descriptor* d = runtimeinfo::Find(runtime);
  return d != nullptr && d->reasoning_effort;
}

bool IsMarkdownRuntime(std::string_view runtime) {
  return AgentFileOf(runtime) == runtimeinfo::AgentFile::kMarkdownFrontmatter;
}

// The key of a Codex TOML line: the text before "=", trimmed and without
// surrounding quotes; none for an indented line or one without "=".
std::string TomlLineKey(std::string_view line) {
  if (line.empty() || line[0] == ' ' || line[0] == '\t') return "";
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return "";
  std::string_view k = strutil::TrimSpace(line.substr(0, eq));
  while (!k.empty() && (k.front() == '"' || k.front() == '\'')) k.remove_prefix(1);
  while (!k.empty() && (k.back() == '"' || k.back() == '\'')) k.remove_suffix(1);
  return std::string(k);
}

bool BareKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

// TOML refuses control characters in strings but a tab (and, in multi-line
// ones, a line feed).
bool PlainText(std::string_view s, bool multiline) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t' && !(multiline && c == '\n')) || c == 0x7F) return false;
  return true;
}

// A role file in the shape zv writes it: bare keys with basic strings that
// need no escapes, one to a line, then developer_instructions as a
// multi-line literal string that runs to the end. Read without the full
// TOML reader, since a listing reads every installed agent; any other shape
// (comments, escapes, tables, CRLF) is none here and goes through the
// reader, which also tells a malformed file.
std::optional<ReadResult> ReadCodexFieldsFast(std::string_view data) {
  if (!strutil::ValidUTF8(data)) return std::nullopt;
  static constexpr std::string_view kInstr = "developer_instructions = '''\n";
  Fields f;
  std::vector<std::string_view> keys;
  size_t pos = 0;
  while (pos < data.size()) {
    if (data.substr(pos, kInstr.size()) == kInstr) {
      std::string_view rest = data.substr(pos + kInstr.size());
      // The closing quotes must be the very end of the file; anything after them may hold more
      // keys, which only the full reader can judge.
      if (rest.size() < 4 || rest.substr(rest.size() - 4) != "'''\n") return std::nullopt;
      std::string_view body = rest.substr(0, rest.size() - 4);
      // Three quotes inside the body would end the literal string early, so such a file is left to
      // the full reader.
      if (body.find("'''") != std::string_view::npos || !PlainText(body, true))
        return std::nullopt;
      if (std::find(keys.begin(), keys.end(), "developer_instructions") != keys.end())
        return std::nullopt;
      return ReadResult{f, true};
    }
    size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = data.substr(pos, nl - pos);
    pos = nl + 1;
    // The separator is four characters long and the closing quote is one more, hence the minimum
    // of eq + 5. For model = "m" eq is 5 and the size is 11, so the value starts at 9 and has
    // length 11 - 5 - 5 = 1.
    size_t eq = line.find(" = \"");
    if (eq == std::string_view::npos || line.size() < eq + 5 || line.back() != '"')
      return std::nullopt;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 4, line.size() - eq - 5);
    // A repeated key is an error in TOML, so it too goes to the full reader instead of letting the
    // last one win.
    if (!BareKey(key) || value.find_first_of("\"\\") != std::string_view::npos ||
        !PlainText(value, false) ||
        std::find(keys.begin(), keys.end(), key) != keys.end())
      return std::nullopt;
    keys.push_back(key);
    if (key == "model") f.Model = std::string(value);
    if (key == "model_reasoning_effort") f.ReasoningEffort = std::string(value);
  }
  return std::nullopt;
}

ReadResult ReadCodexFields(std::string_view data) {
  if (auto fast = ReadCodexFieldsFast(data)) return *fast;
  auto doc = harnessconfig::DecodeCodexTOML(data);
  if (!doc.ok()) return {};
  Fields f;
  for (auto [key, out] : {std::pair<const char*, std::string*>{"model", &f.Model},
                          {"model_reasoning_effort", &f.ReasoningEffort}}) {
    auto it = doc->find(key);
    // A missing key is a valid answer and leaves its field empty, while a key that is not a string
    // makes the whole read fail.
    if (it == doc->end()) continue;
    const std::string* v = it->second.AsString();
    if (v == nullptr) return {};
    *out = *v;
  }
  return ReadResult{f, true};
}

// Rebuilds the header without its model lines and adds the wanted ones in one fixed place, leaving
// developer_instructions and all that follows as it was. The lines here keep their LF, so joining
// them restores the text.
Result<std::string> WriteCodexFields(std::string_view data, const Fields& want) {
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < data.size();) {
    size_t nl = data.find('\n', pos);
    size_t end = nl == std::string_view::npos ? data.size() : nl + 1;
    lines.push_back(data.substr(pos, end - pos));
    pos = end;
  }
  // Only lines before the instructions are edited, because the prompt text itself may contain a
  // line that looks like a model setting.
  size_t instr = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (TomlLineKey(lines[i]) == "developer_instructions") {
      instr = i;
      break;
    }
  }
  if (instr == lines.size()) return ErrNoModelField();
  std::vector<std::string_view> header;
  for (size_t i = 0; i < instr; ++i) {
    std::string k = TomlLineKey(lines[i]);
    if (k != "model" && k != "model_reasoning_effort") header.push_back(lines[i]);
  }
  // The new lines go after description, else after name, else at the end of the header. With name,
  // description and an old model line, the result is name, description, then the new model and
  // effort.
  size_t at = header.size();
  std::optional<size_t> desc, name;
  for (size_t i = 0; i < header.size(); ++i) {
    std::string k = TomlLineKey(header[i]);
    if (k == "description") desc = i;
    if (k == "name" && !name) name = i;
  }
  if (desc)
    at = *desc + 1;
  else if (name)
    at = *name + 1;
  // In canonical form inherit is an empty model, so both settings are simply left out.
  Fields c = Canonical(want);
  std::string added;
  if (!c.Model.empty()) {
    // TOML escapes: Codex's reader takes \uXXXX, never a bare \x.
    added += "model = " + harnessconfig::QuoteTOMLBasicString(c.Model) + "\n";
    if (!c.ReasoningEffort.empty())
      added += "model_reasoning_effort = " + harnessconfig::QuoteTOMLBasicString(c.ReasoningEffort) +
               "\n";
  }
  std::string out;
  for (size_t i = 0; i < header.size(); ++i) {
    if (i == at) out += added;
    out += header[i];
  }
  if (at == header.size()) out += added;
  for (size_t i = instr; i < lines.size(); ++i) out += lines[i];
  // Reading the result back catches a setting that survives outside the header or a file that no
  // longer parses; the caller then gets an error instead of text that disagrees with want.
  auto back = ReadCodexFields(out);
  if (!back.Ok || !SameFields(back.Fields, want))
    return Error::New("codex role file keeps a model setting outside its header; edit it by hand");
  return out;
}

}  // namespace

const Error& ErrNoModelField() {
  static const Error e = Error::Sentinel("agent file has no model field Zolvane can manage");
  return e;
}

// The result is not Ok when the runtime has no known file format or the markdown has no front
// matter. Front matter without a model line is Ok with an empty model, which means the agent
// inherits.
ReadResult ReadFields(std::string_view runtime, std::string_view data) {
  if (AgentFileOf(runtime) == runtimeinfo::AgentFile::kCodexToml) return ReadCodexFields(data);
  if (!IsMarkdownRuntime(runtime) || !HasFrontmatter(data)) return {};
  Fields f{FrontmatterValue(data, "model"), ""};
  if (TakesReasoningEffort(runtime)) f.ReasoningEffort = FrontmatterValue(data, kOMPEffortKey);
  return ReadResult{f, true};
}

Result<std::string> WriteFields(std::string_view runtime, std::string_view data,
                                std::string_view model, std::string_view effort) {
  const Fields want{std::string(model), std::string(effort)};
  auto cur = ReadFields(runtime, data);
  // Values equal in canonical form leave the file byte for byte as it is, so a written inherit is
  // not removed just to normalise it.
  if (cur.Ok && SameFields(cur.Fields, want)) return std::string(data);
  if (AgentFileOf(runtime) == runtimeinfo::AgentFile::kCodexToml) return WriteCodexFields(data, want);
  if (!IsMarkdownRuntime(runtime))
    return Errorf("{} has no agent model override surface", strutil::Quote(runtime));
  if (!cur.Ok) return ErrNoModelField();
  std::string m = Trim(model);
  // Runtimes that inherit by omission get the model line removed; for the others the word inherit
  // is written out.
  if (InheritsByOmission(runtime) && Lower(m) == "inherit") m.clear();
  std::string out = m.empty() ? RemoveFrontmatterKey(data, "model")
                              : SetFrontmatterValueAt(data, "model", m, true);
  if (!TakesReasoningEffort(runtime)) return out;
  // OMP reads no thinking level without a model, so none is left behind
  // with a removed one.
  std::string e = Canonical(Fields{m, std::string(effort)}).ReasoningEffort;
  if (e.empty()) return RemoveFrontmatterKey(out, kOMPEffortKey);
  return SetFrontmatterValueAfter(out, kOMPEffortKey, e, "model");
}

// When the path cannot be made absolute, it is cleaned as given, so callers always get a usable
// string.
std::string AbsPath(const std::string& path) {
  auto abs = installtxn::AbsClean(path);
  if (abs.ok()) return pathx::Clean(*abs);
  return pathx::Clean(path);
}

// Both slash styles give the same key. Entries in Base must be stored under this form, or
// BaselineFor will not find them.
std::string PathKey(const std::string& path) {
  std::string p = AbsPath(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  return p;
}

std::optional<Baseline> Reconcile::BaselineFor(const std::string& path) const {
  auto it = Base.find(PathKey(path));
  if (it == Base.end()) return std::nullopt;
  return it->second;
}

// Final is the value the file should hold and Fields the one to keep as the baseline. A local
// value wins only if it differs from both the baseline and the desired value. With baseline a,
// local b and desired c, Final is b, Fields stays a and Drift is set; with local a, both become c.
// Keeping the old baseline lets the same edit be recognised again next time.
ThreeWayResult ThreeWay(std::string_view runtime, const Fields& desired,
                        const std::optional<Fields>& local, const std::optional<Fields>& baseline) {
  ThreeWayResult r{desired, desired, false, false};
  if (!local) return r;
  Fields l = Canonical(*local), d = Canonical(desired);
  // Without a baseline an edit cannot be told from an old default, so the desired value wins and
  // Overwrote notes that something different was there.
  if (!baseline) {
    r.Overwrote = !(l == d);
    return r;
  }
  Fields b = Canonical(*baseline);
  if (l.Model != b.Model && l.Model != d.Model) {
    r.Final.Model = local->Model;
    r.Fields.Model = baseline->Model;
    r.Drift = true;
  }
  // More than one agent field means the runtime has an effort beside the model. It is judged
  // separately, so a local model can be kept while the effort follows the desired value.
  bool effort = AgentFields(runtime).size() > 1;
  if (effort && l.ReasoningEffort != b.ReasoningEffort && l.ReasoningEffort != d.ReasoningEffort) {
    r.Final.ReasoningEffort = local->ReasoningEffort;
    r.Fields.ReasoningEffort = baseline->ReasoningEffort;
    r.Drift = true;
  }
  return r;
}

// Works out the record for one agent file and writes nothing. A file that is absent or has no
// readable fields is treated as having no local value, so the desired one is planned with neither
// Drift nor Overwrote.
AgentRecord PlanAgent(const std::optional<Reconcile>& rec, std::string_view runtime,
                      std::string_view live, bool exists, const std::optional<Fields>& owned,
                      const AgentFile& file) {
  AgentRecord r;
  r.Kit = file.Kit;
  r.Agent = file.Agent;
  r.Path = file.Path;
  r.KitTier = file.KitTier;
  r.AdapterDefault = file.AdapterDefault;
  r.Desired = file.Desired;
  if (exists) {
    auto local = ReadFields(runtime, live);
    r.Local = local.Fields;
    r.HasLocal = local.Ok;
  }
  std::optional<Fields> base;
  if (rec) {
    if (auto b = rec->BaselineFor(file.Path)) base = b->Fields;
  }
  // The fields known from ownership stand in only when no baseline was recorded for the path.
  if (!base && owned && r.HasLocal) base = owned;
  std::optional<Fields> local;
  if (r.HasLocal) local = r.Local;
  ThreeWayResult t = ThreeWay(runtime, file.Desired, local, base);
  r.Final = t.Final;
  r.Fields = t.Fields;
  r.Drift = t.Drift;
  r.Overwrote = t.Overwrote;
  return r;
}

// Puts the given fields into the live text and compares its hash with the recorded one; a match
// means the file differs from what was recorded in these fields at most. An empty hash matches
// nothing.
bool OwnedUnderFields(std::string_view runtime, std::string_view live, std::string_view model,
                      std::string_view effort, std::string_view recorded_hash) {
  if (recorded_hash.empty()) return false;
  auto written = WriteFields(runtime, live, model, effort);
  if (written.ok() && installtxn::Sha256Hex(*written) == recorded_hash) return true;
  std::string m = Trim(model);
  // Codex settings have one fixed place and an empty model has no line to place, so the first
  // attempt was the only one possible.
  if (AgentFileOf(runtime) == runtimeinfo::AgentFile::kCodexToml || m.empty()) return false;
  if (InheritsByOmission(runtime) && Lower(m) == "inherit") return false;
  // If the model line was deleted, its old place is unknown, so each slot is tried. Three lines
  // between the fences give positions 0 to 3; position 4 repeats 3 and ends the loop. Only the
  // model line is inserted here, and any effort line stays as the live file has it.
  for (size_t pos = 0;; ++pos) {
    std::string inserted = SetFrontmatterValueAt(live, "model", m, true, pos);
    // No change means there is no front matter or the line already holds this model, so other
    // positions cannot help.
    if (inserted == live) return false;
    if (installtxn::Sha256Hex(inserted) == recorded_hash) return true;
    // Past the closing line the insertion stops moving.
    std::string next = SetFrontmatterValueAt(live, "model", m, true, pos + 1);
    if (next == inserted) return false;
  }
}

// Candidates are tried in the order given and the first match is returned, so callers should put
// the likeliest fields first.
std::optional<Fields> ModelOnlyEdit(std::string_view runtime, std::string_view live,
                                    std::string_view recorded_hash,
                                    const std::vector<Fields>& candidates) {
  for (const Fields& c : candidates)
    if (OwnedUnderFields(runtime, live, c.Model, c.ReasoningEffort, recorded_hash)) return c;
  return std::nullopt;
}

// Builds the message without looking at r.Overwrote; the caller decides whether it applies.
std::string OverwriteWarning(const AgentRecord& r, std::string_view runtime) {
  return fmt::format(
      "{}: agent {} model changed from {} to {}; Zolvane had no record of the previous value, so "
      "it was replaced (later refreshes keep runtime-side edits; `zv agents model set` pins a "
      "value)",
      runtime, strutil::Quote(r.Agent), String(r.Local), String(r.Final));
}

// Returns an empty string when there is nothing to tell. PlanAgent does not set Materialized, so
// it must be set on the record before this is called, or no warning comes out.
std::string KeptDriftWarning(const AgentRecord& r, std::string_view runtime) {
  if (!r.Materialized || !r.Drift || SameFields(r.Final, r.Desired)) return {};
  return fmt::format(
      "{}: agent {} keeps model {} edited in the runtime while config resolves to {}; `zv agents "
      "model adopt {} --runtime {}` records it in config, `zv agents model apply {} --runtime {} "
      "--yes` replaces it",
      runtime, strutil::Quote(r.Agent), String(r.Final), String(r.Desired), r.Agent, runtime,
      r.Agent, runtime);
}

}  // namespace zv::agentmodel
