/*
 * Supplies the file access the kit lints share: a recursive walk that hands each entry other than
 * a folder to a callback, a guarded read, and the one-line form of a finding. The public walk
 * reports a failed listing of the root, then leaves the recursion to a helper that swallows errors
 * further down.
 */
#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "kits/kitengine/lints.h"
#include "state/backups/util.h"

namespace zv::kitengine {

namespace {

void WalkBelow(const std::string& dir, const std::string& rel_dir, const LintVisit& visit) {
  auto names = backups::SortedDirNames(dir);
  if (!names.ok()) return;  // a folder that cannot be listed is skipped
  for (const std::string& name : *names) {
    std::string path = dir + "/" + name;
    std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
    auto fi = fsutil::Lstat(path);
    if (!fi.ok()) continue;
    if (fi->IsDir()) {
      WalkBelow(path, rel, visit);
      continue;
    }
    visit(path, rel, *fi);
  }
}

}  // namespace

std::string ViolationString(const Violation& v) {
  return fmt::format("[X] {}: {}: {}", v.KitPath, v.Category, v.Message);
}

Error WalkKitsTree(const std::string& root, const LintVisit& visit) {
  auto names = backups::SortedDirNames(root);
  if (!names.ok()) return names.error();
  // One trailing slash is cut so that "kits/" yields "kits/a" and not "kits//a".
  std::string base = root.size() > 1 && root.back() == '/' ? root.substr(0, root.size() - 1) : root;
  WalkBelow(base, "", visit);
  return {};
}

Result<std::string> ReadLintFile(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(fsutil::FileInfo fi, fsutil::Stat(path));
  if (!fi.IsRegular()) return Errorf("{}: not a regular file", path);
  return fsutil::ReadFile(path);
}

}  // namespace zv::kitengine
