// Folders below an anchored root held open for a batch of file operations.
//
// A batch that reads, writes or renames many files (a skill tree, a
// projection) would otherwise walk from the root to each file's folder once
// per file, with several looks per folder. Here the folders from the root
// down to the last one asked for stay open, each opened relative to the one
// above it with the checks of OpenDescendantRootNoFollow. The next request
// reuses the part of the way it shares after one look per held folder that
// its name still leads to it (a folder moved, replaced or turned into a
// link is opened again by its name, with the same checks). Give the
// folders in sorted order, so that a folder's files come together: at most
// one chain of folders is open at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/root.h"

namespace zv::fsutil {

class HeldFolders {
 public:
  // root stays the caller's and must outlive this.
  explicit HeldFolders(const Root& root) : root_(root) {}

  // The folder rel below the root ("." is the root itself), valid until the
  // next call. With create, missing folders on the way are made with
  // dir_mode. A missing folder fails with an error IsNotExist recognizes; a
  // link or a file on the way, or a name that leaves the root, fails with
  // ErrPathTraversal.
  Result<const Root*> Get(std::string_view rel, bool create, uint32_t dir_mode);

  // Closes every held folder; the root stays open.
  void Close() { held_.clear(); }

 private:
  struct Held {
    std::string name;  // the component
    Root dir;
    FileInfo info;  // of the opened folder
  };
  const Root& root_;
  std::vector<Held> held_;
};

// Opens the regular file name, a direct child of dir, for reading: one open
// that follows no link and cannot hang on a pipe, and one look at what was
// opened. Anything but a regular file fails with ErrPathTraversal, as
// OpenFileNoFollow refuses it; nothing there fails with an error IsNotExist
// recognizes.
Result<OpenedFile> OpenRegularIn(const Root& dir, std::string_view name);

}  // namespace zv::fsutil
