// The snapshot taken before a project refresh writes, and the prune of kit
// files the incoming kit no longer has. The prune never leaves the kit's
// own folder, never follows or removes a link, and keeps what the user
// changed unless forced.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "kits/kitupdate/projectfiles.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/file.h"
#include "state/backups/capture.h"
#include "state/backups/guidance.h"
#include "state/backups/restore.h"
#include "state/backups/scope.h"

namespace zv::kitupdate {

namespace {

std::string Join(const std::string& dir, const std::string& rel) { return dir + "/" + rel; }

// Trailing slashes go first, since the text after the last slash would otherwise be empty:
// "/work/app/" gives "app". A lone "/" gives an empty name.
std::string BaseName(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  size_t i = s.rfind('/');
  return i == std::string::npos ? s : s.substr(i + 1);
}

}  // namespace

// Narrows the snapshot to the project's kits folder only when every path normalizes and starts
// with "kits/". A single "README.md" in the list, a path that fails to normalize, or an empty list
// widens it to the whole project.
std::string UpdateSnapshotRoot(const std::string& project_dir,
                               const std::vector<std::string>& rels) {
  if (rels.empty()) return project_dir;
  for (const std::string& r : rels) {
    auto c = NormalizeUpdateRelPath(r);
    if (!c.ok() || c->rfind("kits/", 0) != 0) return project_dir;
  }
  return Join(project_dir, "kits");
}

Result<SnapshotOutcome> SnapshotUpdateFiles(const ctx::Context& ctx, const std::string& project_dir,
                                            const std::string& root,
                                            const std::vector<std::string>& rels,
                                            const std::map<std::string, std::string>& digests) {
  SnapshotOutcome out;
  out.SnapshotRoot = root;
  backups::SnapshotBundleOptions opts;
  for (const std::string& r : rels) {
    auto c = NormalizeUpdateRelPath(r);
    if (!c.ok()) return c.error();
    const std::string abs = Join(project_dir, *c);
    auto info = fsutil::LstatIfPresent(abs);
    if (!info.ok()) return Errorf("update: lstat {}: {}", *c, info.error());
    // A path with nothing on disk has no old content to save, and links or folders are not
    // captured as files.
    if (!*info || !(*info)->IsRegular()) continue;
    opts.ExactFiles.push_back(abs);
    // Digests are keyed by normalized relative path, the options by absolute path. A file without
    // a digest is still captured, just with no expected value attached.
    if (auto d = digests.find(*c); d != digests.end()) opts.ExactDigests.emplace(abs, d->second);
  }
  // An update that only adds files ends here: the outcome carries the root but no snapshot ID, and
  // that is not an error.
  if (opts.ExactFiles.empty()) return out;
  opts.FileRoots = {root};
  opts.Label = "pre-update files: " + BaseName(project_dir);
  opts.ScopeRoot = project_dir;
  ZV_ASSIGN_OR_RETURN(backups::BackupID id, backups::SnapshotBundle(ctx, opts));
  if (id.empty()) return out;
  out.SnapshotID = id;
  out.SnapshotRestoreInScope = true;
  out.SnapshotRestoreCommand = backups::BundleRestoreGuidance(id, {root}).Command;
  return out;
}

// Any mode other than none and changedFiles captures the whole root folder; rels then only helps
// to choose that root, and digests is not used.
Result<SnapshotOutcome> SnapshotBeforeProjectUpdate(
    const ctx::Context& ctx, const std::string& project_dir, const std::vector<std::string>& rels,
    SnapshotMode mode, const std::map<std::string, std::string>& digests) {
  const std::string root = UpdateSnapshotRoot(project_dir, rels);
  SnapshotOutcome out;
  out.SnapshotRoot = root;
  if (mode == SnapshotMode::none) return out;
  if (mode == SnapshotMode::changedFiles)
    return SnapshotUpdateFiles(ctx, project_dir, root, rels, digests);
  backups::SnapshotDirOptions opts;
  opts.Label = "pre-update project: " + BaseName(project_dir);
  opts.AllowEmpty = true;
  ZV_ASSIGN_OR_RETURN(backups::BackupID id, backups::SnapshotDir(ctx, root, opts));
  if (id.empty()) return out;
  out.SnapshotID = id;
  const bool in_scope = backups::PathInRestoreScope(root);
  out.SnapshotRestoreInScope = in_scope;
  // The data folder is filled in only for a root outside the restore scope. If its lookup fails
  // the field stays empty and the snapshot still counts.
  if (!in_scope) {
    if (auto d = backups::SnapshotDataDir(id); d.ok()) out.SnapshotDataDir = *d;
  }
  return out;
}

// "modified" settles the answer at once. A "new" file is also looked up on disk, because something
// the kit never wrote may already sit at its target; any state but "missing" counts as user
// content. Other classes are passed over.
Result<bool> PlansOverwriteUserContent(const std::string& project_dir,
                                       const std::vector<PlannedUpdate>& writes) {
  for (const PlannedUpdate& w : writes) {
    if (w.cls == "modified") return true;
    if (w.cls != "new") continue;
    auto state = UpdateTargetState(project_dir, w.relPath);
    if (!state.ok()) return Errorf("update: inspect {}: {}", w.relPath, state.error());
    if (*state != "missing") return true;
  }
  return false;
}

// Needs at least three parts: "kits/web/a.md" gives "web", while "kits/web" and "docs/web/a.md"
// give nothing. Trimming serves only the blank test; the ID comes back as written.
std::optional<std::string> IncomingKitID(const std::string& rel) {
  std::vector<std::string> parts = strutil::Split(rel, "/");
  if (parts.size() < 3 || parts[0] != "kits" || strutil::TrimSpace(parts[1]).empty())
    return std::nullopt;
  return parts[1];
}

std::optional<std::string> KitRootOf(const std::string& project_dir, const std::string& rel) {
  std::string r = rel;
  std::replace(r.begin(), r.end(), '\\', '/');
  auto id = IncomingKitID(r);
  if (!id) return std::nullopt;
  return Join(project_dir, "kits/" + *id);
}

// A tracked file is a candidate only if its kit is part of the incoming tree and its path is not.
// With incoming "kits/web/a.md", a tracked "kits/web/old.md" is examined, but "kits/api/old.md" is
// left alone because the api kit is not being updated.
Result<PrunePlan> PlanUpdatePrunes(const projects::Tracker& tracker, const IncomingTree& incoming,
                                   const UpdateClassification& c, bool force) {
  std::set<std::string> paths, kits;
  for (const auto& [rel, body] : incoming) {
    auto clean = NormalizeUpdateRelPath(rel);
    if (!clean.ok()) return kitupdate::CommandError(1, "update: invalid incoming path " + rel);
    paths.insert(*clean);
    if (auto id = IncomingKitID(*clean)) kits.insert(*id);
  }
  PrunePlan plan;
  if (kits.empty()) return plan;
  for (const projects::ManifestEntry& e : tracker.GetManifest().Files) {
    auto id = IncomingKitID(e.RelPath);
    if (!id || !kits.count(*id) || paths.count(e.RelPath)) continue;
    auto cls = ClassifyIncomingSnapshot(e.RelPath, c);
    if (!cls.ok())
      return kitupdate::CommandError(
          1, Errorf("update: classify stale {}: {}", e.RelPath, cls.error()));
    // "missing" files are planned too, so that their empty parent folders get cleaned up. Force
    // moves a changed file from the stale list to the prunes.
    if (*cls == "clean" || *cls == "missing" || force) {
      plan.prunes.push_back({e.RelPath, *cls});
    } else {
      plan.stale.push_back(e.RelPath);
    }
  }
  std::sort(plan.prunes.begin(), plan.prunes.end(),
            [](const PlannedPrune& a, const PlannedPrune& b) { return a.relPath < b.relPath; });
  std::sort(plan.stale.begin(), plan.stale.end());
  return plan;
}

// Climbs from the file's folder and stops below the kit's own root, which has one slash. For
// "kits/web/skills/a/S.md" it tries "kits/web/skills/a" (three slashes), then "kits/web/skills"
// (two), and leaves "kits/web".
void RemoveEmptyKitParents(const std::string& project_dir, const std::string& rel) {
  auto root = KitRootOf(project_dir, rel);
  if (!root) return;
  std::string dir = rel;
  size_t i = dir.rfind('/');
  dir = i == std::string::npos ? "" : dir.substr(0, i);
  while (std::count(dir.begin(), dir.end(), '/') > 1) {
    const std::string abs = Join(project_dir, dir);
    if (fsutil::ValidateNoLinkPath(*root, abs, false)) return;
    auto info = fsutil::Lstat(abs);
    if (!info.ok() || !info->IsDir() || info->IsSymlink()) return;
    // rmdir refuses a folder that still has entries, which is what ends the climb. Failures stay
    // silent, since leftover folders do not make the prune fail.
    if (::rmdir(abs.c_str()) != 0) return;
    dir = dir.substr(0, dir.rfind('/'));
  }
}

Result<PruneOutcome> RemoveUpdatePrunes(const ctx::Context& ctx, const std::string& project_dir,
                                        const std::vector<PlannedPrune>& prunes) {
  PruneOutcome out;
  size_t index = 0;
  for (const PlannedPrune& p : prunes) {
    if (Error e = ctx.Err()) return e;
    if (FileRefreshHooksSlot().beforeRemove) {
      if (Error e = FileRefreshHooksSlot().beforeRemove(p.relPath, index))
        return Errorf("update: remove {}: {}", p.relPath, e);
    }
    // Counts every planned entry, including those kept below, so the hook's index matches the
    // position in prunes.
    ++index;
    const std::string abs = Join(project_dir, p.relPath);
    auto root = KitRootOf(project_dir, p.relPath);
    // Checked again right before each removal, as the disk may have changed since planning. A path
    // that fails goes to kept and the loop carries on.
    if (!root || fsutil::ValidateNoLinkPath(*root, abs, false)) {
      out.kept.push_back(p.relPath);
      continue;
    }
    auto info = fsutil::LstatIfPresent(abs);
    if (!info.ok()) return Errorf("update: lstat {}: {}", p.relPath, info.error());
    if (*info && !(*info)->IsRegular()) {
      out.kept.push_back(p.relPath);
      continue;
    }
    // A file that vanished between the lstat and the unlink is already in the wanted state, so
    // ENOENT counts as pruned.
    if (*info && ::unlink(abs.c_str()) != 0 && errno != ENOENT)
      return Errorf("update: remove {}: {}", p.relPath, Error::New(std::strerror(errno)));
    RemoveEmptyKitParents(project_dir, p.relPath);
    out.pruned.push_back(p.relPath);
  }
  return out;
}

}  // namespace zv::kitupdate
