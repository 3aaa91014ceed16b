// A kit's marked section in a project's AGENTS.md: the kit's rules between
// a start and an end line that carry the kit id, so several kits and the
// user's own text share one file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv::omp {

std::string AgentsMDStartLine(std::string_view kit);
std::string AgentsMDEndLine(std::string_view kit);

// "\n" + start line + "\n" + trimmed text + "\n" + end line + "\n".
std::string BuildOMPAgentsMDSection(std::string_view kit, std::string_view text);
// Replaces every section of the kit in place (dropping the line breaks the
// old one consumed and any leading line breaks of the result), or appends
// the section after one blank line.
std::string MergeOMPAgentsMD(std::string_view current, std::string_view kit,
                             std::string_view section);
// The digest of the kit's section, from its start line to its end line,
// when the file holds exactly one such section and one start line.
std::optional<std::string> AgentsMDSectionHash(std::string_view data, std::string_view kit);
// The bytes without every section of the kit and the line breaks around it.
std::string RemoveOMPAgentsMDSection(std::string_view data, std::string_view kit);
// The same, trimmed of white space at both ends.
std::string StripOMPAgentsMD(std::string_view data, std::string_view kit);

}  // namespace zv::omp
