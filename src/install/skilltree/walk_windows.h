// The tree listing of Windows, as logic over a small platform interface.
//
// Once the root is open, every entry is opened relative to its parent
// directory's handle by its single name without following reparse points;
// every opened object carries its volume serial number and file index, so
// the walk can prove it opened what it described; and every opened file and
// directory has its data streams listed, because a named stream is content
// the tree digest cannot cover.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "install/skilltree/walk_internal.h"

namespace zv::skilltree::win {

// Values as the platform publishes them.
inline constexpr uint32_t kAccessRootAndDir =
    0x00100081;                                       // SYNCHRONIZE|READ_ATTRIBUTES|LIST_DIRECTORY
inline constexpr uint32_t kAccessLstat = 0x00100080;  // SYNCHRONIZE|READ_ATTRIBUTES
inline constexpr uint32_t kAccessOpen = 0x00120089;   // FILE_GENERIC_READ
inline constexpr uint32_t kSynchronize = 0x00100000;
inline constexpr uint32_t kShareAll = 7;
inline constexpr uint32_t kFlagBackupSemantics = 0x02000000;
inline constexpr uint32_t kFlagOpenReparsePoint = 0x00200000;
inline constexpr uint32_t kFileOpen = 1;  // disposition FILE_OPEN
inline constexpr uint32_t kSynchronousIoNonalert = 0x20;
inline constexpr uint32_t kOpenForBackupIntent = 0x4000;
inline constexpr uint32_t kOpenReparsePoint = 0x00200000;  // create option
inline constexpr int kFileFullDirectoryInfo = 14;
inline constexpr int kFileAttributeTagInfo = 9;
inline constexpr int kFileStreamInfo = 7;
inline constexpr uint32_t kAttrReadonly = 0x1;
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrReparsePoint = 0x400;
inline constexpr uint32_t kVolumeNamedStreams = 0x00040000;
inline constexpr uint32_t kTagNameSurrogateBit = 0x20000000;
inline constexpr uint32_t kTagAFUnix = 0x80000023;
inline constexpr uint32_t kTagLxFifo = 0x80000024;
inline constexpr uint32_t kTagLxChr = 0x80000025;
inline constexpr uint32_t kTagLxBlk = 0x80000026;
inline constexpr uint32_t kErrInvalidFunction = 1;
inline constexpr uint32_t kErrFileNotFound = 2;
inline constexpr uint32_t kErrNoMoreFiles = 18;
inline constexpr uint32_t kErrHandleEOF = 38;
inline constexpr uint32_t kErrNotSupported = 50;
inline constexpr uint32_t kErrInvalidParameter = 87;
inline constexpr uint32_t kErrInvalidName = 123;
inline constexpr uint32_t kErrMoreData = 234;

using Handle = uint64_t;  // 0 is no handle

// BY_HANDLE_FILE_INFORMATION, the fields read.
struct ByHandleFileInformation {
  uint32_t attrs = 0;
  uint64_t lastWrite = 0;  // FILETIME as one number
  uint32_t volume = 0;
  uint32_t sizeHigh = 0, sizeLow = 0;
  uint32_t indexHigh = 0, indexLow = 0;
};

// The platform services the listing calls. Failures are fsutil::WinErr
// values (or path errors around one).
class Platform {
 public:
  virtual ~Platform() = default;
  virtual Result<std::string> Getwd() = 0;
  // CreateFileW with no security attributes, OPEN_EXISTING and no template.
  virtual Result<Handle> CreateFileW(const std::u16string& path, uint32_t access, uint32_t share,
                                     uint32_t flags) = 0;
  // NtCreateFile relative to root, object attributes all clear; the NTSTATUS.
  virtual uint32_t NtCreateFile(Handle* out, uint32_t access, Handle root,
                                const std::u16string& name, uint32_t share, uint32_t disposition,
                                uint32_t options) = 0;
  virtual uint32_t RtlNtStatusToDosErrorNoTeb(uint32_t status) = 0;
  virtual Status GetFileInformationByHandle(Handle h, ByHandleFileInformation* out) = 0;
  virtual Status GetFileInformationByHandleEx(Handle h, int infoClass, void* buf,
                                              uint32_t size) = 0;
  virtual Status GetVolumeInformationByHandleW(Handle h, uint32_t* flags) = 0;
  virtual Status CloseHandle(Handle h) = 0;
  virtual Result<size_t> ReadFile(Handle h, char* buf, size_t n) = 0;  // 0 at the end
};

struct FileID {
  uint32_t volume = 0, high = 0, low = 0;
  bool operator==(const FileID&) const = default;
};

// winInfo: what this listing knows about an entry or a handle.
struct WinSys : SysInfo {
  uint32_t attrs = 0;
  uint32_t tag = 0;
  std::optional<FileID> id;  // handle descriptions only
  std::string streamRefusal;
};

// The description of a WinSys record under the given name.
FileInfo MakeInfo(std::string name, uint32_t attrs, uint32_t tag, int64_t size, uint64_t filetime,
                  std::optional<FileID> id, std::string streamRefusal = {});

// The type flags and reason of a description (empty reason for a plain file
// or directory).
// Formerly typ.
Classification Typ(const WinSys& w);
// Formerly windowsEntryType.
Result<Classification> WindowsEntryType(const FileInfo& info);
// Formerly sameWindowsFile.
bool SameWindowsFile(const FileInfo& a, const FileInfo& b);
// Formerly windowsStreamRefusal.
std::string WindowsStreamRefusal(const FileInfo& info);

// Formerly extendedPath.
std::string ExtendedPath(std::string_view path);
// The absolute form of a root against the current directory.
// Formerly absPath.
std::string AbsPath(std::string_view path, std::string_view cwd);

Result<std::u16string> ToUTF16(std::string_view s);
std::string FromUTF16(std::u16string_view s);

struct ParsedDir {
  std::vector<DirEntry> entries;
  size_t end = 0;  // end offset of the last record's name
};
// Formerly parseFullDirInfo.
Result<ParsedDir> ParseFullDirInfo(const std::vector<uint8_t>& buf);

// The first stream other than "::$DATA" and ":Zone.Identifier:$DATA", or "".
// Formerly parseStreamInfo.
Result<std::string> ParseStreamInfo(const std::vector<uint8_t>& buf);
// Formerly streamShortName.
std::string StreamShortName(std::string_view stream);

// Opens the root directory through the platform (the platform must outlive
// the returned tree).
Result<OpenedTree> OpenWindowsTree(Platform& platform, const std::string& root, ModeFunc mode);

}  // namespace zv::skilltree::win
