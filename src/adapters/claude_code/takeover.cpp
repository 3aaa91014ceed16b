#include "adapters/claude_code/takeover.h"

#include <chrono>

#include <fmt/format.h>

#include "adapters/claude_code/plugin_residue.h"
#include "adapters/framework/fsx.h"
#include "base/pathx/pathx.h"
#include "install/configprefs/legacy.h"
#include "install/install/install.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/userenv/userenv.h"
#include "state/backups/capture.h"
#include "state/backups/restore.h"
#include "state/config/config.h"

namespace zv::claude_code {

namespace {

constexpr const char* kLegacyNames[] = {kLegacyPreferenceFile, kLegacyStatuslineScript};

bool IsLegacyName(const std::string& name) {
  for (const char* n : kLegacyNames)
    if (name == n) return true;
  return false;
}

// Whether <home>/<name> exists in any form, without following a link.
Result<bool> LegacyEntryExists(const std::string& home, const std::string& name,
                               std::string_view failure_name) {
  auto fi = fsutil::Lstat(pathx::Join({home, name}));
  if (fi.ok()) return true;
  if (fsutil::IsNotExist(fi.error())) return false;
  return Errorf("kit init: stat {}: {}", failure_name, fi.error());
}

}  // namespace

Result<bool> HasQuillmereProvenance(const std::string& home) {
  for (const char* name : kLegacyNames) {
    ZV_ASSIGN_OR_RETURN(bool exists, LegacyEntryExists(home, name, name));
    if (exists) return true;
  }
  auto keys = QuillmereSettingsResidueKeys(pathx::Join({home, "settings.json"}));
  if (!keys.ok()) return Errorf("kit init: inspect settings.json provenance: {}", keys.error());
  return !keys->empty();
}

Result<std::vector<std::string>> TakeoverMutationPaths(const std::string& home) {
  std::vector<std::string> paths;
  for (const char* name : kLegacyNames) {
    ZV_ASSIGN_OR_RETURN(bool exists, LegacyEntryExists(home, name, name));
    if (exists) paths.push_back(pathx::Join({home, name}));
  }
  ZV_ASSIGN_OR_RETURN(bool settings, LegacyEntryExists(home, "settings.json", "settings.json"));
  if (settings) paths.push_back(pathx::Join({home, "settings.json"}));
  return paths;
}

Result<int> MigrateLegacyPreferences(const std::string& home) {
  std::string legacy = pathx::Join({home, kLegacyPreferenceFile});
  auto fi = fsutil::Lstat(legacy);
  if (!fi.ok()) {
    if (fsutil::IsNotExist(fi.error())) return 0;
    return Errorf("stat {}: {}", kLegacyPreferenceFile, fi.error());
  }
  if (fi->IsDir()) return 0;
  auto product_home = userenv::Home();
  if (!product_home.ok()) return Errorf("resolve Zolvane home: {}", product_home.error());
  auto config_path = config::ConfigPathForZolvaneHome(*product_home);
  if (!config_path.ok()) return Errorf("resolve config path: {}", config_path.error());
  ZV_ASSIGN_OR_RETURN(configprefs::Plan plan,
                      configprefs::BuildPlan("global", legacy, *config_path));
  configprefs::ApplyOutcome applied = configprefs::Apply(*product_home, {plan});
  if (applied.err) return applied.err;
  int migrated = 0;
  for (const auto& e : plan.Entries)
    if (e.Action == configprefs::kActionMigrate) ++migrated;
  return migrated;
}

std::string QuillmereRemovedHooksWarning(const std::string& home, const std::string& snapshot_id,
                                         const std::vector<RemovedSettingsHook>& removed) {
  std::string where = "your Quillmere backup";
  if (!snapshot_id.empty()) {
    where = "snapshot " + snapshot_id;
    auto data = backups::SnapshotRootDataDir(snapshot_id, home);
    if (data.ok() && !data->empty()) where += " (" + pathx::Join({*data, "hooks"}) + ")";
  }
  std::string out = fmt::format(
      "removed {} Quillmere hook registration(s) from settings.json; if you added one yourself, "
      "copy its original script from {} to a new file name under {} and register that file:",
      removed.size(), where, pathx::Join({home, "hooks"}));
  for (const auto& h : removed) out += "\n  - " + h.Describe();
  return out;
}

Status TakeOverForeignClaudeHomeWithProgress(const ctx::Context& ctx, const std::string& home,
                                             bool no_backup,
                                             const std::function<void()>& progress,
                                             ClaudeTakeoverResult& result) {
  auto kind = install::ClassifyTarget(home);
  if (!kind.ok()) return Errorf("kit init: classify {}: {}", home, kind.error());
  result.Class = static_cast<int>(*kind);
  if (*kind != install::TargetKind::TargetForeign) return {};

  if (no_backup) {
    result.Warnings.push_back(
        "--no-backup over existing ~/.claude: skipped Quillmere takeover to avoid unrecoverable "
        "deletion; QM content left active. Re-run without --no-backup for full takeover.");
    return {};
  }

  ZV_ASSIGN_OR_RETURN(bool legacy, HasQuillmereProvenance(home));

  auto scope = config::ResolveGlobalBackupScope();
  if (scope.ok() && !scope->warning.empty())
    result.Warnings.push_back(
        "Backup scope configuration was invalid; using the fail-safe full snapshot.");
  bool lean = scope.ok() && scope->scope == "lean";

  backups::SnapshotDirOptions opts;
  opts.Label = "pre-kit-init takeover";
  opts.Protected = true;
  if (lean) opts.Excludes = backups::HomeSnapshotExcludes(home);

  if (legacy && !opts.Excludes.empty()) {
    ZV_ASSIGN_OR_RETURN(std::vector<std::string> paths, TakeoverMutationPaths(home));
    auto roots = backups::AssertMutationsCovered(paths, opts.Excludes);
    if (!roots.ok()) return Errorf("kit init: snapshot scope guard: {}", roots.error());
    opts.Excludes = backups::DropExcludeRoots(opts.Excludes, *roots);
  }

  if (progress) progress();
  auto id = backups::SnapshotDir(ctx, home, opts);
  if (!id.ok()) return Errorf("kit init: snapshot {}: {}", home, id.error());
  result.SnapshotID = *id;
  result.SnapshotTaken = true;

  if (!legacy) return {};

  bool keep_preferences = false;
  auto migrated = MigrateLegacyPreferences(home);
  if (!migrated.ok()) {
    keep_preferences = true;
    result.Warnings.push_back(fmt::format(
        "kept ~/.claude/{}: its preferences could not be migrated ({}). Fix or copy the file, "
        "then run `zv migrate prefs --dry-run=false --yes`.",
        kLegacyPreferenceFile, migrated.error().Message()));
    result.PreferencesMigrated = 0;
  } else {
    result.PreferencesMigrated = *migrated;
  }

  auto entries = framework::ReadDirSorted(home);
  if (!entries.ok()) return Errorf("kit init: readdir {}: {}", home, entries.error());
  for (const auto& e : *entries) {
    if (!IsLegacyName(e.name)) continue;
    if (keep_preferences && e.name == kLegacyPreferenceFile) continue;
    if (Error err = RemoveObservedFile(ctx, pathx::Join({home, e.name})))
      return Errorf("kit init: remove {}: {}", e.name, err);
    result.Removed.push_back(e.name);
  }

  auto cleaned = RemoveQuillmereSettingsResidueDetailed(ctx, pathx::Join({home, "settings.json"}));
  if (!cleaned.ok()) return Errorf("kit init: clear settings keys: {}", cleaned.error());
  for (const auto& key : cleaned->keys) result.Removed.push_back("settings.json:" + key);
  if (!cleaned->hooks.empty())
    result.Warnings.push_back(QuillmereRemovedHooksWarning(home, result.SnapshotID, cleaned->hooks));
  return {};
}

Result<std::string> StampOwnershipMarker(const std::string& folder,
                                         const std::string& install_id) {
  install::Marker marker;
  marker.InstalledAt = install::Timestamp::FromSystem(std::chrono::system_clock::now());
  marker.InstallID = install_id;
  ZV_ASSIGN_OR_RETURN(std::string bytes, install::EncodeMarker(marker));
  ZV_TRY_STATUS(install::WriteMarkerBytes(folder, bytes));
  return bytes;
}

bool TakeoverStampsMarker(const ClaudeTakeoverResult& result) {
  return result.Class == static_cast<int>(install::TargetKind::TargetFresh) ||
         (result.Class == static_cast<int>(install::TargetKind::TargetForeign) &&
          result.SnapshotTaken);
}

Status StampTakenOverHome(
    const std::string& home, const ClaudeTakeoverResult& result,
    const std::function<Error(const std::string& path, const std::string& bytes, uint32_t mode)>&
        register_write,
    std::vector<std::string>& warnings) {
  if (!TakeoverStampsMarker(result)) return {};
  auto bytes = StampOwnershipMarker(home, result.SnapshotID);
  if (!bytes.ok()) {
    warnings.push_back(fmt::format("ownership marker not written: {}", bytes.error().Message()));
    return {};
  }
  if (!register_write) return {};
  return register_write(pathx::Join({home, std::string(install::kMarkerName)}), *bytes, 0644);
}

}  // namespace zv::claude_code
