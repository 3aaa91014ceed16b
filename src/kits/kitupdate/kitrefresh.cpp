// One kit refreshed on one runtime destination, turned into the row the
// update reports: what the install did, or what refused it and the way on.
#include <algorithm>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "kits/kitupdate/kitrefresh.h"
#include "core/remote_registry/registry.h"

namespace zv::kitupdate {

namespace {

std::string Trimmed(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

// The facts of the install run a row carries.
void CopyInstallMembers(kitupdate::GlobalKitUpdateResult& row,
                        const kitengine::InstallOutcome& vm) {
  const auto& r = vm.Result;
  row.SnapshotID = r.ForceSnapshot;
  row.SnapshotRestoreInScope = r.ForceSnapshotRestoreInScope;
  row.SnapshotDataDir = r.ForceSnapshotDataDir;
  row.Warnings = vm.Warnings;
  row.Notices = vm.Notices;
  row.HookGroupsDropped = r.HookGroupsDropped;
  row.HookMatchersNarrowed = r.HookMatchersNarrowed;
  row.DroppedHookSummaries = r.DroppedHookSummaries;
  row.NarrowedHookSummaries = r.NarrowedHookSummaries;
}

kitupdate::GlobalKitUpdateResult BaseRow(const KitRuntimeRefresh& req) {
  kitupdate::GlobalKitUpdateResult row;
  row.Kit = req.params.KitName;
  row.Runtime = req.params.Targets.empty() ? "" : req.params.Targets.front();
  row.Locations = {req.location};
  return row;
}

kitupdate::GlobalKitUpdateResult SucceededRow(const KitRuntimeRefresh& req,
                                              const kitengine::InstallOutcome& vm) {
  kitupdate::GlobalKitUpdateResult row = BaseRow(req);
  CopyInstallMembers(row, vm);
  if (vm.Result.ReceiptRecorded) {
    row.Status = "updated";
    return row;
  }
  row.Status = "failed";
  row.Error = row.Why =
      "the refresh wrote files but its install receipt was not recorded, so this destination "
      "cannot be reported as updated";
  row.Next = fmt::format(
      "re-run `zv update {}--yes` to refresh {} [{}] again; the previous receipt was preserved",
      req.rerunPrefix, row.Kit, row.Runtime);
  return row;
}

kitupdate::GlobalKitUpdateResult FailedRow(const KitRuntimeRefresh& req, const Redactor& redactor,
                                           const Error& err) {
  kitupdate::GlobalKitUpdateResult row = BaseRow(req);
  const kitengine::RefreshInstalledKitParams& p = req.params;
  using Kind = framework::RefreshRefusal::Kind;
  const framework::RefreshRefusal refusal = kitupdate::ExplainRefreshRefusal(err, p);
  if (refusal.kind == Kind::NeedsLegacyMigration) {
    row.Status = "skipped";
    row.Reason = "needs_legacy_migration";
    row.Why = "legacy Quillmere Codex skills are still installed and must be migrated first";
    row.Next = p.Global ? fmt::format("re-run `zv update {}--yes --force` to archive and migrate "
                                      "them now, or run `zv migrate --from qm` first",
                                      req.rerunPrefix)
                        : "run `zv migrate --from qm` from the project directory to migrate and "
                          "archive them, then re-run this update";
    return row;
  }
  if (refusal.kind == Kind::LegacyConflict || refusal.kind == Kind::LegacyConflictUnownedRoot) {
    row.Status = "skipped";
    row.Reason = "legacy_migration_conflict";
    row.Why = kitupdate::SanitizeTerminalErrorWith(err, redactor.get());
    if (refusal.kind == Kind::LegacyConflictUnownedRoot)
      row.Next = "run `zv kit init " + row.Kit +
                 " --global` to see the full path of the Codex skill directory Zolvane does not "
                 "own, move it out of the skills directory (or delete it if you do not need it), "
                 "then re-run this update; to replace it with the Zolvane skill instead, run `zv "
                 "kit init " +
                 row.Kit + " --global --force`";
    else
      row.Next =
          "review and resolve the legacy Quillmere conflict above, then re-run this update; use "
          "`zv migrate --from qm` to preview all legacy findings when applicable, or report with "
          "the support bundle";
    return row;
  }
  if (errors::As<remote_registry::InstalledVersionNewerError>(err)) {
    row.Status = "skipped";
    row.Reason = "installed_version_newer";
    row.Why = kitupdate::SanitizeTerminalErrorWith(err, redactor.get());
    row.Next = "nothing to do; pass --version to install an older release on purpose";
    return row;
  }
  if (IsStableReleaseUnavailableFor(err, req.versionAligned ? "" : p.Version, req.channel)) {
    row.Status = "skipped";
    row.Reason = "release_unavailable";
    row.Next = "Use --beta to update it when a beta build is available.";
    return row;
  }
  row.Status = "failed";
  row.Error = err.Message();
  if (kitupdate::ApplyTypedRefreshGuidance(row, err, refusal, p)) return row;
  kitupdate::FsErrorClass c = kitupdate::ClassifyFSError(err);
  row.ErrorClass = c.Class;
  row.ErrorOp = c.Op;
  row.ErrorCode = c.Code;
  kitupdate::ErrorGuidance g = kitupdate::GuidanceForKitErrorClass(
      row.Kit, row.Error, row.SnapshotID, row.SnapshotRestoreInScope, row.SnapshotDataDir, c);
  row.Why = g.Why;
  row.Next = g.Next;
  return row;
}

}  // namespace

std::string CleanWhy(const std::string& why, const Redactor& redactor) {
  if (why.empty()) return why;
  diagnostics::RedactionOptions o;
  o.RedactPaths = true;
  o.Dynamic = redactor;
  return diagnostics::RedactAbsolutePaths(diagnostics::RedactSecrets(why, o));
}

bool IsStableReleaseUnavailableFor(const Error& err, const std::string& pinned,
                                   const std::string& channel) {
  if (!err || !Trimmed(pinned).empty()) return false;
  std::string ch = strutil::ToLower(Trimmed(channel));
  if (!ch.empty() && ch != "stable") return false;
  const auto* reg = errors::As<remote_registry::RegistryError>(err);
  return reg && reg->Code == "version_not_available";
}

kitupdate::GlobalKitUpdateResult RefreshKitRuntime(const ctx::Context& ctx,
                                                   const Redactor& redactor,
                                                   const KitRuntimeRefresh& req) {
  auto vm = req.refresh ? req.refresh(ctx, req.params)
                        : kitengine::RefreshInstalledKit(ctx, req.params);
  kitupdate::GlobalKitUpdateResult row =
      vm.ok() ? SucceededRow(req, *vm) : FailedRow(req, redactor, vm.error());
  row.Why = CleanWhy(row.Why, redactor);
  row.Channel = req.channel;
  row.ChannelSource = req.channelSource;
  if (!req.channelWarning.empty() &&
      std::find(row.Warnings.begin(), row.Warnings.end(), req.channelWarning) == row.Warnings.end())
    row.Warnings.push_back(req.channelWarning);
  return row;
}

}  // namespace zv::kitupdate
