/*
 * Answers the adapters' questions about folders and paths on top of fsutil, reducing its listings
 * and stat results to names and yes-or-no answers.
 */
#include "adapters/framework/fsx.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>

#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "platform/fsutil/resolve.h"

namespace zv::framework {

Result<std::vector<DirEntry>> ReadDirSorted(const std::string& dir) {
  ZV_ASSIGN_OR_RETURN(std::vector<fsutil::ListedEntry> listed,
                      fsutil::ListDir(dir, {.by_name = true, .keep_partial = true}));
  std::vector<DirEntry> out;
  out.reserve(listed.size());
  for (fsutil::ListedEntry& e : listed) {
    bool is_dir = false;
    if (e.type == DT_DIR) {
      is_dir = true;
    } else if (e.type == DT_UNKNOWN) {
      // A listing may give no type, so the entry itself is queried. Lstat does not follow links,
      // so a link to a directory stays a non-directory here too, and an entry that cannot be
      // queried is listed as one.
      auto info = fsutil::Lstat(dir + "/" + e.name);
      is_dir = info.ok() && info->IsDir();
    }
    out.push_back({std::move(e.name), is_dir});
  }
  return out;
}

Result<std::string> RealPath(const std::string& path) { return fsutil::Realpath(path); }

bool DirExists(const std::string& path) {
  auto info = fsutil::Stat(path);
  return info.ok() && info->IsDir();
}

bool RegularFileExists(const std::string& path) {
  auto info = fsutil::Stat(path);
  return info.ok() && info->IsRegular();
}

}  // namespace zv::framework
