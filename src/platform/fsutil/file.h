// Open files and file information.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"

namespace zv::fsutil {

// What a look at a name reports. `mode` holds the type and permission bits
// as the system gives them (st_mode).
struct FileInfo {
  std::string name;  // the last element of the name looked at
  uint32_t mode = 0;
  int64_t size = 0;
  std::chrono::system_clock::time_point mtime;
  // The last change of the inode itself (contents, mode, links, a rename):
  // with dev, ino, size and mtime it tells whether a file is still the one
  // an earlier look found.
  std::chrono::system_clock::time_point ctime;
  uint64_t dev = 0;
  uint64_t ino = 0;

  bool IsDir() const;
  bool IsRegular() const;
  bool IsSymlink() const;
  // Neither a regular file, a directory nor a link: a device, pipe, socket.
  bool IsIrregular() const;
  uint32_t Perm() const { return mode & 07777; }
};

// Two looks denote the same file: the same device and inode.
bool SameFile(const FileInfo& a, const FileInfo& b);

// Looks at a path without following a final link, or following every link.
// Failures are path errors with the operation "lstat" or "stat".
Result<FileInfo> Lstat(const std::string& path);
Result<FileInfo> Stat(const std::string& path);
// Lstat where nothing at path (ENOENT) is an answer, not a failure: no
// error is built for it, which costs more than the look on a path a
// writer expects to find free.
Result<std::optional<FileInfo>> LstatIfPresent(const std::string& path);

// Whether the folder has at least one entry; a missing folder is not
// occupied. Anything else that cannot be listed (a file, no access) fails
// with a path error.
Result<bool> DirIsOccupied(const std::string& dir);

// An open file descriptor that closes itself. Failures of its calls are path
// errors naming the file.
class File {
 public:
  File() = default;
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

  // Writes all of data.
  Error Write(std::string_view data);
  // Reads to the end, or at most `limit` bytes.
  Result<std::string> ReadAll(size_t limit = SIZE_MAX);
  // ReadAll for a caller that has looked at the open file already: size is
  // its size when it is a regular file, -1 otherwise.
  Result<std::string> ReadAllSized(int64_t size, size_t limit = SIZE_MAX);
  Error Sync();
  Error Chmod(uint32_t mode);
  Result<FileInfo> Stat() const;
  // Closes the descriptor; a second Close fails with EBADF.
  Error Close();
  // Gives up ownership of the descriptor.
  int Release();

 private:
  int fd_ = -1;
  std::string name_;
};

// Opens path for reading, following links, or with no_follow refusing a
// final link (a path error "open" with ELOOP).
Result<File> OpenRead(const std::string& path, bool no_follow = false);
// Opens path for writing from its start: created with mode (before the
// umask) when missing, emptied when present, a final link refused. For a
// log that holds one run only. Failures are path errors ("open").
Result<File> OpenWriteTruncate(const std::string& path, uint32_t mode);
// Opens path for appending: created with mode (before the umask) when
// missing, every write lands at the end, a final link refused. For a log
// that every run adds to. Failures are path errors ("open").
Result<File> OpenAppend(const std::string& path, uint32_t mode);
// Creates path new for writing with mode (before the umask): an existing
// entry, a link among them, is never opened ("open" with EEXIST).
Result<File> OpenCreateExclusive(const std::string& path, uint32_t mode);
// Reads a whole file (following links).
Result<std::string> ReadFile(const std::string& path);
// The bytes of the regular file at path, looked at without following a
// link; none when nothing is there, or a link, folder or other entry. A
// failed look (but "not found") or read is the error.
Result<std::optional<std::string>> ReadRegularIfPresent(const std::string& path);

// Makes a directory and its missing parents with mode (before the umask);
// an existing directory is fine. Failures are path errors ("mkdir").
Error MkdirAll(const std::string& path, uint32_t mode);

// Flushes the whole file system that holds the folder at path: every file
// written on it reaches the disk. Failures are path errors ("open",
// "syncfs").
Error SyncFileSystem(const std::string& path);

// One entry of a folder's listing: its name and the type the listing gave
// (a DT_* value, DT_UNKNOWN where the file system gives none).
struct ListedEntry {
  std::string name;
  unsigned char type;
};

// The entries of the open folder fd, "." and ".." left out, in listing
// order, read straight from the descriptor (a directory stream opened on it
// would first ask for its flags or look at the folder, once per folder).
// Returns 0, or the errno of a read that failed part way; the entries read
// before it are in out. fd stays open.
int ListDirFd(int fd, std::vector<ListedEntry>* out);

namespace detail {
FileInfo InfoFromStat(const void* st, std::string name);
// The DT_* type of a stat mode, DT_UNKNOWN for none.
unsigned char TypeOfMode(uint32_t mode);
}

}  // namespace zv::fsutil
