// DSH's reading of a skill's SKILL.md front matter: the keys DSH spells
// differently are renamed, the tool and model keys it would misread are
// dropped, and the skill's name is the front matter's name value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zv::dsh {

// Lower-case words of letters and digits joined by single hyphens.
bool IsKebab(std::string_view name);

// Drops a byte-order mark and rewrites the front-matter lines; text without
// readable front matter is returned as it is, less the byte-order mark.
std::string NormalizeSkillFrontmatter(std::string_view data);

// The trimmed value of the first "name:" line of the front matter, or empty.
std::string SkillFrontmatterName(std::string_view data);

struct FrontmatterCloser {
  size_t Start = 0;  // where the closing "---" line begins
  size_t End = 0;    // just after it, its line break included
  bool Found = false;
};
// The first "---" line (one trailing "\r" ignored) after the opening line.
FrontmatterCloser FindFrontmatterCloser(std::string_view text, std::string_view line_break);

// "name: a:b" becomes "name: a-b".
std::string RewriteNameValue(std::string_view line);
// The negated spelling of a yes/no value, or none for anything else.
std::optional<std::string> NegateInvocationBool(std::string_view value);

}  // namespace zv::dsh
