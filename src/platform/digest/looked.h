// A file's digest together with the look (lstat) it was taken under, so a
// later step can take the digest again instead of reading the file again
// while the file still looks the same.
#pragma once

#include <chrono>
#include <string>

#include "platform/fsutil/file.h"

namespace zv::digest {

struct LookedDigest {
  std::string sha256;
  // The file's look right before it was read.
  fsutil::FileInfo look;
  // HashClock() right before the read began.
  std::chrono::system_clock::time_point hashedAt;
};

// The clock the kernel stamps file changes with (the coarse real-time
// clock): a change made after this reading carries a change time no
// earlier than it.
std::chrono::system_clock::time_point HashClock();

// The step the file system stores this look's times in, judged from the
// times themselves: a file system that keeps whole seconds (or hundredths)
// leaves that many trailing zeros in every time it stores; times with no
// fraction at all are taken to be two-second ones.
std::chrono::nanoseconds TimeStep(const fsutil::FileInfo& look);

// The digest still tells the bytes of the file that now looks like this:
// the same device, inode, type and permissions, size, modification time
// and inode change time, and that change time lies at least one step
// before the read began. A write after the read began (even one that
// keeps the size and puts the modification time back) moves the change
// time past it; a change time as late as the read could belong to a
// write made meanwhile, so such a digest is never taken again.
bool StillHolds(const LookedDigest& d, const fsutil::FileInfo& now);

}  // namespace zv::digest
