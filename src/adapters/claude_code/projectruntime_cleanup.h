// What the claude program keeps of a kit's plugin inside a project, taken
// away by a project-scope deactivation whether or not the program ran: the
// plugin's cached copy under .claude/plugins/cache/<marketplace>/<plugin>,
// its record in installed_plugins.json, the marketplace's record in
// known_marketplaces.json when no other plugin of it stays, registry files
// left empty, and the plugins folder once it is empty.
//
// Every access goes through the project boundary's root without following
// links, and a registry file is rewritten or deleted only while it is still
// the file that was read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adapters/claude_code/plugin_settings.h"
#include "adapters/claude_code/projectruntime_registry.h"
#include "adapters/claude_code/runtime_boundary.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"

namespace zv::claude_code {

inline constexpr std::string_view kInstalledPluginsFile = "installed_plugins.json";
inline constexpr std::string_view kKnownMarketplacesFile = "known_marketplaces.json";

// Drops the reference from the `plugins` member; the file goes when nothing
// but `version` and an empty `plugins` is left.
ProjectRegistryMutation InstalledPluginsPruneMutation(std::string plugin_ref);
// Drops the marketplace's member; the file goes when the document is empty.
ProjectRegistryMutation KnownMarketplacesPruneMutation(std::string marketplace);

// Every member name of obj is one of names (an empty object passes).
bool RegistryHasOnlyKeys(const json::Object& obj, const std::vector<std::string>& names);

// The registry's content after the mutation; a document that cannot be
// decoded is "plugin deactivation: parse project registry <path>: ...".
Result<ProjectRegistryPostimage> PruneRegistryDocument(const std::string& path,
                                                       std::string_view bytes,
                                                       const ProjectRegistryMutation& m);

// Removes the plugin's cache folder and the cache folders above it that are
// left empty; the plugins folder stays.
Status RemoveProjectPluginCache(const std::string& plugin, const ProjectRuntimeBoundary* boundary,
                                const ActivationConfig& cfg);
// Prunes installed_plugins.json, and known_marketplaces.json when
// prune_known, then removes the plugins folder when it is empty.
Status PruneProjectPluginRegistry(const ProjectRuntimeBoundary* boundary,
                                  const std::string& plugin_ref, bool prune_known,
                                  const ActivationConfig& cfg);

// One registry file of the opened plugins folder (plugins_path names it in
// messages); a missing file is nothing to do.
Status MutateProjectRegistry(const fsutil::Root& plugins, const std::string& plugins_path,
                             std::string_view file, const ProjectRegistryMutation& m);
Status PruneInstalledPluginsRegistry(const fsutil::Root& plugins, const std::string& plugins_path,
                                     const std::string& plugin_ref);
Status PruneKnownMarketplacesRegistry(const fsutil::Root& plugins,
                                      const std::string& plugins_path,
                                      const std::string& marketplace);
// Removes the plugins folder at rel when it is empty and still the folder
// with identity; another folder in its place is a project runtime change.
Status RemoveEmptyProjectPluginsDir(const ProjectRuntimeBoundary* boundary,
                                    const std::string& plugins_path, const std::string& rel,
                                    const fsutil::FileInfo& identity);

}  // namespace zv::claude_code
