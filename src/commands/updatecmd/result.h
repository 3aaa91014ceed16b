// The result of `zv update`: one row per kit (or per kit and runtime), the
// result document around the rows, and its three renderings (styled text,
// plain text, the "update" JSON envelope). Both scopes, project and global,
// end in this one view model.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "cli/render/renderer.h"

namespace zv::term {
struct Theme;
}

namespace zv::updatecmd {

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

class UpdateVM : public render::ViewModel {
 public:
  UpdateResult Result;
  bool Verbose = false;

  zv::Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;
};

// "Docs: <documentation site> | <documentation page>", under failed rows.
std::string DocsLine();

// "%d updated, %d new, %d skipped" and ", %d pruned" when some were.
std::string UpdateCountsLine(const UpdateResult& r);
// "<marker> channel <channel> (<source or default>)"; nothing for no channel.
Error WriteUpdateChannelPlain(io::Writer& w, const std::string& channel, const std::string& source);
Error WriteUpdateChannelPretty(io::Writer& w, const std::string& channel,
                               const std::string& source, const term::Theme& theme);
// The detail lines as they may be shown, with the --verbose hint when
// something was hidden.
std::vector<std::string> AttentionLines(const std::vector<std::string>& lines, bool verbose);
// "Skipping <runtime or kit>: no <channel> release is available yet." and
// the row's next step.
std::string StableReleaseUnavailableMessage(const GlobalKitUpdateResult& row);
// "1 group", "2 groups".
std::string Pluralize(int n, const std::string& word);

}  // namespace zv::updatecmd
