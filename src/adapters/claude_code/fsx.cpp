#include "adapters/claude_code/fsx.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>

#include "runtime/fsutil/errors.h"
#include "runtime/fsutil/file.h"

namespace zv::claude_code {

Result<std::vector<DirEntry>> ReadDirSorted(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fsutil::NewPathError("open", dir, fsutil::Errno(errno));
  std::vector<DirEntry> out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = false;
    if (e->d_type == DT_DIR) {
      is_dir = true;
    } else if (e->d_type == DT_UNKNOWN) {
      auto info = fsutil::Lstat(dir + "/" + name);
      is_dir = info.ok() && info->IsDir();
    }
    out.push_back({std::move(name), is_dir});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr)
    return fsutil::NewPathError("realpath", path, fsutil::Errno(errno));
  return std::string(buf);
}

bool DirExists(const std::string& path) {
  auto info = fsutil::Stat(path);
  return info.ok() && info->IsDir();
}

bool RegularFileExists(const std::string& path) {
  auto info = fsutil::Stat(path);
  return info.ok() && info->IsRegular();
}

}  // namespace zv::claude_code
