/*
 * Cleans paths before comparing or storing them, so that /a/./b and /a/b count as one entry. Most
 * helpers work on text alone; the disk is touched to remove emptied folders, to match file
 * identities and to write the ownership index. Both index files are built from one sorted, cleaned
 * list, which keeps the hash keys within the listed paths.
 */
#include "install/installtxn/nativepaths.h"

#include <unistd.h>

#include <algorithm>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "install/installtxn/anchor.h"
#include "install/installtxn/ownership.h"

namespace zv::installtxn {

std::set<std::string> CleanPathSet(const std::vector<std::string>& paths) {
  std::set<std::string> out;
  for (const std::string& p : paths)
    if (!strutil::TrimSpace(p).empty()) out.insert(pathx::Clean(p));
  return out;
}

std::vector<std::string> SortedUniquePaths(const std::vector<std::string>& paths) {
  std::set<std::string> s = CleanPathSet(paths);
  return {s.begin(), s.end()};
}

bool SameCleanPath(const std::string& a, const std::string& b) {
  return pathx::Clean(a) == pathx::Clean(b);
}

std::optional<std::string> BroadestContainingRoot(const std::string& path,
                                                  const std::vector<std::string>& roots) {
  std::optional<std::string> best;
  // With roots /a/b and /a, the path /a/b/c yields /a, the outer of the two.
  for (const std::string& r : roots) {
    std::string c = pathx::Clean(r);
    if (!PathWithinRoot(path, c)) continue;
    if (!best || c.size() < best->size()) best = c;
  }
  return best;
}

std::optional<std::string> SafeManifestRelPath(const std::string& rel) {
  if (rel.empty()) return std::nullopt;
  std::string c = pathx::Clean(rel);
  // The test runs on the cleaned text, so a/../b passes as b, while a/../../b becomes ../b and is
  // refused.
  if (pathx::IsAbs(c) || c == "." || c == ".." || strutil::HasPrefix(c, "../"))
    return std::nullopt;
  return c;
}

std::string NativeSkillsStopDir(const std::string& path) {
  const std::string clean = pathx::Clean(path);
  for (std::string dir = pathx::Dir(clean);; dir = pathx::Dir(dir)) {
    if (pathx::Base(dir) == "skills") return dir;
    if (dir == "/" || dir == "." || dir.empty() || pathx::Dir(dir) == dir) break;
  }
  // No skills folder was met on the way up: /a/b/c.md gives /a.
  return pathx::Dir(pathx::Dir(clean));
}

void CleanupEmptyParents(const std::string& dir_in, const std::string& stop) {
  const std::string stop_clean = stop.empty() ? std::string() : pathx::Clean(stop);
  std::string dir = dir_in.empty() ? std::string() : pathx::Clean(dir_in);
  while (!dir.empty() && dir != stop_clean && dir != "/" && dir != ".") {
    // rmdir refuses a folder that still has entries, so no listing is needed first, and a file
    // added meanwhile keeps its folder.
    if (::rmdir(dir.c_str()) != 0) return;
    dir = pathx::Dir(dir);
  }
}

SameFileIndex::SameFileIndex(const std::vector<std::string>& paths) : paths_(CleanPathSet(paths)) {}

bool SameFileIndex::ContainsPath(const std::string& path) {
  const std::string c = pathx::Clean(path);
  if (paths_.count(c) != 0) return true;
  // Lstat does not follow links, so a symlink to a member is compared as itself, not as the file
  // it points to.
  auto fi = fsutil::Lstat(c);
  if (!fi.ok()) return false;
  if (!built_) {
    built_ = true;
    for (const std::string& m : paths_) {
      auto mi = fsutil::Lstat(m);
      if (mi.ok()) identities_.push_back(*mi);
    }
  }
  for (const fsutil::FileInfo& m : identities_)
    if (fsutil::SameFile(m, *fi)) return true;
  return false;
}

Error WriteNativeOwnershipIndexes(const std::string& lifecycle_dir,
                                  const std::vector<std::string>& paths,
                                  const std::map<std::string, std::string>& hashes) {
  const std::string paths_file = pathx::Join({lifecycle_dir, kNativeSkillPaths});
  // When a paths file is already there, empty input still goes on and overwrites it, so old
  // entries do not linger.
  if (paths.empty() && hashes.empty()) {
    auto fi = fsutil::Lstat(paths_file);
    if (!fi.ok() && fsutil::IsNotExist(fi.error())) return {};
  }
  const std::vector<std::string> ordered = SortedUniquePaths(paths);
  json::Array arr;
  for (const std::string& p : ordered) arr.emplace_back(p);
  if (Error e = fsutil::MkdirAll(pathx::Join({lifecycle_dir, ".zolvane"}), 0750)) return e;
  if (Error e = fsutil::WriteFileAtomic(paths_file, json::Indented(json::Value(std::move(arr))),
                                        0600)) {
    return e;
  }
  json::Object obj;
  // The lookup uses the cleaned path, so a hash stored under an uncleaned key is left out.
  for (const std::string& p : ordered)
    if (auto it = hashes.find(p); it != hashes.end()) obj.Append(p, it->second);
  return fsutil::WriteFileAtomic(pathx::Join({lifecycle_dir, kNativeSkillHashes}),
                                 json::Indented(json::Value(std::move(obj))), 0600);
}

}  // namespace zv::installtxn
