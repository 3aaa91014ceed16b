/*
 * Builds the JSON form of the update result structs. The small helpers leave a key out when its
 * value is an empty string, an empty list or zero, so a reader must take a missing key as that
 * empty value. Fields set without a condition appear in every document, whatever they hold.
 * UpdateResult::ToJSON makes the outer document and calls GlobalKitUpdateResult::ToJSON for each
 * entry of Kits. Both methods only read their struct and return a new value.
 */
#include "kits/kitupdate/result.h"

#include <string>
#include <utility>
#include <vector>

namespace zv::kitupdate {

namespace {

void SetText(json::Object& o, const char* key, const std::string& v) {
  if (!v.empty()) o.Set(key, v);
}

void SetList(json::Object& o, const char* key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  json::Array a;
  for (const std::string& s : v) a.emplace_back(s);
  o.Set(key, json::Value(std::move(a)));
}

// Only an exact zero is dropped: HookGroupsDropped = 2 gives "hook_groups_dropped": 2, while 0
// gives no key.
void SetCount(json::Object& o, const char* key, int n) {
  if (n != 0) o.Set(key, n);
}

}  // namespace

json::Value GlobalKitUpdateResult::ToJSON() const {
  json::Object o;
  o.Set("kit", Kit);
  SetText(o, "runtime", Runtime);
  o.Set("status", Status);
  SetText(o, "channel", Channel);
  SetText(o, "channel_source", ChannelSource);
  SetText(o, "reason", Reason);
  SetText(o, "error", Error);
  SetText(o, "why", Why);
  SetText(o, "next", Next);
  SetText(o, "snapshot_id", SnapshotID);
  // A plain bool here, so a row without the key may mean either "false" or "not decided".
  if (SnapshotRestoreInScope) o.Set("snapshot_restore_in_scope", true);
  SetText(o, "snapshot_data_dir", SnapshotDataDir);
  SetText(o, "error_class", ErrorClass);
  SetText(o, "error_op", ErrorOp);
  SetText(o, "error_code", ErrorCode);
  SetList(o, "locations", Locations);
  SetList(o, "warnings", Warnings);
  SetList(o, "notices", Notices);
  SetCount(o, "hook_groups_dropped", HookGroupsDropped);
  SetCount(o, "hook_matchers_narrowed", HookMatchersNarrowed);
  SetList(o, "dropped_hook_summaries", DroppedHookSummaries);
  SetList(o, "narrowed_hook_summaries", NarrowedHookSummaries);
  return json::Value(std::move(o));
}

json::Value UpdateResult::ToJSON() const {
  json::Object o;
  if (SSOTResume) o.Set("ssot_resume", *SSOTResume);
  o.Set("project_dir", ProjectDir);
  // The four file counts bypass SetCount on purpose of shape: a run that touched nothing still
  // reports "files_updated": 0.
  o.Set("files_updated", FilesUpdated);
  o.Set("files_skipped", FilesSkipped);
  o.Set("files_new", FilesNew);
  o.Set("files_pruned", FilesPruned);
  o.Set("dry_run", DryRun);
  if (BackupSkipped) o.Set("backup_skipped", true);
  SetText(o, "snapshot_id", SnapshotID);
  SetText(o, "snapshot_root", SnapshotRoot);
  // Tests whether the optional holds a value, not the value itself: a decided false is written as
  // false, and only an undecided one is left out.
  if (SnapshotRestoreInScope) o.Set("snapshot_restore_in_scope", *SnapshotRestoreInScope);
  SetText(o, "snapshot_data_dir", SnapshotDataDir);
  SetText(o, "snapshot_restore_command", SnapshotRestoreCommand);
  SetList(o, "skipped", Skipped);
  SetList(o, "pruned", Pruned);
  SetList(o, "stale_preserved", StalePreserved);
  if (!Diffs.empty()) {
    json::Array a;
    for (const FileDiff& d : Diffs) {
      json::Object f;
      f.Set("rel_path", d.RelPath);
      f.Set("unified", d.Unified);
      a.emplace_back(std::move(f));
    }
    o.Set("diffs", json::Value(std::move(a)));
  }
  SetText(o, "project_config", ProjectConfig);
  if (ProjectConfigCreated) o.Set("project_config_created", true);
  SetText(o, "scope", Scope);
  SetList(o, "locations", Locations);
  if (!Kits.empty()) {
    json::Array a;
    for (const GlobalKitUpdateResult& k : Kits) a.push_back(k.ToJSON());
    o.Set("kits", json::Value(std::move(a)));
  }
  SetList(o, "skipped_targets", SkippedTargets);
  SetText(o, "channel", Channel);
  SetText(o, "channel_source", ChannelSource);
  return json::Value(std::move(o));
}

}  // namespace zv::kitupdate
