// OpenCode's AGENTS.md: one marked section per kit, so the user's text and
// other kits' sections stay in place; and the rules emission that writes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/framework/emit.h"
#include "adapters/writefamily/exports.h"
#include "adapters/writefamily/ownership.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::opencode {

// "<!-- ZOLVANE-OPENCODE:START:<kit> -->" and "...:END:<kit> -->".
std::pair<std::string, std::string> AgentsMDSectionMarkers(std::string_view kit);

// "\n" start "\n" trimmed rules "\n" end "\n".
std::string BuildOpenCodeAgentsMDSection(std::string_view kit, std::string_view rules);

// Replaces every section of the kit (with its optional surrounding line
// breaks) by block, or appends block after one line feed.
std::string MergeOpenCodeAgentsMD(std::string_view existing, std::string_view kit,
                                  std::string_view block);

// The digest of start marker through end marker, defined only for exactly
// one section and one start marker.
std::optional<std::string> AgentsMDSectionHash(std::string_view text, std::string_view kit);

// Every section of the kit removed, nothing else changed.
std::string RemoveOpenCodeAgentsMDSection(std::string_view text, std::string_view kit);
// The same, then trimmed of white space at both ends.
std::string StripOpenCodeAgentsMD(std::string_view text, std::string_view kit);

// Writes the kit's section of AGENTS.md beside the native root (the native
// root itself in the global form) through the policy.
Error EmitAgentsMDRules(const ctx::Context& ctx, const std::string& base,
                        const std::string& nativeRoot,
                        const std::vector<writefamily::ExportEntry>& entries,
                        const framework::EmitRequest& req, writefamily::WritePolicy& wp);

// The warning when a new AGENTS.md shadows a CLAUDE.md; "" when none.
std::string ClaudeMDShadowWarning(const std::string& base, const framework::EmitRequest& req);

// Whether the section in text is the one the kit's prior claim wrote.
bool AgentsMDSectionOwned(std::string_view text, std::string_view kit,
                          const writefamily::OwnershipClaim* prior);

// One AGENTS.md from which kit uninstall will take the kit's section.
struct AgentsMDStripPlan {
  std::string Path;       // cleaned
  std::string Root;       // the owning root the path was checked against
  std::string Current;    // the content when planned
  std::string NextBytes;  // the content without the section; empty with Remove
  bool Remove = false;    // nothing but white space would remain
};

struct AgentsMDStripResult {
  std::vector<AgentsMDStripPlan> plans;
  std::vector<std::string> modified;  // sections the user changed: kept
  std::vector<std::string> linked;    // links that hold the section: kept
};

// The folder whose AGENTS.md an install with this lifecycle root owns: the
// OpenCode configuration root for a global install, the project for a
// project install.
Result<std::string> AgentsMDOwnerRoot(const std::string& lifecycleRoot);

// The cleaned paths of the kit's "agents_md" claims, in index order.
Result<std::vector<std::string>> AgentsMDClaimPaths(const std::string& lifecycleRoot,
                                                    const std::string& kit);

// What uninstall does with each claimed AGENTS.md; reads, never writes.
Result<AgentsMDStripResult> PlanAgentsMDStrip(const std::string& lifecycleRoot,
                                              const std::string& kit);

// Equal cleaned paths, or equal after resolving links.
bool SameDirectory(const std::string& a, const std::string& b);

}  // namespace zv::opencode
