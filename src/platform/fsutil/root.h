// The anchored root: an open directory through which relative names are
// opened, inspected, created, moved and removed.
//
// A name is resolved below the root one component at a time, and no
// component is followed when it is a symbolic link, so a name resolved
// through a root cannot leave it. Names must be lexically local: an absolute
// name or one that climbs out with ".." fails with a path error wrapping
// ErrPathTraversal, before anything is touched. A final component that is a
// link is never followed either: a look reports the link itself, an open of
// it fails.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "platform/fsutil/file.h"

namespace zv::fsutil {

struct DirEntry {
  std::string name;
};

class Root {
 public:
  // Opens the directory at path (following links in path itself).
  static Result<Root> Open(const std::string& path);

  Root() = default;

  bool Valid() const { return dir_.is_open(); }
  // The path the root was opened at (for a descendant: joined with its name).
  const std::string& Name() const { return dir_.name(); }
  int fd() const { return dir_.fd(); }

  // A fresh root of the same directory.
  Result<Root> Dup() const;
  // The root of a directory below this one; "." gives a fresh root.
  Result<Root> OpenRoot(std::string_view rel) const;
  Result<FileInfo> Lstat(std::string_view rel) const;
  // Opens a file with open(2) flags; O_NOFOLLOW is always added.
  Result<File> OpenFile(std::string_view rel, int flags, uint32_t mode) const;
  Error Mkdir(std::string_view rel, uint32_t mode) const;
  // Makes the directory and its missing parents; existing ones are fine.
  Error MkdirAll(std::string_view rel, uint32_t mode) const;
  // Removes a file, a link or an empty directory.
  Error Remove(std::string_view rel) const;
  // Sets the access and modification times of a file (never of a link's
  // target: a final link gets the times itself).
  Error SetTimes(std::string_view rel, std::chrono::system_clock::time_point t) const;
  // Renames, replacing an existing destination (POSIX semantics).
  Error Rename(std::string_view old_rel, std::string_view new_rel) const;
  Result<std::string> Readlink(std::string_view rel) const;
  Error Symlink(std::string_view target, std::string_view rel) const;
  // The names in a directory below the root (without "." and "..").
  Result<std::vector<DirEntry>> ReadDir(std::string_view rel) const;

  // Closes the directory; closing a closed root does nothing.
  Error Close();

 private:
  explicit Root(File dir) : dir_(std::move(dir)) {}
  File dir_;
};

}  // namespace zv::fsutil
