#include "platform/fsutil/tempdir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/pathx/pathx.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"

namespace zv::fsutil {

Result<std::string> MakeTempDir(std::string_view prefix) {
  return MakeTempDirIn(env::TempDir(), prefix);
}

Result<std::string> MakeTempDirIn(const std::string& base, std::string_view prefix) {
  std::string pattern = pathx::Join({base, std::string(prefix) + "XXXXXX"});
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return NewPathError("mkdtemp", pattern, Errno(errno));
  std::string dir(buf.data());
  // mkdtemp makes 0700 already; a umask can only take bits away.
  return dir;
}

Error CopyIntoNew(const std::string& src, const Root& root, std::string_view name) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return NewPathError("open", src, Errno(errno));
  File from(in, src);
  ZV_ASSIGN_OR_RETURN(FileInfo info, from.Stat());
  if (!info.IsRegular()) return NewPathError("open", src, Errno(EINVAL));
  ZV_ASSIGN_OR_RETURN(File to, root.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(from.fd(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return NewPathError("read", src, Errno(errno));
    if (n == 0) break;
    ZV_TRY_STATUS(to.Write(std::string_view(chunk, static_cast<size_t>(n))));
  }
  return to.Close();
}

Error RemoveTempDir(const std::string& dir) {
  auto root = Root::Open(dir);
  if (!root.ok()) return IsNotExist(root.error()) ? Error() : root.error();
  Error first;
  if (auto entries = root->ReadDir("."); entries.ok()) {
    for (const DirEntry& e : *entries)
      if (Error err = root->Remove(e.name); err && !first) first = err;
  }
  (void)root->Close();
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT && !first) first = NewPathError("rmdir", dir, Errno(errno));
  return first;
}

}  // namespace zv::fsutil
