// A private scratch folder in the system's temporary folder, for a caller
// that must hand a copy of someone else's file to a library (a database
// another program keeps open) and remove every trace afterwards.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "platform/fsutil/root.h"

namespace zv::fsutil {

// A new folder "<prefix>XXXXXX" with mode 0700 under $TMPDIR (else /tmp).
Result<std::string> MakeTempDir(std::string_view prefix);
// A new folder "<prefix>XXXXXX" with mode 0700 under parent (which must
// exist): a staging folder that a later rename moves into place beside it.
Result<std::string> MakeTempDirIn(const std::string& parent, std::string_view prefix);
// Copies the regular file at src (never through a final link) to the new
// file name in root, created with mode 0600; an existing name fails.
Error CopyIntoNew(const std::string& src, const Root& root, std::string_view name);
// Removes the entries of a scratch folder made by MakeTempDir (files only,
// one level) and the folder itself.
Error RemoveTempDir(const std::string& dir);

}  // namespace zv::fsutil
