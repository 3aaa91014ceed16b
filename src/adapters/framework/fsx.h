// Small file-system helpers the runtime adapters share: a sorted listing that
// tells folders from files, link resolution and existence tests.
#pragma once

#include <string>
#include <vector>

#include "base/errors/result.h"

namespace zv::framework {

struct DirEntry {
  std::string name;
  bool is_dir = false;  // by the listing's type: a link to a directory is not
};

// The entries of dir (without "." and ".."), sorted by name in byte order.
// Failures are path errors ("open").
Result<std::vector<DirEntry>> ReadDirSorted(const std::string& dir);

// The path with every link resolved; fails when a component is missing.
Result<std::string> RealPath(const std::string& path);

// Following links: a directory, or a regular file. Any failure is false.
bool DirExists(const std::string& path);
bool RegularFileExists(const std::string& path);

}  // namespace zv::framework
