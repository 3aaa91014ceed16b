// Helpers shared by the files of the hand-off (not part of its interface).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"

namespace zv::binaryupdate {

// Formerly removeFile.
Error RemoveFile(const std::string& path);
// A name already gone counts as removed.
Error RemoveFileIfPresent(const std::string& path);

// The slot's lock wraps a failure to open the lock file with it.
const Error& ErrLockFileOpen();

// The message of each step of writing a new file.
struct FileStepTexts {
  std::string_view create, write, sync, close;
};
struct WrittenFile {
  std::string path;
};
// Creates <dir>/<prefix><n><suffix> exclusively, writes data, flushes and
// closes it; every failure after the creation removes the file.
// Formerly writeExclusive.
Result<WrittenFile> WriteExclusive(const std::string& dir, std::string_view prefix,
                                   std::string_view suffix, std::string_view data, uint32_t mode,
                                   const FileStepTexts& texts);

// The names in dir that begin with prefix and end with suffix, sorted, as
// full paths.
Result<std::vector<std::string>> ListMatching(const std::string& dir, std::string_view prefix,
                                              std::string_view suffix);

}  // namespace zv::binaryupdate
