// Snapshots an install takes before it overwrites what an earlier install
// or the user left, so the old files can be had back after the install has
// committed: the folders a forced refresh replaces, and the hook runtime
// files an adapter is about to replace or adopt.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <utility>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "install/installtxn/conflicts.h"

namespace zv::installtxn {

struct ForceSnapshotResult {
  std::string ID;
  bool RestoreInScope = false;  // `zv backups restore` may write every folder back
  std::vector<std::string> Dirs;
  std::vector<std::string> Files;  // the single files it holds
  bool Reused = false;  // an earlier identical snapshot stood in for a new one
};

// Snapshots the occupied folders among dirs, and the existing files among
// files (single files the install replaces in folders shared with the user,
// each captured on its own; file_roots are the folders they lie in, recorded
// as the snapshot's roots for them), grouped by whether they lie in the restore
// scope (at most two snapshots, in the order their first path came),
// reusing an earlier identical snapshot of folders alone where one exists.
// run_ids are kept from the automatic prune; the new ids are not added to it
// here. scope_root is the folder the install runs in (a project): a snapshot
// of folders all inside it restores there without --allow-root, and counts
// as RestoreInScope.
Result<std::vector<ForceSnapshotResult>> ForceRefreshSnapshots(
    const ctx::Context& ctx, const std::vector<std::string>& dirs, const std::string& kit,
    const std::vector<std::string>& run_ids, const std::vector<std::string>& files = {},
    const std::vector<std::string>& file_roots = {}, const std::string& scope_root = {});

// A regular file, a link to something that is not a folder, or a dangling
// link: such a target has no folder to be occupied.
bool IsFileTarget(const std::string& path);

struct HookRuntimeSnapshotResult {
  std::string ID;  // empty when nothing was taken
  std::string Recovery;
};

// Captures exactly files (their parent folders as bundle roots) and says how
// to get them back.
Result<HookRuntimeSnapshotResult> SnapshotHookRuntimeFiles(
    const ctx::Context& ctx, const std::string& kit, const std::vector<std::string>& files,
    const std::string& restore_hint, const std::vector<std::string>& run_ids);

using HookRuntimeSnapshotter = std::function<Result<HookRuntimeSnapshotResult>(
    const ctx::Context& ctx, const std::vector<std::string>& files)>;

// The snapshot function an install hands each adapter: nothing under
// no_backup (only a note), nothing for no files, otherwise a snapshot whose
// id joins the run's list.
HookRuntimeSnapshotter NewHookRuntimeSnapshotter(bool no_backup, const std::string& kit,
                                                 std::shared_ptr<std::vector<std::string>> run_ids,
                                                 const std::string& restore_hint);

// The restore hints the install flow gives the Claude Code and Codex
// snapshot functions.
inline constexpr const char* kClaudeHookRuntimeRestoreHint =
    "after which the next refresh replaces them again, taking a new snapshot first";
inline constexpr const char* kCodexHookRuntimeRestoreHint =
    "after which a refresh keeps restored hook scripts as local edits until `--fresh` replaces "
    "them, and removes restored duplicate hooks.json entries again";

}  // namespace zv::installtxn

namespace zv::installtxn {

// One snapshot a fresh reset kept: the folder it holds (empty for the
// bundle of single files), whether `zv backups restore` may write it back,
// and how the user gets it back.
struct FreshSnapshotTaken {
  std::string id;
  std::string dir;
  bool inScope = false;
  RecoverySnapshot record;
};

// The snapshot-unverified error value: a snapshot failed verification twice.
const Error& ErrFreshSnapshotVerification();

// One verified snapshot per occupied folder and one bundle of the single
// files, each taken again once when it does not verify; a second failure
// keeps it flagged unverified and ends in an error matching
// ErrFreshSnapshotVerification. Any other failure says nothing was reset.
std::pair<std::vector<FreshSnapshotTaken>, Error> TakeFreshSnapshots(
    const ctx::Context& ctx, const std::string& kit, const std::vector<std::string>& folders,
    const std::vector<std::string>& files);

}  // namespace zv::installtxn
