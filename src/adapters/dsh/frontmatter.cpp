/*
 * Rewrites the front matter of a skill's text line by line, without a YAML parser, and reads the
 * skill's name from it. NormalizeSkillFrontmatter finds the closing line with
 * FindFrontmatterCloser, splits what lies between into lines, chooses a rewrite by each line's key
 * and joins the result with the line break the text came with. The body after the front matter is
 * copied byte for byte. The functions share no mutable state, so they can be called in any order.
 */
#include "adapters/dsh/frontmatter.h"

#include <algorithm>
#include <set>
#include <vector>

#include "base/strutil/strutil.h"

namespace zv::dsh {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

bool IsKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The key a front-matter line starts with ("key:"), or empty.
std::string_view LineKey(std::string_view line) {
  // An indented line yields no key, since a space is not a key character, so nested keys are never
  // taken for top-level ones.
  size_t i = 0;
  while (i < line.size() && IsKeyChar(line[i])) ++i;
  if (i == 0 || i >= line.size() || line[i] != ':') return {};
  return line.substr(0, i);
}

bool IsContinuation(std::string_view line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

const std::set<std::string, std::less<>>& DroppedKeys() {
  static const std::set<std::string, std::less<>> keys = {
      "model", "tools", "allowed-tools", "disallowed-tools", "allowedTools", "disallowedTools"};
  return keys;
}

std::string ReplaceFirst(std::string_view line, std::string_view from, std::string_view to) {
  size_t at = line.find(from);
  if (at == std::string_view::npos) return std::string(line);
  return std::string(line.substr(0, at)) + std::string(to) +
         std::string(line.substr(at + from.size()));
}

std::string_view DropCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

bool IsKebab(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.back() == '-') return false;
  char prev = 0;
  for (char c : name) {
    bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!word && c != '-') return false;
    if (c == '-' && prev == '-') return false;
    prev = c;
  }
  return true;
}

std::string RewriteNameValue(std::string_view line) {
  size_t colon = line.find(':');
  std::string out(line);
  if (colon == std::string_view::npos) return out;
  // Only the text after the first colon changes, so the key survives: "name: a:b:c" gives "name:
  // a-b-c".
  std::replace(out.begin() + static_cast<std::ptrdiff_t>(colon) + 1, out.end(), ':', '-');
  return out;
}

std::optional<std::string> NegateInvocationBool(std::string_view value) {
  std::string v(strutil::TrimSpace(value));
  std::transform(v.begin(), v.end(), v.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (v == "1" || v == "on" || v == "yes" || v == "true") return std::string("false");
  if (v == "0" || v == "no" || v == "off" || v == "false") return std::string("true");
  return std::nullopt;
}

FrontmatterCloser FindFrontmatterCloser(std::string_view text, std::string_view line_break) {
  size_t pos = text.find(line_break);
  if (pos == std::string_view::npos) return {};
  pos += line_break.size();
  while (pos <= text.size()) {
    size_t next = text.find(line_break, pos);
    size_t line_end = next == std::string_view::npos ? text.size() : next;
    if (DropCr(text.substr(pos, line_end - pos)) == "---") {
      // A closing line at the very end of the text has no line break to count, so End is then the
      // text's size.
      size_t end = next == std::string_view::npos ? text.size() : next + line_break.size();
      return {pos, end, true};
    }
    if (next == std::string_view::npos) break;
    pos = next + line_break.size();
  }
  return {};
}

std::string NormalizeSkillFrontmatter(std::string_view data) {
  // The mark has to go first, or the test for the opening "---" below would fail.
  if (data.starts_with(kBOM)) data.remove_prefix(kBOM.size());
  std::string_view lb;
  if (data.starts_with("---\r\n"))
    lb = "\r\n";
  else if (data.starts_with("---\n"))
    lb = "\n";
  else
    return std::string(data);
  FrontmatterCloser closer = FindFrontmatterCloser(data, lb);
  if (!closer.Found) return std::string(data);
  // 3 is the length of the opening "---". The closer search starts after that line, so Start is at
  // least open_end and the subtraction cannot wrap.
  size_t open_end = 3 + lb.size();
  std::string_view block = data.substr(open_end, closer.Start - open_end);
  // The block ends with the line break before the closing line; splitting
  // keeps the empty last element, so joining gives that break back.
  std::vector<std::string> lines = strutil::Split(block, lb);
  std::vector<std::string> kept;
  bool dropping = false;
  for (const std::string& line : lines) {
    // A dropped key takes its indented lines along: "tools:" followed by "  - Read" loses both,
    // and the first line that is not indented ends the drop.
    if (dropping && IsContinuation(line)) continue;
    dropping = false;
    std::string_view key = LineKey(line);
    if (key == "name") {
      kept.push_back(RewriteNameValue(line));
    } else if (key == "when_to_use") {
      kept.push_back(ReplaceFirst(line, "when_to_use:", "whenToUse:"));
    } else if (key == "modelInvocable") {
      // The two keys have opposite senses, so the value is negated: "modelInvocable: yes" becomes
      // "disable-model-invocation: false". The + 1 steps over the colon. A value that is no known
      // yes/no word makes the whole line vanish.
      std::optional<std::string> negated =
          NegateInvocationBool(std::string_view(line).substr(key.size() + 1));
      if (negated) kept.push_back("disable-model-invocation: " + *negated);
    } else if (key == "userInvocable") {
      kept.push_back(ReplaceFirst(line, "userInvocable:", "user-invocable:"));
    } else if (key == "disableModelInvocation") {
      kept.push_back(ReplaceFirst(line, "disableModelInvocation:", "disable-model-invocation:"));
    } else if (!key.empty() && DroppedKeys().count(key) != 0) {
      dropping = true;
    } else {
      kept.push_back(line);
    }
  }
  std::string out = "---";
  out += lb;
  out += strutil::Join(kept, lb);
  out += data.substr(closer.Start);
  return out;
}

std::string SkillFrontmatterName(std::string_view data) {
  std::vector<std::string> lines = strutil::Split(data, "\n");
  if (lines.empty() || DropCr(lines[0]) != "---") return {};
  std::optional<std::string> name;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = DropCr(lines[i]);
    if (line == "---") return name.value_or("");
    // The test is for a value being set, not for its being non-empty, so a first "name:" line
    // without a value still wins over later ones.
    if (!name && line.starts_with("name:")) name = std::string(strutil::TrimSpace(line.substr(5)));
  }
  return {};  // no closing line: no front matter
}

}  // namespace zv::dsh
