// The kit's root skills packaged as one Codex plugin (the skill files and
// .codex-plugin/plugin.json) and listed in a local plugin marketplace
// (.agents/plugins/marketplace.json), merged so that the user's other
// plugins and members survive.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adapters/codex/skills.h"
#include "adapters/framework/emit.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::codex {

struct PluginPackageResult {
  int FilesWritten = 0;
  std::vector<std::string> Warnings;
  std::vector<std::string> WrittenPaths;
  // The skill copies written from the very bytes of a native copy, with
  // its digest.
  framework::WrittenFiles Written;
};

// Where the package keeps its manifest (kPluginManifestRel below the
// plugin's folder), and where a project's catalog of local plugins lies.
inline constexpr std::string_view kPluginManifestRel = ".codex-plugin/plugin.json";
std::string CodexPluginManifestPath(const std::string& plugin_root);
std::string CodexMarketplacePath(const std::string& marketplace_root);

// native, when given, holds the run's native skill copies: a plugin skill
// file with the same bytes, landing where nothing is, becomes a second name
// of its native copy instead of a second copy.
Result<PluginPackageResult> EmitNativePluginPackage(const ctx::Context& ctx,
                                                    const std::string& plugin_root,
                                                    const std::string& marketplace_root,
                                                    SkillWritePolicy* policy,
                                                    const framework::EmitRequest& req,
                                                    const SkillWriteResult* native = nullptr);

// name, version, description, the sorted skill paths, hooks when the
// plugin holds .codex/hooks.json, and interface.author "Zolvane".
Result<std::string> BuildCodexPluginManifest(const framework::EmitRequest& req,
                                             std::vector<std::string> skill_paths, bool has_hooks);

// The path below the plugin root a folder skill's file goes to.
std::string SkillOutputRelPath(const std::string& name, const std::string& entry_path,
                               const std::string& file_path);

// "./" and the plugin root relative to the marketplace root; the plugin
// root must lie strictly inside it.
Result<std::string> CodexMarketplaceSource(const std::string& marketplace_root,
                                           const std::string& plugin_root);

// The catalog with the kit's entry added or updated, and a warning when an
// entry of the same name pointed elsewhere.
struct MergedMarketplace {
  std::string Bytes;
  std::string Warning;
};
Result<MergedMarketplace> MergeMarketplaceEntry(std::string_view catalog, const std::string& name,
                                                const std::string& source,
                                                const std::string& description);

// Whether two catalog sources name the same folder.
bool SameMarketplaceSource(std::string_view a, std::string_view b);

}  // namespace zv::codex
