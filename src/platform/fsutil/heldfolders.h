// Folders below an anchored root held open for a batch of file operations.
//
// A batch that writes or renames many files in few folders (a skill tree, a
// projection) would otherwise walk from the root to each file's folder once
// per file. Each folder here is opened once, relative to the held folder
// above it and with the same no-follow checks as OpenDescendantRootNoFollow,
// and kept until the batch ends.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "platform/fsutil/root.h"

namespace zv::fsutil {

class HeldFolders {
 public:
  // root stays the caller's and must outlive this.
  explicit HeldFolders(const Root& root) : root_(root) {}

  // The folder rel below the root ("." is the root itself). With create,
  // missing folders on the way are made with dir_mode. A missing folder
  // fails with an error IsNotExist recognizes; a link or a file on the way,
  // or a name that leaves the root, fails with ErrPathTraversal.
  Result<const Root*> Get(std::string_view rel, bool create, uint32_t dir_mode);

  // Closes every held folder; the root stays open.
  void Close() { held_.clear(); }

 private:
  const Root& root_;
  std::map<std::string, Root, std::less<>> held_;
};

}  // namespace zv::fsutil
