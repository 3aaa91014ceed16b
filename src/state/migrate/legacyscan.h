// The steps of one legacy discovery, each usable by itself: the scan roots
// of the options, the text tests configuration files go through, the
// structural ownership tests, the two runtime scans and the flat-skill
// rules. The runtime rows hand the scans to the slot table
// (LegacyDiscoveryServices::scans); tests drive the steps directly.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/migrate/legacy.h"

namespace zv::migrate {

struct LegacyScanRoots {
  std::vector<LegacyScanRoot> roots;  // Claude Code first, then Codex
  std::vector<std::string> warnings;
};

Result<LegacyScanRoots> ResolveLegacyScanRoots(const LegacyDiscoverOptions& opts);
Result<LegacyScanRoots> ResolveLegacyCodexScanRoots(const std::vector<LegacyCodexSkillsRoot>& roots,
                                                   const std::string& home,
                                                   const std::string& project);

// The families a text names, sorted.
std::vector<std::string> LegacyFamiliesInText(std::string_view text);
// Whether a Claude settings text carries the legacy settings' tell-tale paths.
bool LooksLikeLegacyClaudeSettings(std::string_view text);

struct LegacyOwnership {
  bool owned = false;
  std::string reason;
};
LegacyOwnership LegacyClaudeSettingsOwnership(std::string_view text);
LegacyOwnership LegacyCodexHooksOwnership(std::string_view text);
LegacyOwnership LegacyCodexConfigOwnership(std::string_view text);

// The runtime scans the rows offer.
Error DiscoverClaudeCodeLegacy(const ctx::Context& ctx, LegacyFindingBuilder& b,
                               LegacyCodexDiscoveryBudget& budget, const LegacyScanRoot& root);
Error DiscoverCodexLegacy(const ctx::Context& ctx, LegacyFindingBuilder& b,
                          LegacyCodexDiscoveryBudget& budget, const LegacyScanRoot& root);

// --- Flat skills. ---

struct LegacyFrontmatter {
  std::string name, author, metadataAuthor;
};
// The front matter between the opening and closing "---" lines.
std::optional<std::string> MarkdownFrontmatter(std::string_view bytes);
// Reads a SKILL.md under its bounds, charging budget when given.
Result<LegacyFrontmatter> ReadLegacyFlatSkillFrontmatter(const std::string& path,
                                                         LegacyCodexDiscoveryBudget* budget);

struct LegacyFlatSkillClassification {
  std::string family, parsedName, identityEvidence, ownershipEvidence, mutationAuthorization,
      action;
  bool matched = false;
  bool shared = false;
};
// Claude Code's rule: prefix, author, then the slug table by name or folder.
std::optional<std::string> ClassifyLegacyFlatSkill(const LegacyFrontmatter& fm,
                                                   const std::string& folder);
// Codex's rule: the name prefix alone.
LegacyFlatSkillClassification ClassifyLegacyCodexFrontmatter(const LegacyFrontmatter& fm);

// The legacy skill vocabulary: slugs to families, and the one skill both
// kits carry. Replaceable, as the project supplies what it knows of it.
struct LegacySkillVocabulary {
  std::map<std::string, std::string, std::less<>> slugs;  // lower-case slug -> family
  std::string sharedSkill;
};
const LegacySkillVocabulary& LegacySkills();
LegacySkillVocabulary SetLegacySkillsForTesting(LegacySkillVocabulary v);
std::optional<std::string> KnownLegacyFlatSkillFamily(std::string_view name);
bool IsSharedLegacyFlatSkill(std::string_view name);
bool IsKnownKitSkillNamespace(std::string_view name);
bool IsNonSkillDiscoveryDir(std::string_view name);

void DiscoverClaudeCodeFlatLegacySkills(LegacyFindingBuilder& b, const LegacyScanRoot& root);
Error DiscoverCodexFlatLegacySkills(const std::string& skills_root, LegacyFindingBuilder& b,
                                    LegacyCodexDiscoveryBudget& budget,
                                    const LegacyScanRoot& root);

// Checks, before the transition acts, that an owner-classified Codex skill
// folder still holds exactly what was reviewed; the first difference is the
// error.
Error RevalidateLegacyCodexOwnerPolicyArtifact(const ctx::Context& ctx, const std::string& family,
                                               const LegacyArtifact& artifact);

// Whether path is a directory (links followed); any error is false.
bool IsLegacyDir(const std::string& path);

}  // namespace zv::migrate
