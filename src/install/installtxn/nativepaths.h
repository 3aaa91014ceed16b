// Path helpers of a forced refresh, shared with the uninstall: clean path
// sets, the relative paths an install manifest may hold, the skills folder
// a native file's clean-up stops at, the removal of folders a removal left
// empty, a path set that also matches other names of the same file, and the
// writer of a lifecycle folder's native ownership index.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "platform/fsutil/file.h"

namespace zv::installtxn {

// The cleaned form of every entry that is not blank.
std::set<std::string> CleanPathSet(const std::vector<std::string>& paths);
// cleanPathSet as a list, ascending by text (formerly `sortedUniquePaths`).
std::vector<std::string> SortedUniquePaths(const std::vector<std::string>& paths);
bool SameCleanPath(const std::string& a, const std::string& b);
// Among the cleaned roots that strictly contain path, the shortest (the
// first of equal lengths); none when no root does.
std::optional<std::string> BroadestContainingRoot(const std::string& path,
                                                  const std::vector<std::string>& roots);
// A manifest entry's path cleaned, or none when it is empty, absolute, "."
// or "..", or climbs out of its folder.
std::optional<std::string> SafeManifestRelPath(const std::string& rel);
// The first folder named "skills" above path, else its grandparent.
std::string NativeSkillsStopDir(const std::string& path);
// Removes dir and its parents while they are empty, never stop itself nor
// a file-system root; the first folder that cannot go ends it.
void CleanupEmptyParents(const std::string& dir, const std::string& stop);

// A set of clean paths that also answers for another name of a member
// file: the members' identities are read once, on the first lookup by text
// that misses for a path that exists. Not for concurrent use.
class SameFileIndex {
 public:
  explicit SameFileIndex(const std::vector<std::string>& paths);
  // Formerly `contains`.
  bool ContainsPath(const std::string& path);

 private:
  std::set<std::string> paths_;
  bool built_ = false;
  std::vector<fsutil::FileInfo> identities_;
};

// Writes <lifecycle>/.zolvane/native-skill-paths.json (sorted, unique,
// clean) and native-skill-hashes.json (the hashes of those paths only).
// Nothing is written when both are empty and no paths file exists yet.
Error WriteNativeOwnershipIndexes(const std::string& lifecycle_dir,
                                  const std::vector<std::string>& paths,
                                  const std::map<std::string, std::string>& hashes);

}  // namespace zv::installtxn
