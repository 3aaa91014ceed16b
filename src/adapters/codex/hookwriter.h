// The hook step of a Codex emission: the hooks folder and its runtime
// marker, the kit's hook scripts, the translation of the kit's Claude Code
// hook manifest into Codex registrations, their merge into the Codex root's
// hooks.json with ownership per registration, and the config.toml switch
// that turns Codex hooks on.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapters/codex/emitscope.h"
#include "adapters/codex/hookmatch.h"
#include "adapters/codex/ownership.h"
#include "adapters/codex/skills.h"
#include "adapters/framework/emit.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::codex {

// What the hook writers collect for the emit report.
struct HookCollectors {
  std::vector<DroppedHookGroup> Dropped;
  std::vector<NarrowedHookGroup> Narrowed;
  std::vector<std::string> Notices;
  std::vector<std::string> PreservedPaths;
  std::map<std::string, std::string> PreservedNativeClaims;
};

struct HookWriteResult {
  int FilesWritten = 0;
  std::vector<std::string> Warnings;
  std::vector<std::string> WrittenPaths;
  // The scripts written, as ScriptPlacementResult::Copies.
  std::map<std::string, NativeSkillCopy> Copies;
};

// Codex event -> groups, each {"matcher"?, "hooks": [registration...]}.
using DesiredHooks = std::map<std::string, json::Array>;

// Marker, scripts and hooks.json for the prepared request (HookPlan set).
// Only the build scope places scripts; other scopes are refused by the
// emitter before this runs. seen_missing: cleaned script paths the
// emission found missing a moment before (ScriptPlacement::SeenMissing).
Result<HookWriteResult> WritePreparedHookEntries(
    const ctx::Context& ctx, const EmitRoots& roots, const std::string& hooks_root,
    const framework::EmitRequest& req, HookCollectors* collectors,
    const std::set<std::string>* seen_missing = nullptr);

// The kit's manifest translated, merged and switched on; nothing without a
// hook manifest. Sets *hooks_json to the file when it exists afterwards.
// placed: as for MergeCodexHooksJSONReported.
Result<HookWriteResult> TranslateAndWriteHooksJSON(
    const ctx::Context& ctx, const EmitRoots& roots, const std::string& hooks_root,
    const framework::EmitRequest& req, HookCollectors* collectors, std::string* hooks_json,
    std::optional<CodexOwnershipIndex>* placed = nullptr);

struct HooksMergeResult {
  bool Wrote = false;
  std::vector<std::string> Warnings;
  std::vector<std::string> Notices;
  std::string Path;  // hooks.json when it exists after the merge
};

// Merges desired into <codex_root>/hooks.json, claims recorded in
// <lifecycle_dir>/codex-ownership.json. In global or project scope the
// first merge into a destination records whether hooks.json was there
// before (codex-hooks-origin.json beside the lifecycle folders); a project
// merge first moves the stale copies a moved project left; a global merge
// with a snapshot function removes unclaimed legacy duplicates after
// snapshotting hooks.json. placed: the index the script placement of the
// same emission left unsaved (ScriptPlacement::DeferSave), when it holds
// one: the merge starts from it instead of the record on disk, takes it
// (leaving it empty) and writes it with the hook claims, whatever they are;
// one the merge did not take (it failed first) is still the caller's.
Result<HooksMergeResult> MergeCodexHooksJSONReported(
    const ctx::Context& ctx, const std::string& codex_root, const std::string& lifecycle_dir,
    const DesiredHooks& desired, bool global_or_project, bool project,
    std::optional<CodexOwnershipIndex>* placed = nullptr);

inline constexpr std::string_view kHooksOriginFile = "codex-hooks-origin.json";
// codex-hooks-origin.json in the folder that holds path.
std::string HooksOriginPath(const std::string& path);
// {"version": 1, "origin": "preexisting" | "zolvane-created"}, written once.
Status WriteCodexHooksOriginIfAbsent(const ctx::Context& ctx, const std::string& lifecycle_dir,
                                     bool preexisting);

}  // namespace zv::codex
