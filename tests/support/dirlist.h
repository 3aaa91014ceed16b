// Small looks at folders for tests that compare what is on disk.
#pragma once

#include <string>
#include <vector>

namespace zv::testing {

// The names in dir (without "." and ".."), sorted; none when dir is missing.
std::vector<std::string> ListNames(const std::string& dir);
// Whether something (a link included) is at path.
bool PathExists(const std::string& path);

}  // namespace zv::testing
