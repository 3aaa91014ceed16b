/*
 * Removes directories that file removals left empty and keeps those that still hold something. One
 * worker climbs from each removed path towards a root that stays in place, going through an open
 * handle on that root; the other clears a whole tree, its top included. The root finders decide
 * how far up a path may be pruned. The transaction methods at the end pick a root for each removed
 * path, or store tree cleanups until they are run, and pass both to the workers. A failure does
 * not stop the work: it becomes a text line and the next directory is tried.
 */
#include "install/installtxn/cleanup.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/backups/util.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "install/installtxn/anchor.h"
#include "install/installtxn/emittxn.h"

namespace zv::installtxn {
namespace {

bool IsRealDir(const fsutil::FileInfo& fi) { return fi.IsDir() && !fi.IsSymlink(); }

// Keeps the first occurrence and its position, so a message met through several roots or trees is
// shown once.
void AddLine(std::vector<std::string>* out, std::string line) {
  if (std::find(out->begin(), out->end(), line) == out->end()) out->push_back(std::move(line));
}

void AddLines(std::vector<std::string>* out, const std::vector<std::string>& lines) {
  for (const std::string& l : lines) AddLine(out, l);
}

bool IsCategory(const std::string& name) {
  return name == "agents" || name == "hooks" || name == "rules" || name == "commands";
}

// Orders by path length, not by number of components. That is enough to put children first, since
// a path is always longer than its ancestors: "/r/a/b" comes before "/r/a". The alphabetical
// tie-break brings equal paths together, which the std::unique call below relies on.
bool ByDepth(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() > b.size();
  return a < b;
}

// Removes the empty directory rel below root; missing counts as removed.
Error RemoveEmptyDirIn(const fsutil::Root& root, const std::string& rel) {
  std::string parent = pathx::Dir(rel);
  if (parent == ".") return fsutil::RemoveRootDir(root, rel);
  // The parent is opened without following links and the directory is removed by its last name
  // inside it, so a component swapped for a link cannot lead the removal elsewhere.
  auto container = fsutil::OpenDescendantRootNoFollow(root, parent, false, 0);
  if (!container.ok()) return container.error();
  return fsutil::RemoveRootDir(*container, pathx::Base(rel));
}

}  // namespace

// The longest root strictly above path wins: for "/r/skills/a/f" with roots "/r" and "/r/skills"
// it is "/r/skills". The root comes back cleaned, and second is false when none contains the path.
FoundRoot ContainingRoot(const std::string& path, const std::vector<std::string>& roots) {
  std::string best;
  bool found = false;
  for (const std::string& r : roots) {
    std::string c = pathx::Clean(r);
    if (PathWithinRoot(path, c) && (!found || c.size() > best.size())) {
      best = c;
      found = true;
    }
  }
  return {best, found};
}

FoundRoot AuthorizedSkillsRoot(const std::string& path, const std::vector<std::string>& roots) {
  std::string clean = pathx::Clean(path);
  std::string found;
  for (std::string cur = pathx::Dir(clean); pathx::Dir(cur) != cur; cur = pathx::Dir(cur)) {
    // No break here: each match higher up replaces the last, so the topmost authorized "skills"
    // folder is returned.
    if (pathx::Base(cur) == "skills" && PathAuthorizedByMutationRoots(cur, roots)) found = cur;
  }
  // A file directly inside the found folder has no directory in between that could be pruned.
  if (found.empty() || found == pathx::Dir(clean)) return {"", false};
  return {found, true};
}

FoundRoot AuthorizedHookBridgeParent(const std::string& path,
                                     const std::vector<std::string>& roots) {
  std::string clean = pathx::Clean(path);
  // The climb starts at the parent, so the path's own last name is not tested, and it ends before
  // "/" because Dir("/") is "/" again.
  for (std::string cur = pathx::Dir(clean); pathx::Dir(cur) != cur; cur = pathx::Dir(cur)) {
    std::string parent = pathx::Dir(cur);
    if (pathx::Base(cur).rfind("zolvane-", 0) == 0 && pathx::Base(parent) == "plugins") {
      auto fi = fsutil::Lstat(parent);
      // The nearest match decides, even when it fails this test; nothing higher is tried.
      // Returning the "plugins" folder as the root lets the prefixed folder below it be pruned
      // while "plugins" stays.
      if (PathAuthorizedByMutationRoots(parent, roots) && fi.ok() && IsRealDir(*fi))
        return {parent, true};
      return {"", false};
    }
  }
  return {"", false};
}

FoundRoot AuthorizedCategoryDir(const std::string& path, const std::vector<std::string>& roots) {
  std::string clean = pathx::Clean(path);
  auto [root, found] = ContainingRoot(clean, roots);
  if (!found) return {"", false};
  std::string own_parent = pathx::Dir(clean);
  if (IsCategory(pathx::Base(root))) {
    if (root == own_parent) return {"", false};
    return {root, true};
  }
  auto rel = pathx::Rel(root, clean);
  if (!rel.ok()) return {"", false};
  // Takes the first component below the root: with root "/r", "/r/agents/x/f" gives "/r/agents",
  // so only "/r/agents/x" may go. "/r/agents/f" and "/r/f" give nothing, as no directory lies
  // between the file and that folder.
  std::string below = pathx::Join({root, strutil::Split(*rel, "/").front()});
  if (below == own_parent || below == clean) return {"", false};
  return {below, true};
}

std::vector<std::string> CleanupEmptyNativeParents(const std::vector<std::string>& removed,
                                                   const std::vector<std::string>& roots) {
  std::vector<std::string> lines;
  std::map<std::string, std::vector<std::string>> by_root;
  for (const std::string& p : removed) {
    std::string parent = pathx::Dir(pathx::Clean(p));
    auto [root, found] = ContainingRoot(parent, roots);
    if (!found) continue;
    // Collects each folder from the removed path's parent up to, but not including, the root:
    // "/r/a/b/f" under "/r" gives "/r/a/b" and "/r/a".
    for (std::string cur = parent; cur != root && PathWithinRoot(cur, root); cur = pathx::Dir(cur))
      by_root[root].push_back(cur);
  }
  for (auto& [root, candidates] : by_root) {
    auto rfi = fsutil::Lstat(root);
    if (!rfi.ok()) {
      if (!fsutil::IsNotExist(rfi.error()))
        AddLine(&lines, fmt::format("native directory cleanup: cannot inspect {}: {}", root,
                                    rfi.error().Message()));
      continue;
    }
    if (!IsRealDir(*rfi)) {
      AddLine(&lines,
              fmt::format("native directory cleanup: preserved linked or non-directory root {}", root));
      continue;
    }
    // From here on, looks and removals use names relative to this handle, so they stay in the
    // opened directory even if the root's path is renamed meanwhile.
    auto handle = fsutil::Root::Open(root);
    if (!handle.ok()) {
      AddLine(&lines, fmt::format("native directory cleanup: cannot anchor {}: {}", root,
                                  handle.error().Message()));
      continue;
    }
    // Children must come first: a parent holding only an empty child is itself empty by the time
    // its turn comes.
    std::sort(candidates.begin(), candidates.end(), ByDepth);
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (const std::string& dir : candidates) {
      auto rel = pathx::Rel(root, dir);
      if (!rel.ok()) continue;
      auto fi = handle->Lstat(*rel);
      if (!fi.ok()) {
        // A linked component on the way is a candidate of its own and is
        // reported there.
        if (fsutil::IsNotExist(fi.error()) || fsutil::ErrnoOf(fi.error()) == ENOTDIR ||
            errors::Is(fi.error(), fsutil::ErrPathTraversal()))
          continue;
        AddLine(&lines, fmt::format("native directory cleanup: cannot inspect {}: {}", dir,
                                    fi.error().Message()));
        continue;
      }
      if (!IsRealDir(*fi)) {
        AddLine(&lines, fmt::format(
                            "native directory cleanup: preserved linked or non-directory path {}",
                            dir));
        continue;
      }
      auto entries = handle->ReadDir(*rel);
      if (!entries.ok()) {
        AddLine(&lines, fmt::format("native directory cleanup: cannot inspect {}: {}", dir,
                                    entries.error().Message()));
        continue;
      }
      // A folder still in use is the normal case and is kept without a line.
      if (!entries->empty()) continue;
      Error e = RemoveEmptyDirIn(*handle, *rel);
      if (e && !fsutil::IsNotExist(e))
        AddLine(&lines, fmt::format("native directory cleanup: empty directory remains at {}: {}",
                                    dir, e.Message()));
    }
  }
  return lines;
}

std::vector<std::string> CleanupEmptyTree(const std::string& tree) {
  std::vector<std::string> lines;
  std::string root = pathx::Clean(tree);
  std::vector<std::string> dirs;
  // Lstat keeps the walk from entering links. A folder is added before it is listed, so one that
  // cannot be read still reaches the removal loop, which reports the failure if it persists.
  std::function<void(const std::string&)> walk = [&](const std::string& d) {
    auto fi = fsutil::Lstat(d);
    if (!fi.ok() || !IsRealDir(*fi)) return;
    dirs.push_back(d);
    auto names = backups::SortedDirNames(d);
    if (!names.ok()) return;
    for (const std::string& n : *names) walk(pathx::Join({d, n}));
  };
  walk(root);
  std::sort(dirs.begin(), dirs.end(), ByDepth);
  for (const std::string& d : dirs) {
    Error last;
    // Retries a failing rmdir up to 20 times with 50 ms pauses, about one second per directory.
    // The listing is read afresh each time, so an entry that appeared in between ends the attempts
    // quietly, and only the error of the final attempt is reported.
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto names = backups::SortedDirNames(d);
      if (!names.ok()) {
        if (fsutil::IsNotExist(names.error())) last = {};
        else last = names.error();
        break;
      }
      if (!names->empty()) {
        last = {};
        break;
      }
      if (::rmdir(d.c_str()) == 0 || errno == ENOENT) {
        last = {};
        break;
      }
      last = fsutil::NewPathError("remove", d, fsutil::Errno(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (last) AddLine(&lines, fmt::format("kit uninstall: directory remains at {}: {}", d, last.Message()));
  }
  return lines;
}

// ---- The transaction's part -------------------------------------------------

void EmitTransaction::RegisterDeferredTreeCleanup(const std::string& tree,
                                                  const std::vector<std::string>& native_removable,
                                                  const std::vector<std::string>& native_roots) {
  if (strutil::TrimSpace(tree).empty()) return;
  // The first registration of a tree wins; a later one with the same text is dropped and its lists
  // are not merged.
  for (const DeferredCleanup& d : deferred_cleanups_)
    if (d.tree == tree) return;
  deferred_cleanups_.push_back({tree, native_removable, native_roots});
}

std::vector<std::string> EmitTransaction::RunDeferredTreeCleanups() {
  std::vector<std::string> lines;
  for (const DeferredCleanup& d : deferred_cleanups_) {
    if (!d.nativeRoots.empty()) AddLines(&lines, CleanupEmptyNativeParents(d.nativeRemovable, d.nativeRoots));
    AddLines(&lines, CleanupEmptyTree(d.tree));
  }
  // Emptying the list makes a second call do nothing.
  deferred_cleanups_.clear();
  return lines;
}

std::vector<std::string> EmitTransaction::PruneEmptyNativeDirs(
    const std::vector<std::string>& authorized_roots, const std::vector<std::string>& cleanup_roots) {
  // Before the commit the removals may still be rolled back, so the folders must stay; the
  // recorded paths are kept for a later call.
  if (!committed_ || removed_paths_.empty()) return {};
  std::vector<std::string> removed = std::move(removed_paths_);
  // A moved-from vector has no guaranteed content; clearing it ensures the same paths are not
  // pruned twice.
  removed_paths_.clear();
  std::map<std::string, std::vector<std::string>> by_root;
  for (const std::string& p : removed) {
    // The caller's cleanup roots take precedence, and each finder runs only if the previous one
    // found nothing. A path without a root leaves its folders untouched.
    FoundRoot r = ContainingRoot(p, cleanup_roots);
    if (!r.second) r = AuthorizedSkillsRoot(p, authorized_roots);
    if (!r.second) r = AuthorizedHookBridgeParent(p, authorized_roots);
    if (!r.second) r = AuthorizedCategoryDir(p, authorized_roots);
    if (r.second) by_root[r.first].push_back(p);
  }
  std::vector<std::string> lines;
  // Passing just the chosen root keeps the worker from selecting another one for these paths.
  for (const auto& [root, paths] : by_root) AddLines(&lines, CleanupEmptyNativeParents(paths, {root}));
  return lines;
}

}  // namespace zv::installtxn
