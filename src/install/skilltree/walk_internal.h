// The tree walk's platform seam: the walker reads a directory only through
// TreeDir and TreeFile, and a platform listing supplies them together with
// the hooks of WalkOptions. Used by walk.cpp, the listings and their tests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "install/skilltree/fileinfo.h"
#include "install/skilltree/tree.h"
#include "install/skilltree/walk.h"

namespace zv::skilltree {

// The end of a directory listing.
const zv::Error& ErrEndOfData();

// Platform failures are fsutil path errors around an errno (or, in the
// Windows listing, a Windows error code): see platform/fsutil/errors.h.

// An opened regular file.
class TreeFile {
 public:
  virtual ~TreeFile() = default;
  // Reads up to n bytes; 0 at the end of the file.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Result<FileInfo> Stat() = 0;
  virtual Status Close() = 0;
};

struct DirEntry {
  std::string name;
  std::optional<FileInfo> info;  // absent: the walker asks lstat
};

// An open directory of the tree.
class TreeDir {
 public:
  virtual ~TreeDir() = default;
  virtual Status close() = 0;
  // The entry's description, without following a link.
  virtual Result<FileInfo> lstat(std::string_view name) = 0;
  // Opens the entry for reading, without following a link.
  virtual Result<std::unique_ptr<TreeFile>> open(std::string_view name) = 0;
  // Opens the subdirectory, without following a link.
  // Formerly openDir.
  virtual Result<std::unique_ptr<TreeDir>> OpenDir(std::string_view name) = 0;
  // The next batch of at most n entries; ErrEndOfData() at the end (a batch
  // may come with it).
  // Formerly readDir.
  virtual Status ReadDir(int n, std::vector<DirEntry>* batch) = 0;
  // This directory's own description.
  virtual Result<FileInfo> stat() = 0;
};

// An entry's type flags and, for anything but a plain file or directory, why
// it is refused.
struct Classification {
  FileMode type = 0;
  std::string reason;
};

struct WalkOptions {
  ModeFunc mode;
  // The platform keeps no executable bits: unknown modes are "100644".
  bool assumeModes = false;
  std::function<Result<Classification>(const FileInfo&)> entryType;
  std::function<bool(const FileInfo&, const FileInfo&)> sameFile;
  std::function<std::string(const FileInfo&)> streamRefusal;

  Result<Classification> Classify(const FileInfo& info) const;
  // Formerly refuseNamedStream.
  Status RefuseNamedStream(std::string_view path, const FileInfo& info) const;
};

// How the walker hashes: on the walking thread (0 threads) or on a pool of
// hashing threads while the walk goes on. Results are the same either way.
struct HashConfig {
  int threads = -1;  // -1: chosen from the machine
};

// The read-failure error: "tree.read_failed", detail "cannot <step>: <err>"
// with any path error's path left out of the text; err stays the cause.
// Formerly readFailed.
zv::Error ReadFailed(std::string path, std::string_view step, const zv::Error& err);

// "tree.unsupported_entry", empty path, "tree root is not a plain directory: %s".
// Formerly rootNotPlainDir.
zv::Error RootNotPlainDir(std::string_view reason);

// The platform listing: opens the root directory.
struct OpenedTree {
  std::unique_ptr<TreeDir> root;
  WalkOptions options;
};
// Formerly openTree.
Result<OpenedTree> OpenTree(const std::string& root, ModeFunc mode);

// Formerly `fromDir`.
Result<Manifest> FromDirWithLimits(const ctx::Context& ctx, const std::string& root, const Limits& limits,
                         ModeFunc mode, const HashConfig& hash = {});
// Runs the walker over an opened root and builds the manifest.
// Formerly walkTree.
Result<Manifest> WalkTree(const ctx::Context& ctx, TreeDir& rootDir, const Limits& limits,
                          const WalkOptions& options, const HashConfig& hash = {});

}  // namespace zv::skilltree
