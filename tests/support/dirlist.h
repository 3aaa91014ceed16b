// Small looks at folders for tests that compare what is on disk.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zv::testing {

// The names in dir (without "." and ".."), sorted; none when dir is missing.
std::vector<std::string> ListNames(const std::string& dir);
// Whether something (a link included) is at path.
bool PathExists(const std::string& path);
// Every file and folder below root by its full path, a file with its bytes
// and a folder as "<dir>", except the kit lifecycle lock's file (the lock's
// own housekeeping); none when root is missing.
std::map<std::string, std::string> TreeContents(const std::string& root);

}  // namespace zv::testing
