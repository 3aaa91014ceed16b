// The uninstall plan of one lifecycle folder, as the uninstall command and
// each runtime's share of it (Behaviour::uninstall_planner and
// uninstall_augmenter) build it: what goes, what stays and why, the shared
// files rewritten and what every removal is proven against right before it
// happens. Only the records prove a file is still exactly the kit's; every
// other byte stays.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "platform/fsutil/file.h"
#include "install/installtxn/lifecycletargets.h"

namespace zv::framework {

// Called at the named points of a confirmed run; an error stops the run
// there and rolls it back.
using UninstallMutationHook =
    std::function<Error(const std::string& point, const std::string& path)>;
// Told after each completed write or removal: the new bytes (none for a
// removal) and the permission bits (0 for a removal).
using UninstallPostMutationHook = std::function<Error(
    const std::string& point, const std::string& path, const std::string* data, uint32_t mode)>;
// Told right before a file is rewritten, with the bytes it is about to
// hold (none: it is about to be removed): the journal records them first,
// so that recovery after a kill tells this run's change from another
// writer's.
using UninstallIntentHook =
    std::function<Error(const std::string& path, const std::string* data, uint32_t mode)>;

// How a folder is planned.
struct UninstallIntent {
  bool projectNative = false;
  // Shared configurations the folder provides: 1 Claude Code settings,
  // 2 Codex configuration, 4 DSH configuration.
  uint8_t configProviders = 0;
  bool stripSharedCodexConfig = false;
};
inline constexpr uint8_t kClaudeSettings = 1;
inline constexpr uint8_t kCodexConfig = 2;
inline constexpr uint8_t kDshConfig = 4;

// A configuration file's new bytes from its current ones; changed false
// when it needs no change.
struct StripOutput {
  std::string bytes;
  bool changed = false;
};
using ConfigStripTransform = std::function<Result<StripOutput>(std::string_view current)>;

// One planned change of a configuration file. With a transform the file is
// rewritten by the exact swap; otherwise next is its whole new content
// (empty: the file goes), proven against expectedHash and free of links
// below validationRoot when rejectLinks is set.
struct ConfigStripOp {
  std::string path;
  ConfigStripTransform transform;
  std::string next;
  std::string expectedHash;
  std::string validationRoot;
  bool rejectLinks = false;
  bool preserveMode = false;
};

// What a removal is proven against right before it happens: the file's
// hash at planning time, read through handles opened below anchor that
// never follow a link.
struct RemovalProof {
  std::string anchor;
  std::string hash;
};

// A removal the executor carries out through its anchor root: the file
// is proven by hash below a root that is still the folder planning saw,
// moved to a quarantine name beside itself, proven again and only then
// removed.
struct AnchoredRemoval {
  std::string root;  // canonical
  std::string rel;
  std::string expectedHash;
  fsutil::FileInfo rootInfo;
};

struct UninstallPlan;

// The planner's own steps for the removals it anchored, which the executor
// runs for each: the checks repeated right before the removal, then the
// removal itself (false when the file was already gone).
struct AnchoredRemovalSteps {
  Error (*Recheck)(const UninstallPlan& plan, const std::string& path) = nullptr;
  Result<bool> (*Remove)(const UninstallPlan& plan, const std::string& path,
                         const AnchoredRemoval& removal) = nullptr;
};

// The plan of one lifecycle folder, less what only the Claude Code plugin
// adds (the uninstall command's Plan carries that).
struct UninstallPlan {
  std::string kitName;
  std::string pluginDir;               // the folder as passed
  std::vector<std::string> removable;  // in removal order
  std::vector<std::string> hookLogs;
  bool removeHookLogs = false;
  std::vector<std::string> preserved;
  // The preserved files that are the kit's own but hold other bytes than it
  // wrote (the user's edits): the runtime goes on reading them, so the
  // report names each.
  std::vector<std::string> edited;
  std::vector<std::string> skipped;
  std::vector<std::string> warnings;
  std::vector<std::string> configPaths;
  std::vector<std::string> deactivationSteps;
  std::vector<std::string> externalRoots;
  std::vector<std::string> externalAnchors;
  std::map<std::string, std::string> externalHashes;
  std::vector<std::string> nativeCleanupRoots;
  bool cleanupNativeDirs = false;
  std::vector<ConfigStripOp> configOps;
  // Every removable path that is not an external one (externalHashes).
  std::map<std::string, RemovalProof> proofs;
  // Removals carried out through an anchored folder (cleaned path).
  std::map<std::string, AnchoredRemoval> anchoredRemovals;
  // Set by the planner that anchored them; null where none did.
  const AnchoredRemovalSteps* anchoredSteps = nullptr;  // NOLINT(readability-identifier-naming)
  UninstallMutationHook mutationHook;
  UninstallPostMutationHook postMutationHook;
  UninstallIntentHook intentHook;
  // The caller runs the folder and hook-log clean-up itself, after commit.
  bool deferTreeCleanup = false;
};

// What a runtime's share of the plan is told beside the folder: the
// lifecycle registry of the run (which runtimes announce which paths).
struct UninstallScope {
  const installtxn::LifecycleRegistry* lifecycle = nullptr;
};

// A runtime's share of a folder's plan, called with the plan after the
// folder's evidence was verified and its listing classified.
using UninstallShare = Error (*)(const ctx::Context& ctx, UninstallPlan& plan,
                                 const UninstallIntent& intent, const std::string& root,
                                 const UninstallScope& scope);

// The ownership index an uninstall of the runtime keeps in its lifecycle
// folder while a file the index claims is still the kit's: a later run
// finds the folder holding nothing else and plans it with the runtime's
// augmenter once no claimed file is live any more.
struct KeptIndex {
  std::string name;       // the index's file name; "": none is kept
  std::string companion;  // another record that may lie beside it, or ""
  // The first file the index claims that still holds the claimed bytes,
  // "" when none does.
  Result<std::string> (*live_file)(const std::string& root, const std::string& kit) = nullptr;
};

}  // namespace zv::framework
