// The platform's description of a directory entry, as the tree walk reads it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zv::skilltree {

// Type flags and permission bits of an entry.
using FileMode = uint32_t;
inline constexpr FileMode ModeDir = 1u << 31;
inline constexpr FileMode ModeSymlink = 1u << 27;
inline constexpr FileMode ModeDevice = 1u << 26;
inline constexpr FileMode ModeNamedPipe = 1u << 25;
inline constexpr FileMode ModeSocket = 1u << 24;
inline constexpr FileMode ModeCharDevice = 1u << 21;
inline constexpr FileMode ModeIrregular = 1u << 19;
inline constexpr FileMode ModeType = ModeDir | ModeSymlink | ModeDevice | ModeNamedPipe |
                                     ModeSocket | ModeCharDevice | ModeIrregular;
inline constexpr FileMode ModePerm = 0777;

// "d", "L", "D", "p", "S", "c", "?" for the type flags set (in that order),
// or "-" for none, then rwx characters for the nine permission bits.
std::string ModeString(FileMode mode);

// What a platform keeps about an entry beyond the portable fields; the
// platform's hooks recognise their own descriptions by dynamic type.
struct SysInfo {
  virtual ~SysInfo() = default;
};

struct FileInfo {
  std::string name;
  int64_t size = 0;
  FileMode mode = 0;
  int64_t mtime_unix_nanos = 0;
  std::shared_ptr<const SysInfo> sys;

  FileMode Type() const { return mode & ModeType; }
  bool IsDir() const { return (mode & ModeDir) != 0; }
};

}  // namespace zv::skilltree
