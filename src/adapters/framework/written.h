// What an emission knows of a file it wrote: the digest and line-ending
// note of the bytes it wrote and the file's look right after the write. A
// later step of the same run (the install manifest) that finds the file
// with that very look takes these instead of reading and hashing it again.
#pragma once

#include <map>
#include <string>

#include "adapters/framework/lineendings.h"
#include "platform/fsutil/file.h"

namespace zv::framework {

struct WrittenFile {
  std::string SHA256;  // of the bytes written
  LineEndingHashes Note;
  fsutil::FileInfo Look;
};

// By cleaned path.
using WrittenFiles = std::map<std::string, WrittenFile>;

// Whether now finds the regular file the look after the write saw,
// unchanged since (inode, size, modification and change times).
inline bool StillWrittenLook(const fsutil::FileInfo& now, const fsutil::FileInfo& then) {
  return then.ino != 0 && now.IsRegular() && fsutil::SameFile(now, then) &&
         now.size == then.size && now.mtime == then.mtime && now.ctime == then.ctime;
}

}  // namespace zv::framework
