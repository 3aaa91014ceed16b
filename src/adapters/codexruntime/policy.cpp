/*
 * Turns the tool lists written in an agent definition into decisions the runtime can act on. The
 * parsers cut a header block or the leading comment lines out of a text and read both lists from
 * it with the same line reader, keeping names as written. The policy methods then work from those
 * two lists alone. Permission checks and the sandbox choice ignore case and surrounding space,
 * while the conflict check compares raw strings. An empty policy sets no limit and adds no flags
 * or text.
 */
#include "adapters/codexruntime/policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/strutil/strutil.h"

namespace zv::codexruntime {
namespace {

// Entries here and in WriteTools must be lower case: AnyIn folds a name before looking it up, so
// an entry with a capital would never match.
const std::set<std::string, std::less<>>& ShellTools() {
  static const std::set<std::string, std::less<>> kShell = {"bash"};
  return kShell;
}

const std::set<std::string, std::less<>>& WriteTools() {
  static const std::set<std::string, std::less<>> kWrite = {"edit", "multiedit", "write",
                                                            "notebookedit"};
  return kWrite;
}

std::string Fold(std::string_view s) { return strutil::ToLower(strutil::TrimSpace(s)); }

bool AnyIn(const std::vector<std::string>& names, const std::set<std::string, std::less<>>& cls) {
  for (const std::string& n : names)
    if (cls.count(Fold(n))) return true;
  return false;
}

std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> ToolPolicy::Conflicts() const {
  if (Tools.empty() || DisallowedTools.empty()) return {};
  // Compared exactly, so "Bash" allowed and "bash" denied is no conflict here; Permits folds both
  // and refuses the tool.
  std::set<std::string> deny(DisallowedTools.begin(), DisallowedTools.end());
  std::set<std::string> both;
  for (const std::string& t : Tools)
    if (deny.count(t)) both.insert(t);
  return {both.begin(), both.end()};
}

Status ToolPolicy::Validate() const {
  std::vector<std::string> c = Conflicts();
  if (c.empty()) return {};
  return Error::New(fmt::format("tool policy conflict: {} in both tools and disallowedTools",
                                strutil::Join(c, ", ")));
}

bool ToolPolicy::Permits(std::string_view tool) const {
  if (Empty()) return true;
  const std::string t = Fold(tool);
  for (const std::string& d : DisallowedTools)
    if (Fold(d) == t) return false;
  // A deny list alone permits whatever it does not name. Once an allow list exists, a name missing
  // from it is refused.
  if (Tools.empty()) return true;
  for (const std::string& a : Tools)
    if (Fold(a) == t) return true;
  return false;
}

std::vector<std::string> ToolPolicy::SandboxFlags() const {
  if (Tools.empty()) {
    // Nothing in codex exec refuses a single tool, but the read-only sandbox
    // refuses every write and every writing shell command: a deny list that
    // names one is kept that way instead of being promised and ignored.
    if (AnyIn(DisallowedTools, ShellTools()) || AnyIn(DisallowedTools, WriteTools()))
      return {"-s", "read-only"};
    return {};
  }
  // Shell is tested before the write tools because its flags also carry the approval setting.
  // {"Edit", "Bash"} gives workspace-write with on-request approval, {"Edit"} workspace-write
  // alone, {"Read"} read-only.
  if (AnyIn(Tools, ShellTools()))
    return {"-s", "workspace-write", "-c", "approval_policy=on-request"};
  if (AnyIn(Tools, WriteTools())) return {"-s", "workspace-write"};
  return {"-s", "read-only"};
}

std::string ToolPolicy::PromptPreamble() const {
  if (Empty()) return "";
  std::string out = "[ZV TOOL POLICY]\n";
  if (!Tools.empty()) out += "Allowed tools: " + strutil::Join(Tools, ", ") + "\n";
  if (!DisallowedTools.empty())
    out += "Disallowed tools: " + strutil::Join(DisallowedTools, ", ") + "\n";
  out += "Do not invoke any tool outside the allowed set or inside the disallowed set.\n";
  return out;
}

std::string ToolPolicy::DescriptionSuffix() const {
  if (Empty()) return "";
  std::vector<std::string> parts;
  if (!Tools.empty()) parts.push_back("tools=" + strutil::Join(Tools, "|"));
  if (!DisallowedTools.empty()) parts.push_back("disallowed=" + strutil::Join(DisallowedTools, "|"));
  return " (policy: " + strutil::Join(parts, "; ") + ")";
}

std::string ExtractFrontmatter(std::string_view text) {
  std::string_view s = text;
  if (!strutil::HasPrefix(strutil::TrimSpace(s), "---")) {
    size_t at = s.find("\n---");
    if (at == std::string_view::npos) return "";
    // Steps over the newline so the slice starts at the dashes; both paths therefore reach
    // remove_prefix(3) with --- in front.
    s = s.substr(at + 1);
  }
  s = strutil::TrimSpace(s);
  s.remove_prefix(3);  // the opening ---
  // "---\ntools: a\n---\nbody" yields "\ntools: a". Without a closing line the result is empty,
  // which callers take as no policy.
  size_t close = s.find("\n---");
  if (close == std::string_view::npos) return "";
  return std::string(s.substr(0, close));
}

// The first line with the key decides, even if its value is empty, and the key's case must match.
// tools: [Read, "Bash"] yields Read and Bash; brackets and quotes are optional, and empty items
// are dropped.
std::vector<std::string> ParseListField(std::string_view frontmatter, std::string_view key) {
  const std::string prefix = std::string(key) + ":";
  for (const std::string& raw : strutil::Split(frontmatter, "\n")) {
    std::string_view line = strutil::TrimSpace(raw);
    if (!strutil::HasPrefix(line, prefix)) continue;
    std::string_view v = strutil::TrimSpace(line.substr(prefix.size()));
    std::vector<std::string> out;
    if (v.empty()) return out;
    if (strutil::HasPrefix(v, "[")) v.remove_prefix(1);
    if (strutil::HasSuffix(v, "]")) v.remove_suffix(1);
    for (const std::string& item : strutil::Split(v, ",")) {
      std::string_view t = TrimQuotes(strutil::TrimSpace(item));
      if (!t.empty()) out.emplace_back(t);
    }
    return out;
  }
  return {};
}

ToolPolicy ParseToolPolicy(std::string_view text) {
  std::string fm = ExtractFrontmatter(text);
  if (fm.empty()) return {};
  return {ParseListField(fm, "tools"), ParseListField(fm, "disallowedTools")};
}

ToolPolicy ParseToolPolicyComments(std::string_view toml) {
  std::string fields;
  for (const std::string& raw : strutil::Split(toml, "\n")) {
    std::string_view line = strutil::TrimSpace(raw);
    if (line.empty()) continue;
    // Blank lines are passed over, but the first line that is not a comment ends the scan, so a
    // later "# tools:" has no effect.
    if (line[0] != '#') break;
    line.remove_prefix(1);
    fields += std::string(strutil::TrimSpace(line)) + "\n";
  }
  if (fields.empty()) return {};
  return {ParseListField(fields, "tools"), ParseListField(fields, "disallowedTools")};
}

}  // namespace zv::codexruntime
