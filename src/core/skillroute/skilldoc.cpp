/*
 * Turns the text of a SKILL.md into a SkillDoc in two steps: ExtractFrontmatter cuts out the YAML
 * between the delimiter lines, and ParseFrontmatter reads the texts and the two invocation
 * switches from it. ParseSkillMarkdown joins them and settles the cases that need no YAML parsing.
 * Each doubt returns a new SkillDoc from Warned, so texts gathered before it arose are dropped.
 */
#include "core/skillroute/skilldoc.h"

#include <vector>

#include "platform/yamlx/yamlx.h"

namespace zv::skillroute {
namespace {

constexpr std::string_view kDelimiter = "---";
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Only the end is trimmed, so "--- " is a delimiter line but " ---" is not.
std::string_view TrimEnd(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

SkillDoc Warned() {
  SkillDoc d;
  d.ExposureWarning = true;
  return d;
}

// A key or value that could stand for something other than what it shows.
bool Indirect(const yamlx::Node& n) {
  return n.IsAlias() || !n.anchor().empty() || n.explicit_tag();
}

// A plain, untagged boolean scalar, or nothing.
std::optional<bool> PlainBool(const yamlx::Node* n) {
  if (!n || !n->IsScalar() || n->style() != yamlx::ScalarStyle::Plain || n->explicit_tag())
    return std::nullopt;
  const std::string& t = n->text();
  if (t == "true" || t == "True" || t == "TRUE") return true;
  if (t == "false" || t == "False" || t == "FALSE") return false;
  // Other spellings such as "yes" give nothing, which leaves the exposure at AUTO without a
  // warning.
  return std::nullopt;
}

// A YAML block scalar normally keeps its final newline, which would otherwise end up in the
// description.
std::string WithoutTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

bool ExposureValid(std::string_view e) {
  return e == kExposureAuto || e == kExposureExplicit || e == kExposureInternal;
}

FrontmatterText ExtractFrontmatter(std::string_view markdown) {
  FrontmatterText out;
  if (markdown.substr(0, kBOM.size()) == kBOM) markdown.remove_prefix(kBOM.size());
  std::string text;
  text.reserve(markdown.size());
  for (size_t i = 0; i < markdown.size(); ++i) {
    // A carriage return without a line feed after it is kept as text.
    if (markdown[i] == '\r' && i + 1 < markdown.size() && markdown[i + 1] == '\n') continue;
    text.push_back(markdown[i]);
  }
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  // A line is added before the end is tested, so lines[0] exists even for empty input.
  while (true) {
    size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (TrimEnd(lines[0]) != kDelimiter) return out;
  out.present = true;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (TrimEnd(lines[i]) != kDelimiter) continue;
    out.terminated = true;
    for (size_t j = 1; j < i; ++j) {
      if (j > 1) out.yaml.push_back('\n');
      out.yaml.append(lines[j]);
    }
    return out;
  }
  return out;
}

SkillDoc ParseSkillMarkdown(std::string_view markdown) {
  FrontmatterText fm = ExtractFrontmatter(markdown);
  if (!fm.present) return SkillDoc{};
  if (!fm.terminated) return Warned();
  return ParseFrontmatter(fm.yaml);
}

SkillDoc ParseFrontmatter(std::string_view yaml) {
  yamlx::ParseOptions opts;
  // Repeated keys must get through the parser so that the loop below can choose per key: a
  // repeated text is tolerated, a repeated switch is not.
  opts.allow_duplicate_keys = true;
  opts.read_only = true;
  Result<yamlx::Document> doc = yamlx::Parse(yaml, opts);
  if (!doc.ok()) return Warned();
  if (!doc->root) return SkillDoc{};
  const yamlx::Node& root = *doc->root;
  if (!root.IsMapping()) return Warned();

  SkillDoc d;
  const yamlx::Node* userInvocable = nullptr;
  const yamlx::Node* disableModel = nullptr;
  bool seenUser = false, seenDisable = false;
  for (const yamlx::Pair& p : root.pairs()) {
    if (!p.key.IsScalar()) continue;
    const std::string& key = p.key.text();
    if (key == "<<") return Warned();
    std::string* text = key == "name"          ? &d.Name
                        : key == "description" ? &d.Description
                        : key == "when_to_use" ? &d.WhenToUse
                                               : nullptr;
    if (text) {
      // The first non-empty scalar wins; a later "name" is ignored.
      if (text->empty() && p.value.IsScalar()) *text = WithoutTrailingNewlines(p.value.text());
      continue;
    }
    bool* seen = key == "user-invocable"             ? &seenUser
                 : key == "disable-model-invocation" ? &seenDisable
                                                     : nullptr;
    if (!seen) continue;
    // A repeat raises the warning even when both values agree.
    if (*seen || Indirect(p.key) || Indirect(p.value)) return Warned();
    *seen = true;
    (key == "user-invocable" ? userInvocable : disableModel) = &p.value;
  }
  // With user-invocable false and disable-model-invocation true the result is INTERNAL, as this
  // test comes first.
  if (PlainBool(userInvocable) == std::optional<bool>(false))
    d.Exposure = std::string(kExposureInternal);
  else if (PlainBool(disableModel) == std::optional<bool>(true))
    d.Exposure = std::string(kExposureExplicit);
  return d;
}

}  // namespace zv::skillroute
