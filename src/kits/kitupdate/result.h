// The result of a kit update: one row per kit (or per kit and runtime) and
// the result document around the rows, with their JSON form. Both scopes,
// project and global, end in this one document; the command renders it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "base/io/writer.h"
#include "base/json/json.h"

namespace zv::kitupdate {

// One outcome of a kit on one runtime destination.
struct GlobalKitUpdateResult {
  std::string Kit;
  std::string Runtime;
  std::string Status;  // updated, skipped, failed, preview, plugin_only
  std::string Channel;
  std::string ChannelSource;
  std::string Reason;
  std::string Error;
  std::string Why;
  std::string Next;
  std::string SnapshotID;
  bool SnapshotRestoreInScope = false;
  std::string SnapshotDataDir;
  std::string ErrorClass;
  std::string ErrorOp;
  std::string ErrorCode;
  std::vector<std::string> Locations;
  std::vector<std::string> Warnings;
  std::vector<std::string> Notices;
  int HookGroupsDropped = 0;
  int HookMatchersNarrowed = 0;
  std::vector<std::string> DroppedHookSummaries;
  std::vector<std::string> NarrowedHookSummaries;

  json::Value ToJSON() const;
  bool operator==(const GlobalKitUpdateResult&) const = default;
};

struct FileDiff {
  std::string RelPath;
  std::string Unified;
};

struct UpdateResult {
  std::optional<json::Value> SSOTResume;  // filled by the skill-store upgrade
  std::string ProjectDir;
  int FilesUpdated = 0;
  int FilesSkipped = 0;
  int FilesNew = 0;
  int FilesPruned = 0;
  bool DryRun = false;
  bool BackupSkipped = false;
  std::string SnapshotID;
  std::string SnapshotRoot;
  std::optional<bool> SnapshotRestoreInScope;  // present once decided
  std::string SnapshotDataDir;
  std::string SnapshotRestoreCommand;
  std::vector<std::string> Skipped;
  std::vector<std::string> Pruned;
  std::vector<std::string> StalePreserved;
  std::vector<FileDiff> Diffs;
  std::string ProjectConfig;
  bool ProjectConfigCreated = false;
  std::string Scope;  // "project" or "global"
  std::vector<std::string> Locations;
  std::vector<GlobalKitUpdateResult> Kits;
  std::vector<std::string> SkippedTargets;
  std::string Channel;
  std::string ChannelSource;

  json::Value ToJSON() const;
};

}  // namespace zv::kitupdate
