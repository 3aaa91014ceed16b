// Putting a project back the way a plugin activation found it.
//
// The ownership record lists every project path the activation touched, what
// each held before and what the activation left there, and the folders it
// created. A project-scope deactivation prepares a restore plan from the
// record and the live files before it runs any step: only paths that still
// hold what was installed or what was there before are planned, and anything
// else (a user's edit, another tool's file) is left out and never touched.
// The plan's entries are then applied one by one under the authority of
// their leaves: the live file is moved aside to its tombstone name and proven
// to be the planned state or what a tracked step of ours left, the
// before-image is created where nothing exists, and the tombstone goes. A
// file that somebody put there meanwhile wins and is reported as a leaf
// conflict. The created folders are removed when empty, and the record goes
// last, through a handle that proves at every stage that the record file is
// the one that was read.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/claude_code/plugin_activation_files.h"
#include "adapters/claude_code/projectruntime_leaf.h"
#include "adapters/claude_code/projectruntime_record.h"
#include "adapters/claude_code/runtime_boundary.h"
#include "adapters/claude_code/tombstone.h"
#include "base/errors/result.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"

namespace zv::claude_code {

// The opened ownership record: anchored at its folder, with the identity and
// bytes it was read with.
struct ProjectRuntimeRecordHandle {
  std::string path;
  ActivationFileSnapshot snapshot;
  fsutil::FileInfo identity;
  ActivationFileImage input;
  ProjectRuntimeOwnership record;
};

Result<ProjectRuntimeRecordHandle> OpenProjectRuntimeRecordHandle(const std::string& record_path);
// The record file is still the same file with the same permission bits and
// bytes. No handle passes.
Status ValidateUnchanged(const ProjectRuntimeRecordHandle* handle);
// Deletes the record through its tombstone once proven unchanged, then the
// record folders left empty. No handle passes.
Status CommitRemoval(const ProjectRuntimeRecordHandle* handle);
void Close(ProjectRuntimeRecordHandle* handle);

struct ProjectRuntimeRestorePlan {
  std::string projectDir;  // canonical
  ProjectRuntimeRecordHandle record;
  // The entries chosen for restore, in record order, with canonical paths;
  // leaves[i] is the only authority under which entries[i] may be touched.
  std::vector<ProjectRuntimeOwnershipEntry> entries;
  std::vector<ProjectRuntimeRestoreLeaf> leaves;
  // Created folders, deepest first.
  std::vector<std::string> dirs;
  // The caller's boundary of the same project; it outlives the plan.
  const ProjectRuntimeBoundary* boundary = nullptr;
  // Lower-cased, cleaned absolute paths whose restore ended in a leaf
  // conflict.
  std::set<std::string> conflicts;
  // Canonical paths of owned entries left out because they hold content
  // nobody recorded; callers may tell the user these were kept.
  std::vector<std::string> preserved;
};

// No plan and no error when record_path is blank or its file does not exist.
// plugin_name is "zv-<kit>", the record's kitName.
Result<std::unique_ptr<ProjectRuntimeRestorePlan>> PrepareProjectRuntimeRestore(
    const std::string& project_dir, const std::string& record_path, const std::string& plugin_name,
    const ProjectRuntimeBoundary* boundary);

// Every plan operation below is a no-op without error for a missing plan.
void Close(ProjectRuntimeRestorePlan* plan);
Status PruneCreatedDirs(ProjectRuntimeRestorePlan* plan);
Status ApplyEntries(ProjectRuntimeRestorePlan* plan);
Status ApplyGuardedEntry(ProjectRuntimeRestorePlan* plan, const std::string& rel,
                         const std::string& path, const ProjectRuntimeRestoreLeaf& leaf,
                         const ProjectRuntimeOwnershipEntry& entry);
// The planned entry whose leaf has rel's key.
std::optional<ProjectRuntimeOwnershipEntry> GuardedEntry(const ProjectRuntimeRestorePlan* plan,
                                                         std::string_view rel);
// Leaves the deactivation's own rollback of each conflicted path undone, so
// that the concurrent content stays.
void ReleaseConflictedRollbacks(const ProjectRuntimeRestorePlan* plan,
                                const ActivationSnapshots& snapshots);

// A removal refused because the folder still holds something.
bool IsDirectoryNotEmpty(const Error& err);
// The form conflicted paths are kept in: cleaned and lower-cased.
std::string ProjectRuntimeConflictKey(std::string_view path);

bool ProjectRuntimeEntryMatchesPreimage(const ProjectRuntimePathState& live,
                                        const ProjectRuntimeOwnershipEntry& entry,
                                        bool live_exists);

// "project runtime ownership: <path> was replaced after restore planning;
// the replacement was preserved" as a leaf conflict, joined with cause.
Error ProjectRuntimeReplacementConflict(const std::string& path, const Error& cause);

// The tombstone rel's slot holds, still open; none when there is none.
Result<std::optional<ProjectRuntimeTombstone>> LookupProjectRuntimeTombstone(
    const fsutil::Root& root, std::string_view rel);
// A leftover tombstone that holds the installed or the previous content of
// the entry; anything else is a leaf conflict and stays on disk.
Result<std::optional<ProjectRuntimeTombstone>> ValidateLeftoverProjectRuntimeTombstone(
    const fsutil::Root& root, std::string_view rel, const std::string& path,
    const ProjectRuntimeOwnershipEntry& entry);
// A valid leftover tombstone is adopted when the target is absent, and
// removed as redundant when the target exists again.
Result<std::optional<ProjectRuntimeTombstone>> AdoptLeftoverProjectRuntimeTombstone(
    const fsutil::Root& root, std::string_view rel, const std::string& path,
    const ProjectRuntimeOwnershipEntry& entry);
// Moves the regular file at rel to its tombstone and keeps it there only when
// the leaf accepts what was moved; none when the file vanished first.
Result<std::optional<ProjectRuntimeTombstone>> ClaimProjectRuntimeLeaf(
    const fsutil::Root& root, std::string_view rel, const std::string& path,
    const ProjectRuntimeRestoreLeaf& leaf);
// Creates the entry's before-image at rel where nothing exists.
Status InstallProjectRuntimePreimage(const fsutil::Root& root, std::string_view rel,
                                     const std::string& path,
                                     const ProjectRuntimeOwnershipEntry& entry);
Status InstallProjectRuntimeFilePreimage(const fsutil::Root& root, std::string_view rel,
                                         const std::string& path,
                                         const ProjectRuntimeOwnershipEntry& entry);
Status InstallProjectRuntimeLinkPreimage(const fsutil::Root& root, std::string_view rel,
                                         const std::string& path,
                                         const ProjectRuntimeOwnershipEntry& entry);

}  // namespace zv::claude_code
