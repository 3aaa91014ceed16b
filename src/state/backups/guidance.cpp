/*
 * Turns a backup record into advice on putting the snapshot back. GuidanceFor tries its cases in a
 * fixed order: a record that restores within its own scope root, one with bundle roots, one whose
 * paths all lie in the restore scope, and last a manual copy from the data folder. View reduces
 * that advice to display fields. A lookup that fails leaves a field empty.
 */
#include "state/backups/guidance.h"

#include <algorithm>
#include <set>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/backups/capture.h"
#include "state/backups/restore.h"
#include "state/backups/scope.h"

namespace zv::backups {

// For example, it's becomes 'it'\''s' in the POSIX form: close the quote, add an escaped quote,
// open again.
std::string QuoteShellArgForOS(std::string_view arg, std::string_view os) {
  if (os == "windows") return "\"" + strutil::ReplaceAll(arg, "\"", "\"\"") + "\"";
  return "'" + strutil::ReplaceAll(arg, "'", "'\\''") + "'";
}

std::string QuoteShellArg(std::string_view arg) { return QuoteShellArgForOS(arg, HostOS()); }

RestoreGuidance BundleRestoreGuidance(std::string_view id, const std::vector<std::string>& roots) {
  RestoreGuidance g;
  g.Roots = roots;
  // Sorted and without duplicates, so the order of the input does not change the command: /b, /a,
  // /b gives --allow-root '/a' --allow-root '/b'.
  std::sort(g.Roots.begin(), g.Roots.end());
  g.Roots.erase(std::unique(g.Roots.begin(), g.Roots.end()), g.Roots.end());
  g.Command = "zv backups restore " + QuoteShellArg(id);
  for (const std::string& r : g.Roots) g.Command += " --allow-root " + QuoteShellArg(r);
  return g;
}

RestoreGuidance DirectoryRestoreGuidance(std::string_view id, std::string_view root) {
  RestoreGuidance g;
  g.Roots = {std::string(root)};
  if (PathInRestoreScope(root)) {
    g.Command = "zv backups restore " + QuoteShellArg(id);
  } else if (auto data = SnapshotDataDir(id); data.ok()) {
    g.ManualDataPath = *data;
  }
  return g;
}

// Compares whole components, so /a/bc and /a/bd share /a, not /a/b. An absolute path splits with
// an empty first piece: /x and /y agree on that piece alone, which joins to nothing and falls
// through to "/".
std::string CommonAncestorDir(std::string_view a, std::string_view b) {
  std::vector<std::string> pa = strutil::Split(pathx::Clean(a), "/");
  std::vector<std::string> pb = strutil::Split(pathx::Clean(b), "/");
  size_t n = 0;
  while (n < pa.size() && n < pb.size() && pa[n] == pb[n]) ++n;
  if (n >= 1) {
    std::string joined = strutil::Join(std::vector<std::string>(pa.begin(), pa.begin() + n), "/");
    if (!joined.empty()) return joined;
  }
  return "/";
}

namespace {

bool RecordEveryPathInScope(const BackupRecord& rec, const RestoreScope& scope) {
  // Without this check a record with no paths would pass, since neither loop would find a failure.
  if (rec.Files.empty() && rec.AbsentFiles.empty()) return false;
  auto ok = [&](const std::string& p) {
    auto c = CanonicalDestinationPath(p);
    return c.ok() && !AssertCanonicalSrcInScope(*c, scope.roots, scope.files);
  };
  for (const FileEntry& f : rec.Files)
    if (!ok(f.SrcAbs)) return false;
  for (const std::string& a : rec.AbsentFiles)
    if (!ok(a)) return false;
  return true;
}

// Each path counts for the first scope folder that holds it. A path allowed only through
// scope.files adds nothing, so the result can be empty.
std::vector<std::string> DistinctScopeRoots(const BackupRecord& rec, const RestoreScope& scope) {
  std::set<std::string> roots;
  auto add = [&](const std::string& p) {
    auto c = CanonicalDestinationPath(p);
    if (!c.ok()) return;
    for (const ScopeDir& r : scope.roots) {
      if (StrictlyInside(r.abs, *c)) {
        roots.insert(pathx::Clean(r.abs));
        return;
      }
    }
  };
  for (const FileEntry& f : rec.Files) add(f.SrcAbs);
  for (const std::string& a : rec.AbsentFiles) add(a);
  return std::vector<std::string>(roots.begin(), roots.end());
}

// Works on parent folders: /h/a/x and /h/b/y give /h/a and /h/b, hence /h.
std::string CommonCaptureRoot(const BackupRecord& rec) {
  std::vector<std::string> parents;
  for (const FileEntry& f : rec.Files) parents.push_back(pathx::Dir(f.SrcAbs));
  for (const std::string& a : rec.AbsentFiles) parents.push_back(pathx::Dir(a));
  if (parents.empty()) return rec.ZolvaneHome;
  std::string acc = parents.front();
  for (size_t i = 1; i < parents.size(); ++i) acc = CommonAncestorDir(acc, parents[i]);
  return acc;
}

}  // namespace

RestoreGuidance GuidanceFor(const BackupRecord& rec) {
  if (RestoresWithinScopeRoot(rec)) {
    RestoreGuidance g = BundleRestoreGuidance(rec.ID, rec.BundleRoots);
    // Replaces the command with one without --allow-root, because PrepareRestore takes the roots
    // from such a record itself.
    g.Command = "zv backups restore " + QuoteShellArg(rec.ID);
    return g;
  }
  if (!rec.BundleRoots.empty()) return BundleRestoreGuidance(rec.ID, rec.BundleRoots);
  RestoreGuidance g;
  auto scope = ResolveRestoreScope();
  if (scope.ok() && RecordEveryPathInScope(rec, *scope)) {
    g.Command = "zv backups restore " + QuoteShellArg(rec.ID);
    g.Roots = DistinctScopeRoots(rec, *scope);
    if (g.Roots.empty()) {
      std::string common = CommonCaptureRoot(rec);
      if (!common.empty()) g.Roots = {common};
    }
    return g;
  }
  // Some path is out of scope or the scope is unknown, so no command is offered.
  std::string common = CommonCaptureRoot(rec);
  if (common.empty()) return g;
  g.Roots = {common};
  if (auto data = SnapshotDataDir(rec.ID); data.ok()) g.ManualDataPath = *data;
  return g;
}

SnapshotView View(const BackupRecord& rec) {
  SnapshotView v;
  v.ID = rec.ID;
  v.CreatedAt = rec.CreatedAt;
  v.Label = rec.Label;
  v.Protected = rec.Protected;
  v.FileCount = static_cast<int>(rec.Files.size());
  for (const FileEntry& f : rec.Files) v.SizeBytes += f.Size;
  RestoreGuidance g = GuidanceFor(rec);
  if (!rec.BundleRoots.empty())
    v.TargetRoot = strutil::Join(g.Roots, ", ");
  else if (!g.Roots.empty() && !g.Roots.front().empty())
    v.TargetRoot = g.Roots.front();
  else
    v.TargetRoot = rec.ZolvaneHome;
  v.RestoreCommand = g.Command;
  v.ManualDataPath = g.ManualDataPath;
  return v;
}

}  // namespace zv::backups
