/*
 * Edits the front matter of agent and rule files as plain lines, without a YAML parser, so that
 * the lines it does not touch keep their text. ApplyOMPAgentModel reads an agent's model, maps it
 * to an OMP role where it can, and changes or removes just that line by way of LeadingBlock and
 * Assemble. ProjectOMPRuleFrontmatter gathers a rule's top-level keys and adds the alwaysApply and
 * description lines it lacks. Both return text with an unterminated block unchanged.
 */
#include "adapters/omp/frontmatter.h"

#include <map>
#include <vector>

#include "base/json/json.h"
#include "base/strutil/strutil.h"

namespace zv::omp {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

std::string_view TrimBlank(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// Gives at least one piece, even for empty text, and a separator at the end gives a last empty
// piece: "a,b," split on "," gives "a", "b" and "". The pieces are views into s, which must
// outlive them. sep must not be empty, or pos would never move on.
std::vector<std::string_view> SplitOn(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t p = s.find(sep, pos);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, p - pos));
    pos = p + sep.size();
  }
}

// Takes off every quote at either end, whether or not they match in kind or number.
std::string StripQuotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return std::string(v);
}

// The leading block of an agent file: prefix (BOM and blank lines before
// the fence), line break, block lines and the rest from the closing break.
struct Block {
  std::string prefix;
  std::string nl;
  // lines and rest point into the text given to LeadingBlock, so a Block must not outlive that
  // text.
  std::vector<std::string_view> lines;
  std::string_view rest;
};

// No value means there is no block to edit, and the callers then return their text as they got it.
// The break of the opening fence is also used to find the closing one and to split the lines.
std::optional<Block> LeadingBlock(std::string_view text) {
  Block b;
  size_t i = 0;
  if (text.substr(0, 3) == kBOM) i = 3;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' ||
                             text[i] == '\n'))
    ++i;
  b.prefix = std::string(text.substr(0, i));
  std::string_view t = text.substr(i);
  if (t.substr(0, 5) == "---\r\n") {
    b.nl = "\r\n";
  } else if (t.substr(0, 4) == "---\n") {
    b.nl = "\n";
  } else {
    return std::nullopt;
  }
  std::string_view body = t.substr(3 + b.nl.size());
  size_t close = body.find(b.nl + "---");
  if (close == std::string_view::npos) return std::nullopt;
  b.lines = SplitOn(body.substr(0, close), b.nl);
  // rest begins with the break before the closing fence, so prefix, opening fence, joined lines
  // and rest together give the input again.
  b.rest = body.substr(close);
  return b;
}

// Finds the first line that starts with "model:" once trimmed. ExtractLeadingFrontmatterModel
// tests lines the same way, so that the line edited is the one that was read.
int ModelLine(const Block& b) {
  for (size_t k = 0; k < b.lines.size(); ++k) {
    if (strutil::HasPrefix(TrimBlank(b.lines[k]), "model:")) return static_cast<int>(k);
  }
  return -1;
}

// Breaks go only between lines, because rest brings the one after the last. With no lines left,
// the block holds one empty line.
std::string Assemble(const Block& b, const std::vector<std::string>& lines) {
  std::string out = b.prefix + "---" + b.nl;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) out += b.nl;
    out += lines[k];
  }
  out.append(b.rest);
  return out;
}

// A JSON string in double quotes is also a valid YAML scalar, so a title with a colon or a hash
// cannot break the line.
std::string YamlString(std::string_view s) { return json::Quote(s, false); }

}  // namespace

// There are three answers: a role for a known tier, an empty string for "default" and "inherit",
// on which the caller removes the model line, and no value for anything else. Case and outer
// blanks do not matter: " Opus " gives "@plan".
std::optional<std::string> OMPModelForTier(std::string_view tier) {
  std::string t = strutil::ToLower(TrimBlank(tier));
  if (t == "opus") return std::string("@plan");
  if (t == "fable") return std::string("@advisor");
  if (t == "haiku") return std::string("@smol");
  if (t == "sonnet") return std::string("@task");
  if (t == "default" || t == "inherit") return std::string();
  return std::nullopt;
}

// Tests the shape and looks nothing up: "@plan" and "vendor/model" pass, while a lone "@", "fast"
// and a value with an inner space do not.
bool LooksLikeOMPRoleOrModelID(std::string_view value) {
  std::string_view v = TrimBlank(value);
  if (v.empty() || v.find(' ') != std::string_view::npos || v.find('\t') != std::string_view::npos)
    return false;
  if (v.front() == '@') return v.size() > 1;
  return v.find('/') != std::string_view::npos;
}

std::optional<std::string> ExtractLeadingFrontmatterModel(std::string_view text) {
  size_t i = 0;
  if (text.substr(0, 3) == kBOM) i = 3;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' ||
                             text[i] == '\n'))
    ++i;
  std::string_view t = text.substr(i);
  if (t.substr(0, 4) != "---\n" && t.substr(0, 5) != "---\r\n") return std::nullopt;
  // The search starts at 3, which is the line break of a "---" fence with a plain newline, so a
  // closing fence on the very next line is found and the block counts as empty.
  size_t close = t.find("\n---", 3);
  if (close == std::string_view::npos) return std::nullopt;
  for (std::string_view line : SplitOn(t.substr(0, close), "\n")) {
    std::string_view l = TrimBlank(line);
    if (!strutil::HasPrefix(l, "model:")) continue;
    // The comment is cut off before the quotes: "opus" in quotes followed by "# big" gives opus. A
    // bare "model:" gives an empty string and not a missing value, so ApplyOMPAgentModel warns
    // about it.
    std::string_view v = TrimBlank(l.substr(6));
    size_t hash = v.find('#');
    if (hash != std::string_view::npos) v = v.substr(0, hash);
    return StripQuotes(TrimBlank(v));
  }
  return std::nullopt;
}

// Replaces the value but keeps the indentation and a trailing comment: with "@plan", the line
// model: opus   # big becomes model: "@plan" # big. The value is put between quotes without
// escaping, so it must hold no double quote or backslash.
std::string RewriteLeadingFrontmatterModel(std::string_view text, std::string_view value) {
  auto b = LeadingBlock(text);
  if (!b) return std::string(text);
  int k = ModelLine(*b);
  if (k < 0) return std::string(text);
  std::vector<std::string> lines(b->lines.begin(), b->lines.end());
  std::string_view old = b->lines[k];
  size_t ind = old.find_first_not_of(" \t");
  std::string line(old.substr(0, ind));
  line += "model: \"" + std::string(value) + "\"";
  std::string_view after = old.substr(old.find("model:") + 6);
  size_t hash = after.find('#');
  if (hash != std::string_view::npos) line += " " + std::string(TrimBlank(after.substr(hash)));
  lines[k] = line;
  return Assemble(*b, lines);
}

// The whole line goes, together with any comment on it.
std::string StripLeadingFrontmatterModel(std::string_view text) {
  auto b = LeadingBlock(text);
  if (!b) return std::string(text);
  int k = ModelLine(*b);
  if (k < 0) return std::string(text);
  std::vector<std::string> lines(b->lines.begin(), b->lines.end());
  lines.erase(lines.begin() + k);
  return Assemble(*b, lines);
}

// Tiers are tried first, then roles and model IDs. Only a value that is neither brings a warning,
// and its text stays as it was; a file without a model line passes through with no warning.
AppliedModel ApplyOMPAgentModel(std::string_view text) {
  auto model = ExtractLeadingFrontmatterModel(text);
  if (!model) return {std::string(text), ""};
  if (auto mapped = OMPModelForTier(*model)) {
    if (mapped->empty()) return {StripLeadingFrontmatterModel(text), ""};
    return {RewriteLeadingFrontmatterModel(text, *mapped), ""};
  }
  if (!LooksLikeOMPRoleOrModelID(*model))
    return {std::string(text),
            "model " + strutil::Quote(*model) +
                " is not a known kit tier or OMP role/model ID; leaving unchanged"};
  // Written again although the role stays the same, so that it ends up in double quotes: YAML does
  // not let a plain value start with "@". An ID with a slash is left as it is.
  if ((*model)[0] == '@') return {RewriteLeadingFrontmatterModel(text, *model), ""};
  return {std::string(text), ""};
}

// "always-apply" and "always_apply" both give "alwaysApply", so ProjectOMPRuleFrontmatter looks up
// one spelling. Empty pieces are not stored, which is why p[0] below exists; a key made of
// separators alone comes back unchanged.
std::string CamelKey(std::string_view key) {
  std::vector<std::string> pieces;
  std::string cur;
  for (char c : key) {
    if (c == '-' || c == '_') {
      if (!cur.empty()) pieces.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) pieces.push_back(cur);
  if (pieces.empty()) return std::string(key);
  std::string out = pieces[0];
  for (size_t i = 1; i < pieces.size(); ++i) {
    std::string p = pieces[i];
    if (p[0] >= 'a' && p[0] <= 'z') p[0] = static_cast<char>(p[0] - 'a' + 'A');
    out += p;
  }
  return out;
}

// Uses the first Markdown heading outside a code block, without its closing hashes: "## Use tabs
// ##" gives "Use tabs". With no such heading the entry name serves, "style.md" as "style".
std::string RuleDescription(std::string_view entry_name, std::string_view text) {
  std::string fence;
  for (std::string_view raw : SplitOn(text, "\n")) {
    std::string_view line = TrimBlank(raw);
    if (!fence.empty()) {
      // Only the mark that opened the code block closes it, so a tilde fence inside a backtick
      // block is content.
      if (line.substr(0, 3) == fence) fence.clear();
      continue;
    }
    if (line.substr(0, 3) == "```" || line.substr(0, 3) == "~~~") {
      fence = std::string(line.substr(0, 3));
      continue;
    }
    size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#') ++hashes;
    // A heading has one to six hashes and then a blank: "#tag", a line with seven hashes and a
    // bare "##" are passed over.
    if (hashes < 1 || hashes > 6 || hashes >= line.size()) continue;
    if (line[hashes] != ' ' && line[hashes] != '\t') continue;
    std::string_view title = TrimBlank(line.substr(hashes));
    while (!title.empty() && title.back() == '#') title.remove_suffix(1);
    title = TrimBlank(title);
    if (!title.empty()) return std::string(title);
  }
  std::string name(entry_name);
  if (strutil::HasSuffix(name, ".md")) name.resize(name.size() - 3);
  return name;
}

std::string ProjectOMPRuleFrontmatter(std::string_view entry_name, std::string_view rule) {
  std::string bom;
  std::string_view text = rule;
  if (text.substr(0, 3) == kBOM) {
    bom = std::string(kBOM);
    text.remove_prefix(3);
  }
  const std::string nl = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const std::string open = "---" + nl;
  if (!strutil::HasPrefix(text, open)) {
    // A rule without front matter gets a full block that makes it always apply, then a blank line
    // and its text.
    std::string out = bom + "---" + nl + "alwaysApply: true" + nl + "description: " +
                      YamlString(RuleDescription(entry_name, text)) + nl + "---" + nl + nl;
    out.append(text);
    return out;
  }
  // The closing line: exactly "---", possibly the last line without a break.
  std::string_view after = text.substr(open.size());
  size_t pos = 0;
  std::optional<size_t> close;
  while (pos <= after.size()) {
    size_t e = after.find(nl, pos);
    std::string_view line = after.substr(pos, e == std::string_view::npos ? std::string_view::npos
                                                                          : e - pos);
    if (line == "---") {
      close = pos;
      break;
    }
    if (e == std::string_view::npos) break;
    pos = e + nl.size();
  }
  if (!close) return std::string(rule);  // an unterminated block stays as it is
  std::string_view span = after.substr(0, *close);
  if (!span.empty() && strutil::HasSuffix(span, nl)) span.remove_suffix(nl.size());

  // The top-level values of the span.
  std::map<std::string, std::string> values;
  auto lines = SplitOn(span, nl);
  for (size_t k = 0; k < lines.size(); ++k) {
    std::string_view line = lines[k];
    // Indented lines belong to the key above them, so only keys that start their line are
    // gathered.
    if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '#') continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = CamelKey(StripQuotes(TrimBlank(line.substr(0, colon))));
    std::string_view value = TrimBlank(line.substr(colon + 1));
    std::string v;
    // What matters later is whether a value is empty, not what it says, so the first indented line
    // below stands for a whole folded, literal or nested value.
    if (value.empty() || value == ">" || value == "|" || value == ">-" || value == "|-") {
      if (k + 1 < lines.size()) {
        std::string_view next = lines[k + 1];
        if (!TrimBlank(next).empty() && (next[0] == ' ' || next[0] == '\t'))
          v = std::string(TrimBlank(next));
      }
    } else if (value == "\"\"" || value == "''" || value == "[]" || value == "{}" ||
               value == "null" || value == "~") {
      v.clear();
    } else {
      v = std::string(value);
    }
    values[key] = v;
  }
  // alwaysApply and globs count by being there, so "alwaysApply: false" is left in force; the
  // other keys count only with a value. A block with nothing but an empty "description:" therefore
  // gets "alwaysApply: true", and one with "condition: x" does not.
  bool triggered = values.count("alwaysApply") != 0 || values.count("globs") != 0;
  for (const char* k : {"description", "condition", "ttsrTrigger", "astCondition", "question"}) {
    auto it = values.find(k);
    if (it != values.end() && !it->second.empty()) triggered = true;
  }
  std::string added;
  if (!triggered) added += "alwaysApply: true" + nl;
  // The text passed on starts at the closing fence, so a "#" comment inside the block is not taken
  // for a heading. A description that is present but empty is not replaced.
  if (values.count("description") == 0)
    added += "description: " + YamlString(RuleDescription(entry_name, after.substr(*close))) + nl;
  if (added.empty()) return std::string(rule);
  std::string out = bom + open + added;
  // after still holds the old block lines, so the added lines stand right below the opening fence
  // and above them.
  out.append(after);
  return out;
}

}  // namespace zv::omp
