// The tree listing of POSIX systems: every entry is opened relative to its
// parent directory's descriptor with O_NOFOLLOW | O_NONBLOCK, only after a
// look (fstatat without following links) found a regular file or directory
// there, and the opened object's device and inode are compared with that
// look. A link, a FIFO or a swapped entry is refused, never followed or
// waited on.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "install/skilltree/walk_internal.h"

namespace zv::skilltree {

// The identity a POSIX description carries.
struct PosixSys : SysInfo {
  dev_t dev = 0;
  ino_t ino = 0;
  // For an opened object: the identity of the look at its name on which the
  // walk decided to open it (equal to dev/ino unless the entry was swapped).
  bool hasLook = false;
  dev_t lookDev = 0;
  ino_t lookIno = 0;
};

// Test hooks: called with the entry name at the given moments of open and
// OpenDir, so a test can swap the entry.
struct PosixHooks {
  std::function<void(std::string_view)> beforeOpen;          // before the last look
  std::function<void(std::string_view)> betweenLookAndOpen;  // after it, before openat
  std::function<void(std::string_view)> afterOpen;           // after openat
};

Result<OpenedTree> OpenPosixTree(const std::string& root, ModeFunc mode, PosixHooks hooks = {});

// Same object: equal device and inode, and for an opened object, opened at
// the identity its look found.
bool SamePosixFile(const FileInfo& a, const FileInfo& b);

}  // namespace zv::skilltree
