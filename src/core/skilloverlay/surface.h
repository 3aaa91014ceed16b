// Surface and metadata findings: changes that deserve a human look even
// when the files merge cleanly. A new or changed script, a file that becomes
// executable, a SKILL.md that grants more tools or hooks or changes how the
// skill may be invoked, a changed licence, dependencies that went away or
// cannot be resolved, a revoked release.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/skilloverlay/findings.h"
#include "core/skilloverlay/tree.h"

namespace zv::skilloverlay {

// The surface findings of every file of after against before, sorted.
std::vector<Finding> ReviewSurface(const Tree& before, const Tree& after);

// Findings about the new release itself: revoked, ambiguous provider.
std::vector<Finding> BaseFindings(const PackageMeta& newMeta);
// Findings about licence and dependencies between two releases.
std::vector<Finding> MetaFindings(const PackageMeta& oldMeta, const PackageMeta& newMeta);
// Findings about scripts, modes and SKILL.md between a tree and the files
// about to replace it.
std::vector<Finding> SurfaceFindings(const std::vector<File>& surface, const Tree& before);

// One SKILL.md's front matter as the findings compare it.
struct FrontmatterReading {
  bool readable = true;
  // "hooks", "license", "allowed-tools", "user-invocable",
  // "disable-model-invocation": the value written back as YAML, trimmed.
  std::map<std::string, std::string> fields;
  std::vector<std::string> tools;  // sorted, no duplicates
  std::string exposure;
  std::string Field(std::string_view key) const;
};
FrontmatterReading ReadFrontmatter(std::string_view markdown);
std::vector<Finding> FrontmatterFindings(const FrontmatterReading& before,
                                         const FrontmatterReading& after);

// Stands in the tool set for an entry that is not plain text; equals no
// real tool name.
inline constexpr std::string_view kUnreadableTool = std::string_view("\0unreadable", 11);
// A sorted copy without duplicates.
std::vector<std::string> SortedSet(std::vector<std::string> items);
// Every entry of a is in the sorted list b.
bool IsSubset(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace zv::skilloverlay
