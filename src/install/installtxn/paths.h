// Comparison forms of the paths an install touches, and the filter that
// keeps single files journalled byte for byte out of the folder captures.
#pragma once

#include <string>
#include <vector>

#include "base/errors/result.h"

namespace zv::installtxn {

// The canonical form of a plugin or install root: absolute, without "..",
// links resolved through the part that exists, a missing tail appended.
// With reject_link, an existing root that is itself a link is refused.
Result<std::string> CanonicalInstallPluginRoot(const std::string& path, bool reject_link);

// The path with its parent folder canonicalized (a link at the parent is
// allowed) and its own last element kept as it is.
Result<std::string> CanonicalEmitComparisonPath(const std::string& path);

// The folders with every one dropped that is one of the single files, and a
// refusal for a folder that would contain one of them.
Result<std::vector<std::string>> ExcludeSharedFilesFromRecursiveCapture(
    const std::vector<std::string>& folders, const std::vector<std::string>& files);

}  // namespace zv::installtxn
