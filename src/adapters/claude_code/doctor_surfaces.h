// The places where Claude Code loads a kit's hooks, for the doctor's hook
// checks: a kit delivered as a plugin or natively, for the user or for one
// project. One surface per folder: kits installed natively into one Claude
// home share that home's settings.json and hook log, so they merge into one
// surface that names every kit. Discovery only reads, through the
// install-mode detection the install commands use, so the doctor sees the
// kits exactly as an install or uninstall would.
#pragma once

#include <string>
#include <vector>

#include "base/errors/result.h"

namespace zv::claude_code {

struct HookSurface {
  std::string Kit;    // one kit, or several in ascending order joined by ","
  std::string Scope;  // "user" or "project"
  std::string Mode;   // "plugin" or "native"
  std::string RuntimeRoot;
  std::string ManifestPath;  // <root>/hooks/hooks.json
  std::string SettingsPath;  // <root>/settings.json
  std::string LogPath;       // <root>/hooks/.logs/hook-log.jsonl
  bool ProjectNative = false;
  std::vector<std::string> LifecycleRoots;  // native surfaces: the kits' record folders
};

HookSurface NewHookSurface(const std::string& kit, const std::string& scope,
                           const std::string& mode, const std::string& runtime_root,
                           bool project_native);

// Every empty argument takes its default: the Claude home (the parent of an
// explicit plugins root, else the environment's), the product home, the
// Claude home's plugins root, the working folder. User surfaces first, then
// by mode and root. The first failure of a resolution or detection ends it.
Result<std::vector<HookSurface>> DiscoverHookSurfaces(const std::string& claude_home,
                                                      const std::string& product_home,
                                                      const std::string& plugin_root,
                                                      const std::string& project_dir);

// Merges surfaces of one scope, mode and cleaned root, and orders them.
std::vector<HookSurface> DedupeHookSurfaces(const std::vector<HookSurface>& surfaces);

// The non-blank names, without repeats, in ascending order.
std::vector<std::string> MergeKitNames(const std::vector<std::vector<std::string>>& lists);
std::string MergeSurfaceKitNames(const std::string& a, const std::string& b);
// The non-blank paths, cleaned, without repeats, in ascending order.
std::vector<std::string> MergePaths(const std::vector<std::vector<std::string>>& lists);
// The kits of the "zv-<kit>" folders in a plugins root, ascending; none for
// an unreadable root.
std::vector<std::string> PluginKitNames(const std::string& plugins_root);

}  // namespace zv::claude_code
