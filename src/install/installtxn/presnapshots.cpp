/*
 * Takes the backups that precede an overwrite or a reset, and reports for each one how its content
 * can be put back. There are three routes: a forced refresh, a replacement of hook runtime files,
 * and a fresh reset, which is the one that also verifies its snapshots. Each passes the ids it
 * already knows to the next backup call as ids to retain, so the list has to grow as snapshots are
 * made. Whether a path lies in the restore scope decides how folders are grouped or captured and
 * which recovery route is reported. A snapshot call that fails ends its route with an error.
 */
#include "install/installtxn/presnapshots.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/pathx/pathx.h"
#include "state/backups/capture.h"
#include "state/backups/restore.h"
#include "state/backups/scope.h"
#include "state/backups/verify.h"
#include "base/fault/fault.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "install/installtxn/anchor.h"

namespace zv::installtxn {

namespace {

std::string ForceLabel(const std::string& kit) { return "pre-kit-init --force refresh: " + kit; }
std::string HookRuntimeLabel(const std::string& kit) {
  return "pre-kit-init hook runtime snapshot: " + kit;
}

// Paths with the same scope answer share a group, so there are at most two groups, and each yields
// at most one snapshot.
struct Group {
  bool in_scope = false;
  std::vector<std::string> dirs;
  std::vector<std::string> files;
};

}  // namespace

Result<std::vector<ForceSnapshotResult>> ForceRefreshSnapshots(
    const ctx::Context& ctx, const std::vector<std::string>& dirs, const std::string& kit,
    const std::vector<std::string>& run_ids, const std::vector<std::string>& files,
    const std::vector<std::string>& file_roots, const std::string& scope_root) {
  // Whether the snapshot's own record lets its restore write every folder.
  auto restores_here = [](const std::string& id) {
    // A snapshot that cannot be found, or whose manifest cannot be read, counts as not restorable
    // here; it does not fail the refresh.
    auto dir = backups::FindSnapshotDir(id);
    if (!dir.ok()) return false;
    auto rec = backups::ReadManifest(*dir);
    return rec.ok() && backups::RestoresWithinScopeRoot(*rec);
  };
  std::vector<Group> groups;
  auto group_of = [&groups](const std::string& path) -> Group& {
    bool in_scope = backups::PathInRestoreScope(path);
    for (auto& existing : groups)
      if (existing.in_scope == in_scope) return existing;
    // The reference points into the vector and may dangle once another group is added, so callers
    // use it at once and do not keep it.
    return groups.emplace_back(Group{in_scope, {}, {}});
  };
  for (const std::string& dir : dirs) {
    auto occupied = fsutil::DirIsOccupied(dir);
    if (!occupied.ok())
      return Errorf("init: --force: checking target before snapshot: {}", occupied.error());
    // An unoccupied folder has nothing to lose and joins no group.
    if (!*occupied) continue;
    group_of(dir).dirs.push_back(dir);
  }
  for (const std::string& file : files) {
    auto info = fsutil::Lstat(file);
    // Missing files, links and folders are passed over without an error.
    if (!info.ok() || !info->IsRegular()) continue;
    group_of(file).files.push_back(file);
  }

  // The reuse search and the new snapshots get the same label.
  const std::string label = ForceLabel(kit);
  std::vector<std::string> keep = run_ids;
  std::vector<ForceSnapshotResult> out;
  // The reuse search is given folders only, so a group that has files skips it and gets a new
  // snapshot.
  for (const Group& g : groups) {
    // A failed search only means a new snapshot is taken.
    auto reuse = g.files.empty() ? backups::ReuseIdenticalBundle(ctx, label, g.dirs)
                                 : Result<backups::ReuseResult>(backups::ReuseResult{});
    if (reuse.ok() && reuse->reused && !reuse->id.empty()) {
      // A reused snapshot is retained like a new one, so the second group's snapshot call also
      // receives its id.
      keep.push_back(reuse->id);
      out.push_back({reuse->id, g.in_scope || restores_here(reuse->id), g.dirs, {}, true});
      continue;
    }
    backups::SnapshotBundleOptions opts;
    opts.Roots = g.dirs;
    opts.ExactFiles = g.files;
    // A file root is passed on only if it holds one of this group's files and is not already
    // captured as a folder. With the file /p/x/a.json, the root /p/x is added, unless /p/x is in
    // dirs. The folder comparison uses the root as spelled, not the cleaned form.
    for (const std::string& root : file_roots) {
      const std::string clean = pathx::Clean(root);
      bool holds = false;
      for (const std::string& f : g.files) holds = holds || PathWithinRoot(pathx::Clean(f), clean);
      if (holds && std::find(g.dirs.begin(), g.dirs.end(), root) == g.dirs.end())
        opts.FileRoots.push_back(root);
    }
    opts.Label = label;
    opts.RetainIDs = keep;
    // Only the group outside the restore scope carries the caller's scope root; restores_here
    // later reads from the manifest whether a restore may write there.
    if (!g.in_scope) opts.ScopeRoot = scope_root;
    auto id = backups::SnapshotBundle(ctx, opts);
    if (!id.ok())
      return Errorf(
          "init: --force: snapshot before overwrite failed (re-run with --no-backup to skip at the "
          "cost of no rollback): {}",
          id.error());
    // An empty id means nothing was captured, so there is no result to report.
    if (id->empty()) continue;
    keep.push_back(*id);
    out.push_back({*id, g.in_scope || restores_here(*id), g.dirs, g.files, false});
  }
  return out;
}

// Decides by what the path leads to. A link to a folder is not a file target, but a dangling link
// is; a missing path, or a link whose target cannot be inspected for another reason, is not.
bool IsFileTarget(const std::string& path) {
  auto own = fsutil::Lstat(path);
  if (!own.ok()) return false;
  if (own->IsRegular()) return true;
  if (!own->IsSymlink()) return false;
  auto target = fsutil::Stat(path);
  if (target.ok()) return !target->IsDir();
  return fsutil::IsNotExist(target.error());
}

Result<HookRuntimeSnapshotResult> SnapshotHookRuntimeFiles(
    const ctx::Context& ctx, const std::string& kit, const std::vector<std::string>& files,
    const std::string& restore_hint, const std::vector<std::string>& run_ids) {
  // One file outside the scope turns the advice for the whole bundle from the restore command into
  // copying by hand.
  bool in_scope = true;
  for (const auto& f : files)
    if (!backups::PathInRestoreScope(f)) in_scope = false;
  backups::SnapshotBundleOptions opts;
  opts.ExactFiles = files;
  for (const auto& f : files) opts.FileRoots.push_back(pathx::Dir(f));
  opts.Label = HookRuntimeLabel(kit);
  opts.RetainIDs = run_ids;
  ZV_ASSIGN_OR_RETURN(std::string id, backups::SnapshotBundle(ctx, opts));
  // Unlike the forced refresh, an empty capture is an error here, because the result has to tell
  // the user where the old copies are.
  if (id.empty())
    return Error::New(
        fmt::format("snapshot of {} hook runtime file(s) captured nothing", files.size()));
  if (in_scope)
    return HookRuntimeSnapshotResult{
        id, fmt::format("`zv backups restore {}` puts them back, {}", id, restore_hint)};
  auto data = backups::SnapshotDataDir(id);
  if (!data.ok()) return Errorf("resolve backup data for snapshot {}: {}", id, data.error());
  return HookRuntimeSnapshotResult{
      id, "copy them back from " + *data + " to restore them, " + restore_hint};
}

// The returned function shares run_ids with its creator, so an id added by one call is retained by
// the next. A null pointer is allowed: the call then starts from an empty list and records
// nothing.
HookRuntimeSnapshotter NewHookRuntimeSnapshotter(bool no_backup, const std::string& kit,
                                                 std::shared_ptr<std::vector<std::string>> run_ids,
                                                 const std::string& restore_hint) {
  return [no_backup, kit, run_ids, restore_hint](
             const ctx::Context& ctx,
             const std::vector<std::string>& files) -> Result<HookRuntimeSnapshotResult> {
    if (no_backup)
      return HookRuntimeSnapshotResult{"",
                                       "--no-backup skipped the recovery snapshot of the old copies"};
    // With no files there is no snapshot, and this early return keeps SnapshotHookRuntimeFiles
    // from reporting an empty capture as an error.
    if (files.empty()) return HookRuntimeSnapshotResult{};
    std::vector<std::string> ids = run_ids ? *run_ids : std::vector<std::string>{};
    ZV_ASSIGN_OR_RETURN(HookRuntimeSnapshotResult r,
                        SnapshotHookRuntimeFiles(ctx, kit, files, restore_hint, ids));
    // The id is added only after success; a failed snapshot returns above and leaves the shared
    // list unchanged.
    if (!r.ID.empty() && run_ids) run_ids->push_back(r.ID);
    return r;
  };
}

}  // namespace zv::installtxn

namespace zv::installtxn {

// One shared instance, which TakeFreshSnapshots wraps so that callers can tell a verification
// failure from other errors.
const Error& ErrFreshSnapshotVerification() {
  static const Error e = Error::Sentinel("init --fresh: recovery snapshot failed verification");
  return e;
}

namespace {

// Verified only when verification ends with ok and no error.
bool SnapshotVerifies(const ctx::Context& ctx, const std::string& id) {
  // A hit on this fault point counts as a failed verification without running Verify.
  if (fault::Hit("installtxn.fresh-snapshot.verify")) return false;
  backups::VerifyResult v = backups::Verify(ctx, id);
  return v.status == backups::Status::OK && !v.err;
}

}  // namespace

// Callers must look at both halves of the result: the list holds the snapshots recorded so far
// even when an error comes with it. A failed capture returns at once, while a failed verification
// lets the remaining folders and files be captured and is reported at the end.
std::pair<std::vector<FreshSnapshotTaken>, Error> TakeFreshSnapshots(
    const ctx::Context& ctx, const std::string& kit, const std::vector<std::string>& folders,
    const std::vector<std::string>& files) {
  std::vector<FreshSnapshotTaken> kept;
  std::vector<std::string> failed;
  std::vector<std::string> seen;
  // Rebuilt from kept for each snapshot, so an attempt that was discarded after failing
  // verification is not among the retained ids.
  auto kept_ids = [&kept] {
    std::vector<std::string> ids;
    for (const auto& k : kept) ids.push_back(k.id);
    return ids;
  };
  for (const std::string& raw : folders) {
    const std::string dir = pathx::Clean(raw);
    // Duplicates are found after cleaning, so /a/b and /a/b/ give one snapshot.
    if (std::find(seen.begin(), seen.end(), dir) != seen.end()) continue;
    seen.push_back(dir);
    auto info = fsutil::Lstat(dir);
    // A regular file at a folder's path is not captured by this loop.
    if (info.ok() && info->IsRegular()) continue;
    auto occupied = fsutil::DirIsOccupied(dir);
    if (!occupied.ok()) {
      // A folder that does not exist needs no snapshot; other inspection errors stop the run
      // before any reset.
      if (fsutil::IsNotExist(occupied.error())) continue;
      return {kept, Errorf("init --fresh: inspect {} before snapshot: {}", dir, occupied.error())};
    }
    if (!*occupied) continue;
    // A folder outside the restore scope (a project's) is snapshotted as a
    // bundle rooted at it, so `zv backups restore --allow-root` can put it
    // back instead of leaving the user a manual copy.
    const bool in_scope = backups::PathInRestoreScope(dir);
    // The second attempt is for verification only. If attempt 1 verifies, it is recorded and the
    // loop ends; if not, a new snapshot is taken, and attempt 2 is recorded whatever its outcome,
    // marked Unverified when it fails too.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      const std::string label = "pre-kit-init --fresh reset: " + kit;
      Result<backups::BackupID> id = backups::BackupID();
      if (in_scope) {
        backups::SnapshotDirOptions opts;
        opts.Label = label;
        opts.RetainIDs = kept_ids();
        id = backups::SnapshotDir(ctx, dir, opts);
      } else {
        backups::SnapshotBundleOptions opts;
        opts.Roots = {dir};
        opts.Label = label;
        opts.RetainIDs = kept_ids();
        id = backups::SnapshotBundle(ctx, opts);
      }
      if (!id.ok()) {
        return {kept, Errorf("init --fresh: snapshot {} before reset failed; nothing was reset: {}",
                             dir, id.error())};
      }
      if (id->empty()) break;
      const bool ok = SnapshotVerifies(ctx, *id);
      if (!ok && attempt == 1) continue;
      // The recovery record has to match the way the snapshot was captured: a directory snapshot
      // inside the scope, a bundle outside it.
      FreshSnapshotTaken t{*id, dir, in_scope,
                           in_scope ? DirectoryRecoverySnapshot(*id, dir)
                                    : BundleRecoverySnapshot(*id, {dir})};
      t.record.Unverified = !ok;
      if (!ok) failed.push_back(*id);
      kept.push_back(std::move(t));
      break;
    }
  }
  // All files go into one bundle, with the same two attempts as a folder.
  if (!files.empty()) {
    std::vector<std::string> roots;
    for (const std::string& f : files) roots.push_back(pathx::Dir(pathx::Clean(f)));
    // unique drops only neighbouring repeats, so the sort must come first: parents /r/b, /r/a,
    // /r/b become /r/a, /r/b.
    std::sort(roots.begin(), roots.end());
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
    for (int attempt = 1; attempt <= 2; ++attempt) {
      backups::SnapshotBundleOptions opts;
      opts.ExactFiles = files;
      opts.FileRoots = roots;
      opts.Label = "pre-kit-init --fresh recorded runtime files: " + kit;
      opts.RetainIDs = kept_ids();
      auto id = backups::SnapshotBundle(ctx, opts);
      if (!id.ok()) {
        return {kept, Errorf("init --fresh: snapshot recorded runtime files before reset failed; "
                             "nothing was reset: {}",
                             id.error())};
      }
      if (id->empty()) break;
      const bool ok = SnapshotVerifies(ctx, *id);
      if (!ok && attempt == 1) continue;
      // A bundle of single files is put back by hand: its record names the
      // files and where their copies lie, not a restore command.
      FreshSnapshotTaken t{*id, "", false, BundleRecoverySnapshot(*id, roots)};
      // The record was built from the parent folders; replacing Roots keeps it from claiming that
      // those folders were captured whole.
      t.record.Roots = files;
      t.record.RestoreCommand.clear();
      // A failed lookup is not an error; the record just keeps the path it had.
      if (auto data = backups::SnapshotDataDir(*id); data.ok()) t.record.ManualDataPath = *data;
      t.record.Unverified = !ok;
      if (!ok) failed.push_back(*id);
      kept.push_back(std::move(t));
      break;
    }
  }
  if (failed.empty()) return {kept, {}};
  // failed holds only snapshots whose second attempt did not verify. They are in kept too, so the
  // message lists them again among the snapshots taken.
  return {kept, Error::Wrapping(fmt::format("{} twice: {}; nothing was reset (snapshots taken: {}; "
                                            "inspect with `zv backups verify <id>`)",
                                            ErrFreshSnapshotVerification().Message(),
                                            fmt::join(failed, ", "), fmt::join(kept_ids(), ", ")),
                                {ErrFreshSnapshotVerification()})};
}

}  // namespace zv::installtxn
