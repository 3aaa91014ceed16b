// What a confirmed uninstall records before it changes anything: which
// files are copied one by one, which folders bound where the copies may be
// restored, and the snapshots with their recovery lines in the report.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kituninstall/kituninstall.h"
#include "state/backups/capture.h"
#include "state/backups/restore.h"
#include "state/backups/scope.h"
#include "state/backups/store.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/links.h"
#include "platform/fsutil/listing.h"
#include "platform/fsutil/walk.h"

namespace zv::kituninstall {

namespace fs = std::filesystem;

namespace {

// Cleaning comes before sorting and sorting before std::unique, which drops equal neighbours only.
// Two spellings of one path thus end up as a single entry.
std::vector<std::string> SortedUnique(std::vector<std::string> v) {
  for (std::string& s : v) s = pathx::Clean(s);
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

std::string InspectError(const char* what, const std::string& path, const Error& cause,
                         const std::string& kit) {
  return fmt::format(
      "kit uninstall: inspect {} {}: {}; nothing was changed: make the path readable (or remove "
      "what blocks it), then rerun `zv kit uninstall {}`",
      what, path, cause.Message(), kit);
}

}  // namespace

// True when path is one of the roots or lies below one. Both sides are cleaned first, so callers
// may pass raw spellings; an empty root list gives false.
bool InsideAnyRoot(const std::string& path, const std::vector<std::string>& roots) {
  const std::string clean = pathx::Clean(path);
  for (const std::string& r : roots) {
    const std::string c = pathx::Clean(r);
    if (c == clean || fsutil::IsUnderBase(c, clean)) return true;
  }
  return false;
}

// Replaces paths that share a parent with that parent, then drops entries already covered by
// another. For {/p/a/x, /p/a/y, /p/b/z} the parent /p/a counts 2 and /p/b counts 1, so the result
// is {/p/a, /p/b/z}.
std::vector<std::string> CollapseSiblingFileRoots(const std::vector<std::string>& paths) {
  std::set<std::string> protected_keys;
  auto home = backups::UserHomeDir();
  if (home.ok() && !home->empty()) {
    // The home folder must not become a root merely because two entries sit directly in it. Both
    // its given and its resolved spelling are held in lower case, so the comparison below ignores
    // case.
    protected_keys.insert(strutil::ToLower(pathx::Clean(*home)));
    std::error_code ec;
    fs::path real = fs::canonical(*home, ec);
    if (!ec) protected_keys.insert(strutil::ToLower(real.string()));
  }
  std::map<std::string, int> per_parent;
  // This counts entries, not distinct paths, so a duplicate would raise its parent to 2.
  // CollectExactUninstallCapture passes a list that is already unique.
  for (const std::string& p : paths) ++per_parent[pathx::Dir(pathx::Clean(p))];
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    const std::string clean = pathx::Clean(p);
    const std::string parent = pathx::Dir(clean);
    // The top folder is its own parent, so this detects entries directly under it; they keep their
    // own paths instead of widening to the whole filesystem.
    const bool fs_root = pathx::Dir(parent) == parent;
    if (per_parent[parent] >= 2 && !fs_root && protected_keys.count(strutil::ToLower(parent)) == 0)
      out.push_back(parent);
    else
      out.push_back(clean);
  }
  out = SortedUnique(out);
  // A folder sorts before everything below it, so one pass is enough: its root is already in kept
  // when the deeper paths arrive.
  std::vector<std::string> kept;
  for (const std::string& p : out)
    if (!InsideAnyRoot(p, kept)) kept.push_back(p);
  return kept;
}

Result<ExactCapture> CollectExactUninstallCapture(const std::vector<std::string>& removed,
                                                  const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& excluded,
                                                  const std::string& kit) {
  ExactCapture c;
  std::set<std::string> seen;
  // exactFiles gets the path as recorded, while bundleRoots gets the parent of the resolved path.
  // If /p/link leads to /q, then /p/link/a is listed as /p/link/a but contributes the root /q.
  auto record = [&](const std::string& p) -> Error {
    std::error_code ec;
    fs::path real = fs::canonical(p, ec);
    if (ec) return Error::New(ec.message());
    const std::string clean = pathx::Clean(p);
    // A file both changed and removed, or met again in a folder walk, is listed once.
    if (seen.insert(clean).second) c.exactFiles.push_back(clean);
    if (!InsideAnyRoot(real.string(), c.bundleRoots))
      c.bundleRoots.push_back(pathx::Dir(real.string()));
    return {};
  };
  for (const std::string& p : changed) {
    auto fi = fsutil::Stat(p);
    if (!fi.ok()) {
      if (fsutil::IsNotExist(fi.error())) continue;
      return Error::New(InspectError("changed file", p, fi.error(), kit));
    }
    // Something other than a regular file cannot be copied as one, so its parent folder is noted
    // instead: a folder at /p/x/d adds /p/x.
    if (!fi->IsRegular()) {
      c.extraFolders.push_back(pathx::Dir(pathx::Clean(p)));
      continue;
    }
    if (Error e = record(p)) return Errorf("kit uninstall: resolve changed file {}: {}", p, e);
  }
  for (const std::string& raw : removed) {
    const std::string p = pathx::Clean(raw);
    // The excluded roots apply to removals only; changed files above are recorded even inside
    // them.
    if (InsideAnyRoot(p, excluded)) continue;
    auto fi = fsutil::Lstat(p);
    if (!fi.ok()) {
      if (fsutil::IsNotExist(fi.error())) continue;
      return Error::New(InspectError("planned removal", p, fi.error(), kit));
    }
    // Lstat looked at the entry itself, so a planned link is skipped and its target is not copied
    // in its place.
    if (fi->IsSymlink()) continue;
    if (fi->IsRegular()) {
      if (Error e = record(p)) return Errorf("kit uninstall: resolve planned removal {}: {}", p, e);
      continue;
    }
    if (!fi->IsDir()) continue;
    std::error_code ec;
    fs::path real = fs::canonical(p, ec);
    // The folder's parent is added before its files are walked. For /p/d the root is /p, which
    // already covers /p/d/x when record sees it, and an empty folder still yields a root.
    if (!ec && !InsideAnyRoot(real.string(), c.bundleRoots))
      c.bundleRoots.push_back(pathx::Dir(real.string()));
    // The folder's own files; a link below it is never followed.
    auto walked = fsutil::Walk(p);
    if (!walked.ok())
      return Errorf("kit uninstall: list removed directory {}: {}", p,
                    fsutil::ErrnoText(walked.error()));
    for (const fsutil::WalkEntry& e : *walked) {
      if (!e.IsRegular()) continue;
      if (Error err = record(e.path))
        return Errorf("kit uninstall: list removed directory {}: {}", p, err);
    }
  }
  // Collapsing works on folders too: the roots /p/a and /p/b become /p, unless that is the home
  // folder or the top of the filesystem.
  c.bundleRoots = CollapseSiblingFileRoots(SortedUnique(c.bundleRoots));
  return c;
}

Error AppendSnapshot(const ctx::Context& ctx, UninstallReport& r, const std::string& dir,
                     const std::string& label) {
  backups::SnapshotDirOptions o;
  o.Label = label;
  o.RetainIDs = r.SnapshotIDs;
  auto id = backups::SnapshotDir(ctx, dir, o);
  if (!id.ok()) return id.error();
  // An empty id without an error means there is no snapshot to report, so the report stays as it
  // was.
  if (id->empty()) return {};
  // SnapshotID keeps the first id of the run, while SnapshotIDs collects them in order.
  if (r.SnapshotID.empty()) r.SnapshotID = *id;
  r.SnapshotIDs.push_back(*id);
  r.Recovery.push_back(installtxn::DirectoryRecoverySnapshot(*id, dir));
  return {};
}

void AppendBundleSnapshot(UninstallReport* r, const std::string& id,
                          const std::vector<std::string>& roots) {
  // One id stands for all the roots here, so it yields a single recovery entry. A null report or
  // an empty id changes nothing.
  if (r == nullptr || id.empty()) return;
  if (r->SnapshotID.empty()) r->SnapshotID = id;
  r->SnapshotIDs.push_back(id);
  r->Recovery.push_back(installtxn::BundleRecoverySnapshot(id, SortedUnique(roots)));
}

}  // namespace zv::kituninstall
