/*
 * Turns the results of an install into the JSON report. InstallResult::ToObject builds the outer
 * object and nests the fresh reset and Codex reports through their own ToJSON. Some keys are
 * written whatever their value, while others appear only when they hold something, so a reader has
 * to take a missing key as empty, zero or false.
 */
#include "adapters/framework/installreport.h"

#include "adapters/framework/freshplan.h"

namespace zv::framework {

namespace {

// Keeps the order and any duplicates of v; an empty v gives an empty array, so callers that want
// no key test for that first.
json::Value StringList(const std::vector<std::string>& v) {
  json::Array a;
  for (const std::string& s : v) a.push_back(json::Value(s));
  return json::Value(std::move(a));
}

// With omit set, an empty value leaves the key out; without it the key is written regardless.
// SetInt and SetBool treat 0 and false the same way: a HookScripts of 0 gives no "hookScripts"
// key, while a FilesWritten of 0 gives "filesWritten": 0.
void SetText(json::Object& o, const char* key, const std::string& v, bool omit) {
  if (!omit || !v.empty()) o.Set(key, v);
}
void SetInt(json::Object& o, const char* key, int v, bool omit) {
  if (!omit || v != 0) o.Set(key, v);
}
void SetBool(json::Object& o, const char* key, bool v, bool omit) {
  if (!omit || v) o.Set(key, v);
}
// Has no omit switch: an empty list leaves no key.
void SetList(json::Object& o, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) o.Set(key, StringList(v));
}

}  // namespace

json::Value FreshRisk::ToJSON() const {
  json::Object o;
  o.Set("kind", json::Value(Kind));
  o.Set("path", json::Value(Path));
  if (!Owner.empty()) o.Set("owner", json::Value(Owner));
  o.Set("detail", json::Value(Detail));
  o.Set("effect", json::Value(Effect));
  o.Set("files", StringList(Files));
  return json::Value(std::move(o));
}

json::Value CodexLegacyMigrationReport::ToJSON() const {
  json::Object o;
  o.Set("legacyDir", LegacyDir);
  o.Set("snapshotId", SnapshotID);
  if (!SnapshotDataDir.empty()) o.Set("snapshotDataDir", SnapshotDataDir);
  o.Set("removed", Removed);
  if (!Preserved.empty()) o.Set("preserved", StringList(Preserved));
  return json::Value(std::move(o));
}

json::Value CodexRuntimeReport::ToJSON() const {
  json::Object o;
  o.Set("runtimeDir", RuntimeDir);
  o.Set("hooksPath", HooksPath);
  o.Set("projectTrust", ProjectTrust);
  if (!TrustGuidance.empty()) o.Set("trustGuidance", TrustGuidance);
  // Present only when a migration report is held; the test also guards the dereference.
  if (LegacyMigration) o.Set("legacyMigration", LegacyMigration->ToJSON());
  return json::Value(std::move(o));
}

json::Value FreshResetResult::ToJSON() const {
  json::Object o;
  // Written even when empty, unlike the other path lists of this report.
  o.Set("resetRoots", StringList(ResetRoots));
  if (!NotReset.empty()) o.Set("notReset", StringList(NotReset));
  // Without snapshots the key is missing, but snapshotVerified below is still written, so the flag
  // can stand in a report that names no snapshot.
  if (!Snapshots.empty()) {
    json::Array a;
    for (const installtxn::RecoverySnapshot& s : Snapshots) {
      json::Object so;
      so.Set("id", json::Value(s.ID));
      so.Set("roots", StringList(s.Roots));
      so.Set("verifyCommand", json::Value(s.VerifyCommand));
      // The restore command and the manual data path are independent: a snapshot may carry either,
      // both or neither.
      if (!s.RestoreCommand.empty()) so.Set("restoreCommand", json::Value(s.RestoreCommand));
      if (!s.ManualDataPath.empty()) so.Set("manualDataPath", json::Value(s.ManualDataPath));
      so.Set("unverified", json::Value(s.Unverified));
      a.push_back(json::Value(std::move(so)));
    }
    o.Set("snapshots", json::Value(std::move(a)));
  }
  o.Set("snapshotVerified", json::Value(SnapshotVerified));
  if (!RemovedUnrecorded.empty()) o.Set("removedUnrecorded", StringList(RemovedUnrecorded));
  if (!RemovedStaleModified.empty())
    o.Set("removedStaleModified", StringList(RemovedStaleModified));
  if (!Reason.empty()) o.Set("reason", json::Value(Reason));
  return json::Value(std::move(o));
}

// Returns the bare object rather than a json::Value, so a caller can still set keys of its own
// before wrapping it.
json::Object InstallResult::ToObject() const {
  json::Object o;
  SetText(o, "kit", Kit, false);
  SetText(o, "target", Target, false);
  SetList(o, "targets", Targets);
  SetText(o, "mode", Mode, false);
  SetText(o, "installMode", InstallMode, false);
  SetText(o, "scope", Scope, false);
  SetText(o, "outDir", OutDir, false);
  SetInt(o, "filesWritten", FilesWritten, false);
  SetInt(o, "skillsSelected", SkillsSelected, true);
  SetInt(o, "skillsAvailable", SkillsAvailable, true);
  SetList(o, "selectedSkills", SelectedSkills);
  SetText(o, "skillSelectionMode", SkillSelectionMode, true);
  SetInt(o, "capabilityExclusions", CapabilityExclusions, true);
  SetList(o, "capabilityExclusionSummaries", CapabilityExclusionSummaries);
  SetBool(o, "success", Success, false);
  SetList(o, "hookEvents", HookEvents);
  SetInt(o, "hookScripts", HookScripts, true);
  // The key differs from the member name here and on the next line: HookGroupsDropped goes out as
  // "hooksDropped" and HookGroupsDeferred as "hooksDeferred".
  SetInt(o, "hooksDropped", HookGroupsDropped, true);
  SetInt(o, "hooksDeferred", HookGroupsDeferred, true);
  SetList(o, "droppedHookSummaries", DroppedHookSummaries);
  SetList(o, "forcedOverwrites", ForcedOverwrites);
  SetInt(o, "hookMatchersNarrowed", HookMatchersNarrowed, true);
  SetList(o, "narrowedHookSummaries", NarrowedHookSummaries);
  SetText(o, "scriptAuditCommand", ScriptAuditCommand, true);
  SetText(o, "claudeSnapshot", ClaudeSnapshot, true);
  SetList(o, "neutralized", Neutralized);
  SetInt(o, "prefsMigrated", PrefsMigrated, true);
  SetText(o, "projectConfig", ProjectConfig, true);
  SetBool(o, "projectConfigCreated", ProjectConfigCreated, true);
  SetText(o, "forceSnapshot", ForceSnapshot, true);
  SetBool(o, "forceSnapshotRestoreInScope", ForceSnapshotRestoreInScope, true);
  SetText(o, "forceSnapshotDataDir", ForceSnapshotDataDir, true);
  // The nested reports are left out entirely when the install has none, rather than written as
  // null.
  if (Fresh) o.Set("fresh", Fresh->ToJSON());
  SetList(o, "modeTransitions", ModeTransitions);
  if (CodexRuntime) o.Set("codexRuntime", CodexRuntime->ToJSON());
  SetText(o, "channel", Channel, true);
  // This key and "receipt_recorded" use underscores where the others use camel case; readers match
  // the exact spelling, so changing it would break them.
  SetText(o, "channel_source", ChannelSource, true);
  SetBool(o, "receipt_recorded", ReceiptRecorded, false);
  return o;
}

}  // namespace zv::framework
