// What OMP expects of a kit's agent and rule files: an agent's capability
// tier becomes an OMP role alias (or no model), and a rule without its own
// trigger gets "alwaysApply: true" and a description. Front matter is edited
// line by line so untouched lines keep their bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv::omp {

// The OMP value of a kit tier: "@plan", "@advisor", "@smol", "@task"; an
// empty string for "default" and "inherit" (no model); none otherwise.
std::optional<std::string> OMPModelForTier(std::string_view tier);
// A role alias ("@" and more) or a provider/model id, without blanks.
bool LooksLikeOMPRoleOrModelID(std::string_view value);

// The value of the first "model:" line of the leading front matter.
std::optional<std::string> ExtractLeadingFrontmatterModel(std::string_view text);
// That line rewritten to `model: "<value>"` (keeping indentation and comment).
std::string RewriteLeadingFrontmatterModel(std::string_view text, std::string_view value);
// That line removed.
std::string StripLeadingFrontmatterModel(std::string_view text);

struct AppliedModel {
  std::string text;
  std::string warning;  // empty when there is nothing to warn about
};
AppliedModel ApplyOMPAgentModel(std::string_view text);

// The rule with the activation keys OMP needs when it has none of its own.
std::string ProjectOMPRuleFrontmatter(std::string_view entry_name, std::string_view rule);

// "a-b_c" as "aBC"'s form: pieces after the first start upper-case.
std::string CamelKey(std::string_view key);
// The first non-empty heading outside fenced code, else the entry name
// without ".md".
std::string RuleDescription(std::string_view entry_name, std::string_view text);

}  // namespace zv::omp
