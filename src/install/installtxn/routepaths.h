// What an install over its routes may change, captured before the first
// write: shared provider files and native managed files byte for byte, and
// folders whole.
//
// The path sets follow from the routes, the install and a pending change of
// Claude Code delivery mode. What they need of the runtimes (the Claude
// Code plugin paths and home, the takeover files, the Codex roots, emitters'
// global paths, the plugin-uninstall plan, link refusals) comes through
// EmitPathServices, which the kit commands fill from the adapters.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "install/installtxn/emittxn.h"
#include "install/installtxn/routes.h"

namespace zv::installtxn {

inline constexpr const char* kLocalMarketplace = "zolvane-local";

struct UserPluginMutationPaths {
  std::string Settings;
  std::string RuntimeConfig;
  std::string MarketplaceManifest;
  std::string InstalledPluginsRegistry;
  std::string KnownMarketplacesRegistry;
  std::string PluginCache;
  // The five files journalled byte for byte, in their order.
  std::vector<std::string> SharedFiles() const {
    return {Settings, RuntimeConfig, MarketplaceManifest, InstalledPluginsRegistry,
            KnownMarketplacesRegistry};
  }
};

struct PluginTransitionTarget {
  std::string Scope;  // "user" or a project scope
  std::string ProjectDir;
  std::string PluginDir;
};

struct PendingInstallModeTransition {
  std::string Kind;  // "plugin-to-native", "native-to-plugin" or ""
  std::vector<PluginTransitionTarget> PluginTargets;
  std::string ProjectDir;  // blank: the install's own project folder
};

struct InstallParams {
  std::string kit;
  std::string kits_dir;
  bool global = false;
  bool build_only = false;
  // Verified snapshots just taken of what the transaction captures: their
  // copies stand in for its own (EmitBeginOptions::snapshot_copies).
  std::vector<std::string> snapshot_copies;
  // The caller's digests of the files those snapshots hold
  // (EmitBeginOptions::known_digests).
  std::map<std::string, digest::LookedDigest> known_digests;
};

struct PluginUninstallPaths {
  std::vector<std::string> removable;
  std::vector<std::string> config_paths;
};

struct EmitPathServices {
  // Of the row's user-level plugin: for a plugins root, the plugin name
  // and the marketplace (row, root, plugin, marketplace).
  std::function<Result<UserPluginMutationPaths>(const std::string&, const std::string&,
                                                const std::string&, const std::string&)>
      user_plugin_paths;
  // Each row's user-level home, and the user-level skills root of the rows
  // whose install writes there beside its output folder.
  RowHomes runtime_homes;  // NOLINT(readability-identifier-naming): the struct's style
  RowHomes user_skills_roots;  // NOLINT(readability-identifier-naming): the struct's style
  // The plugins root in the row's home (row, home).
  std::function<Result<std::string>(const std::string&, const std::string&)>
      plugins_root;  // NOLINT(readability-identifier-naming): the struct's style
  // The takeover files that exist in the row's home (row, home); none for
  // a row that takes over no home.
  std::function<Result<std::vector<std::string>>(const std::string&, const std::string&)>
      takeover_paths;  // NOLINT(readability-identifier-naming): the struct's style
  // The per-project ownership folder of a plugin install (project, plugin).
  std::function<Result<std::string>(const std::string&, const std::string&)>
      project_runtime_ownership_dir;
  // An emitter's global mutation paths and anchors; no list without the
  // ability (or without the emitter).
  std::function<Result<std::optional<std::vector<std::string>>>(const std::string&)>
      global_mutation_paths;
  std::function<Result<std::optional<std::vector<std::string>>>(const std::string&)>
      global_mutation_anchors;
  // The kit's global install path for an adapter (kit, adapter).
  std::function<Result<std::string>(const std::string&, const std::string&)> global_install_path;
  // The plugin-uninstall plan of a native-to-plugin transition (kit, kits
  // folder, install path).
  std::function<Result<PluginUninstallPaths>(const std::string&, const std::string&,
                                             const std::string&)>
      plan_plugin_uninstall;
  // The adapter's refusal of a linked shared file, and of a linked parent
  // folder (no error when the parents are real folders).
  std::function<Error(const std::string&)> linked_shared_file_error;
  std::function<Error(const std::string&)> linked_shared_file_parent_error;
  std::function<std::string(const std::string&)> getenv;
};

Result<std::vector<std::string>> SharedProviderFileMutationPathsForRoutes(
    const std::vector<InstallTargetRoute>& routes, const InstallParams& params,
    const PendingInstallModeTransition* transition, const EmitPathServices& svc);
Result<std::vector<std::string>> NativeManagedFileMutationPathsForRoutes(
    const std::vector<InstallTargetRoute>& routes, const std::vector<std::string>& output_roots,
    const EmitPathServices& svc);
Result<std::vector<std::string>> EmitMutationPathsForRoutes(
    const ctx::Context& ctx, const std::vector<InstallTargetRoute>& routes,
    const InstallParams& params, const PendingInstallModeTransition* transition,
    const EmitPathServices& svc);
Result<std::vector<std::string>> GlobalEmitterMutationPaths(const std::vector<std::string>& ids,
                                                            const EmitPathServices& svc);
Result<std::vector<std::string>> GlobalEmitterMutationAnchors(const std::vector<std::string>& ids,
                                                              const EmitPathServices& svc);
struct TransitionPaths {
  std::string plugin_dir;
  UserPluginMutationPaths paths;
};
// Of a plugin-to-native transition of the row whose home is runtime_home.
Result<TransitionPaths> ResolveUserPluginTransitionPaths(const std::string& row,
                                                         const std::string& runtime_home,
                                                         const std::string& kit,
                                                         const PluginTransitionTarget& target,
                                                         const EmitPathServices& svc);
// The checks of the shared files before they are journalled: each one is
// missing or a real regular file, with no linked parent.
Error CheckSharedProviderFiles(const std::vector<std::string>& paths, const EmitPathServices& svc);

// The folders of the routes that the user works in too (a project's
// .claude and .agents): recovery after a crash changes in them only what the
// dead run announced (EmitTargetPreimage::shared).
std::vector<std::string> SharedRuntimeFoldersForRoutes(const std::vector<InstallTargetRoute>& routes);

// Opens the transaction of one install over its routes, with the native
// files in announce announced (EmitBeginOptions::announce) and the shared
// folders in unchanged watched rather than copied
// (EmitBeginOptions::unchanged_shared_folders).
Result<std::unique_ptr<EmitTransaction>> BeginEmitTransactionForRoutes(
    const ctx::Context& ctx, const std::string& home, const std::vector<InstallTargetRoute>& routes,
    const std::vector<std::string>& output_roots, const InstallParams& params,
    const PendingInstallModeTransition* transition, const EmitPathServices& svc,
    std::vector<std::string> announce = {}, std::vector<std::string> unchanged = {},
    std::map<std::string, FileImage> intents = {});

}  // namespace zv::installtxn
