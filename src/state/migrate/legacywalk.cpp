#include "state/migrate/legacywalk.h"

#include <algorithm>
#include <vector>

#include "base/pathx/pathx.h"
#include "platform/fsutil/listing.h"

namespace zv::migrate {

namespace {

// False once the visitor said stop.
bool Visit(const std::string& path, const std::string& rel,
           const std::function<LegacyWalkStep(const LegacyWalkNode&)>& visit) {
  LegacyWalkNode n;
  n.path = path;
  n.rel = rel;
  auto info = fsutil::Lstat(path);
  if (!info.ok()) {
    n.err = info.error();
    return visit(n) != LegacyWalkStep::kStop;
  }
  n.info = *info;
  LegacyWalkStep step = visit(n);
  if (step == LegacyWalkStep::kStop) return false;
  if (step == LegacyWalkStep::kSkip || !n.info.IsDir()) return true;
  auto names = fsutil::ListDirNames(path);
  if (!names.ok()) {
    LegacyWalkNode again = n;
    again.err = names.error();
    return visit(again) != LegacyWalkStep::kStop;
  }
  std::vector<std::string> sorted = *names;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& name : sorted) {
    const std::string child_rel = rel == "." ? name : rel + "/" + name;
    if (!Visit(pathx::Join({path, name}), child_rel, visit)) return false;
  }
  return true;
}

}  // namespace

void WalkLegacyTree(const std::string& root,
                    const std::function<LegacyWalkStep(const LegacyWalkNode&)>& visit) {
  Visit(pathx::Clean(root), ".", visit);
}

}  // namespace zv::migrate
