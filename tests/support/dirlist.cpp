/*
 * Reads folders into sorted containers, so that two snapshots of the same tree compare equal
 * whatever order the file system lists entries in.
 */
#include "support/dirlist.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "support/testenv.h"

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
  // readdir promises no order.
  std::sort(out.begin(), out.end());
  return out;
}

bool PathExists(const std::string& path) {
  struct stat st;
  // lstat does not follow a link, so a dangling one still counts as present.
  return ::lstat(path.c_str(), &st) == 0;
}

std::map<std::string, std::string> TreeContents(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  // With ec given, a missing root yields the end iterator instead of throwing, and the map stays
  // empty.
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    if (it->path().filename() == "kit-lifecycle.lock") continue;
    out[path] = it->is_regular_file() ? ReadFile(path) : std::string("<dir>");
  }
  return out;
}

}  // namespace zv::testing
