#include "support/dirlist.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

namespace zv::testing {

std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> out;
  DIR* h = ::opendir(dir.c_str());
  if (!h) return out;
  while (struct dirent* e = ::readdir(h)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(h);
  std::sort(out.begin(), out.end());
  return out;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace zv::testing
