/*
 * Lists and opens a Windows directory tree by handle and turns attributes, reparse tags, file ids
 * and data streams into FileInfo values. OpenWindowsTree opens the root by path; below it, WinDir
 * opens entries by name relative to its own handle and DescribeHandle describes them.
 * StreamRefusal's text is stored in WinSys, where WindowsStreamRefusal finds it later. System
 * calls go through Platform, which must outlive the directories and files that hold a reference to
 * it. Names are UTF-8 in this code and UTF-16 at the system calls.
 */
#include "install/skilltree/walk_windows.h"

#include <fmt/format.h>

#include <cstring>
#include <memory>

#include "base/strutil/strutil.h"
#include "install/skilltree/path.h"
#include "platform/fsutil/errors.h"

namespace zv::skilltree::win {

namespace {

// Buffers grow by doubling while they are below this size, so a listing goes 8192, 16384, 32768,
// 65536 and lands exactly on the limit.
constexpr uint32_t kMaxListBuffer = 65536;
constexpr uint32_t kFirstListBuffer = 8192;
constexpr uint32_t kFirstStreamBuffer = 4096;
// Bytes before the name in a FILE_FULL_DIR_INFO record. ParseFullDirInfo reads the next offset at
// 0, the write time at 24, the size at 40, the attributes at 56, the name length at 60 and the
// reparse tag at 64.
constexpr size_t kDirRecordFixed = 68;
// Bytes before the name in a FILE_STREAM_INFO record, with the next offset at 0 and the name
// length at 4.
constexpr size_t kStreamRecordFixed = 24;
// NT keeps a name's length in bytes in 16 bits; 32766 units make 65532 bytes, which still fit.
constexpr size_t kMaxNameUnits = 32766;

// memcpy allows offsets that are not aligned for the type. Nothing is checked here: the caller
// must know that the bytes from off lie inside the buffer.
uint32_t U32(const std::vector<uint8_t>& b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}
uint64_t U64(const std::vector<uint8_t>& b, size_t off) {
  uint64_t v;
  std::memcpy(&v, b.data() + off, 8);
  return v;
}
// bytes must be even, since an odd count would copy one byte more than the string holds; both
// parsers refuse odd lengths first.
std::u16string Units(const std::vector<uint8_t>& b, size_t off, size_t bytes) {
  std::u16string s(bytes / 2, u'\0');
  std::memcpy(s.data(), b.data() + off, bytes);
  return s;
}

uint32_t codeOf(const zv::Error& err) { return fsutil::WinCodeOf(err); }

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Gives null for a FileInfo that carries no WinSys. Code that uses the result unchecked relies on
// the description having come from MakeInfo.
const WinSys* SysOf(const FileInfo& info) { return dynamic_cast<const WinSys*>(info.sys.get()); }

// Opens name relative to the parent handle (the name is never a path).
// Formerly ntOpen.
Result<Handle> NtOpen(Platform& p, Handle parent, std::string_view name, uint32_t access,
                      uint32_t extraOptions) {
  // An empty name would address the parent directory itself, so it is refused along with invalid
  // UTF-8 and overlong names.
  auto name16 = ToUTF16(name);
  if (!name16.ok() || name16->empty() || name16->size() > kMaxNameUnits)
    return fsutil::WinErr(kErrInvalidName);
  Handle h = 0;
  // Synchronous I/O on the handle requires the synchronize right, so it is added to whatever
  // access the caller asks for.
  uint32_t status = p.NtCreateFile(&h, access | kSynchronize, parent, *name16, kShareAll, kFileOpen,
                                   kSynchronousIoNonalert | kOpenForBackupIntent | extraOptions);
  // The NT status is translated to a Win32 code, so callers can test the errors of both kinds of
  // system call through codeOf.
  if (status != 0) return fsutil::WinErr(p.RtlNtStatusToDosErrorNoTeb(status));
  return h;
}

// Formerly describeHandle.
Result<FileInfo> DescribeHandle(Platform& p, Handle h, std::string name) {
  ByHandleFileInformation bh;
  ZV_TRY_STATUS(p.GetFileInformationByHandle(h, &bh));
  uint32_t tag = 0;
  if (bh.attrs & kAttrReparsePoint) {
    uint8_t tagInfo[8] = {};
    ZV_TRY_STATUS(p.GetFileInformationByHandleEx(h, kFileAttributeTagInfo, tagInfo, 8));
    // The structure holds the attributes in its first four bytes and the reparse tag in the next
    // four.
    std::memcpy(&tag, tagInfo + 4, 4);
  }
  // The high half is widened before the shift, which would otherwise be done in 32 bits: high 1
  // and low 5 give 4294967301.
  int64_t size = static_cast<int64_t>((static_cast<uint64_t>(bh.sizeHigh) << 32) | bh.sizeLow);
  return MakeInfo(std::move(name), bh.attrs, tag, size, bh.lastWrite,
                  FileID{bh.volume, bh.indexHigh, bh.indexLow});
}

// Formerly unlistedStreamRefusal.
std::string UnlistedStreamRefusal(Platform& p, Handle h, const zv::Error& listErr) {
  // The result is empty only when the volume reports that it stores no named streams, because then
  // none can have been missed. If the volume cannot be described either, the doubt counts as a
  // refusal.
  uint32_t flags = 0;
  Status volErr = p.GetVolumeInformationByHandleW(h, &flags);
  if (volErr)
    return fmt::format(
        "its data streams cannot be listed ({}) and its volume cannot be described ({}), so the "
        "tree digest cannot be shown to cover them",
        listErr.Message(), volErr.Message());
  if (flags & kVolumeNamedStreams)
    return fmt::format(
        "its data streams cannot be listed ({}) on a volume that stores named streams, so the "
        "tree digest cannot be shown to cover them",
        listErr.Message());
  return {};
}

// The refusal text for the data streams of an opened object ("" for none).
// Formerly streamRefusal.
Result<std::string> StreamRefusal(Platform& p, Handle h) {
  for (uint32_t size = kFirstStreamBuffer;; size *= 2) {
    std::vector<uint8_t> buf(size);
    Status err = p.GetFileInformationByHandleEx(h, kFileStreamInfo, buf.data(), size);
    if (!err) {
      ZV_ASSIGN_OR_RETURN(std::string stream, ParseStreamInfo(buf));
      if (stream.empty()) return std::string();
      return fmt::format(
          "carries the alternate data stream {}, which the tree digest cannot cover; remove it "
          "with Remove-Item -Path <file or folder> -Stream {}, or copy the files into a fresh "
          "folder",
          strutil::Quote(stream), strutil::Quote(StreamShortName(stream)));
    }
    switch (codeOf(err)) {
      // This code means that the object has no streams at all, which is normal for a directory.
      case kErrHandleEOF:
        return std::string();
      // These codes say that the stream query itself is not available here, so the volume's own
      // flags have to decide.
      case kErrInvalidParameter:
      case kErrInvalidFunction:
      case kErrNotSupported:
        return UnlistedStreamRefusal(p, h, err);
      // The next round doubles the buffer. A list that does not fit into 65536 bytes ends as an
      // error, so a partial list is never judged.
      case kErrMoreData:
        if (size < kMaxListBuffer) continue;
        return err;
      default:
        return err;
    }
  }
}

class WinFile : public TreeFile {
 public:
  WinFile(Platform& p, Handle h, FileInfo info) : p_(p), h_(h), info_(std::move(info)) {}
  ~WinFile() override { Close(); }
  Result<size_t> Read(char* buf, size_t n) override { return p_.ReadFile(h_, buf, n); }
  Result<FileInfo> Stat() override { return info_; }
  Status Close() override {
    if (!h_) return {};
    Handle h = h_;
    // Zero marks a closed handle. Clearing the field first lets the destructor call Close again
    // without closing the handle twice.
    h_ = 0;
    return p_.CloseHandle(h);
  }

 private:
  Platform& p_;
  Handle h_;
  FileInfo info_;
};

class WinDir : public TreeDir {
 public:
  WinDir(Platform& p, Handle h, std::string refusal) : p_(p), h_(h), refusal_(std::move(refusal)) {}
  ~WinDir() override { close(); }

  Status close() override {
    if (!h_) return {};
    Handle h = h_;
    h_ = 0;
    return p_.CloseHandle(h);
  }

  Result<FileInfo> lstat(std::string_view name) override {
    // The reparse-point option opens a link itself instead of its target. The handle lives only
    // for the description and is closed whether or not that succeeded.
    ZV_ASSIGN_OR_RETURN(Handle h, NtOpen(p_, h_, name, kAccessLstat, kOpenReparsePoint));
    auto info = DescribeHandle(p_, h, std::string(name));
    p_.CloseHandle(h);
    return info;
  }

  Result<std::unique_ptr<TreeFile>> open(std::string_view name) override {
    ZV_ASSIGN_OR_RETURN(Opened o, OpenEntry(name, kAccessOpen));
    return std::unique_ptr<TreeFile>(std::make_unique<WinFile>(p_, o.h, std::move(o.info)));
  }

  Result<std::unique_ptr<TreeDir>> OpenDir(std::string_view name) override {
    ZV_ASSIGN_OR_RETURN(Opened o, OpenEntry(name, kAccessRootAndDir));
    // A WinFile keeps the refusal inside its stored description, but a WinDir describes itself
    // anew in stat(), so the text has to be handed over separately.
    std::string refusal = SysOf(o.info)->streamRefusal;
    return std::unique_ptr<TreeDir>(std::make_unique<WinDir>(p_, o.h, std::move(refusal)));
  }

  // The requested count is ignored: a batch holds whatever one filled buffer yields. size_ is kept
  // between calls, so a buffer once enlarged stays large for the rest of this directory.
  Status ReadDir(int /*n*/, std::vector<DirEntry>* batch) override {
    while (true) {
      if (size_ == 0) size_ = kFirstListBuffer;
      if (buf_.size() != size_) buf_.assign(size_, 0);
      Status err = p_.GetFileInformationByHandleEx(h_, kFileFullDirectoryInfo, buf_.data(), size_);
      if (err) {
        uint32_t code = codeOf(err);
        if (code == kErrNoMoreFiles) return ErrEndOfData();
        // Before anything was listed, this code means an empty directory without even a "." entry.
        // After a successful batch it is a real failure.
        if (code == kErrFileNotFound && !listed_) return ErrEndOfData();
        if (code == kErrMoreData && size_ < kMaxListBuffer) {
          size_ *= 2;
          continue;
        }
        return err;
      }
      listed_ = true;
      ZV_ASSIGN_OR_RETURN(ParsedDir parsed, ParseFullDirInfo(buf_));
      // Records that fill more than half the buffer suggest a large directory, so the next call
      // gets a bigger one: an end at 5000 of 8192 bytes leads to 16384. The batch just parsed is
      // not affected.
      if (parsed.end > buf_.size() / 2 && size_ < kMaxListBuffer) size_ *= 2;
      if (parsed.entries.empty()) continue;  // only "." and ".."
      for (auto& e : parsed.entries) batch->push_back(std::move(e));
      return {};
    }
  }

  // DescribeHandle knows nothing about streams, so the refusal found at opening is added to a copy
  // of the fresh WinSys.
  Result<FileInfo> stat() override {
    ZV_ASSIGN_OR_RETURN(FileInfo info, DescribeHandle(p_, h_, ""));
    auto sys = std::make_shared<WinSys>(*SysOf(info));
    sys->streamRefusal = refusal_;
    info.sys = std::move(sys);
    return info;
  }

  uint32_t BufferSize() const { return size_; }

 private:
  struct Opened {
    Handle h;
    FileInfo info;
  };

  // Formerly openEntry.
  Result<Opened> OpenEntry(std::string_view name, uint32_t access) {
    ZV_ASSIGN_OR_RETURN(Handle h, NtOpen(p_, h_, name, access, kOpenReparsePoint));
    auto info = DescribeHandle(p_, h, std::string(name));
    if (!info.ok()) {
      p_.CloseHandle(h);
      return info.error();
    }
    const WinSys* w = SysOf(*info);
    // Links, sockets, pipes and devices keep the handle to the reparse point itself, so their
    // handlers never run and the description shows the type to refuse.
    Classification c = Typ(*w);
    if ((w->attrs & kAttrReparsePoint) && (c.type == 0 || c.type == ModeDir)) {
      // A reparse point that is no link: let its handler take part. The
      // walker's check of the opened object against its name covers a swap.
      p_.CloseHandle(h);
      // The first handle is already closed, so a failure here leaves nothing to release. The
      // options are now 0, which lets the reparse point be resolved.
      ZV_ASSIGN_OR_RETURN(h, NtOpen(p_, h_, name, access, 0));
      info = DescribeHandle(p_, h, std::string(name));
      if (!info.ok()) {
        p_.CloseHandle(h);
        return info.error();
      }
    }
    // The streams are listed on the handle that is handed out, after any reopening, so the answer
    // belongs to the object that will be read.
    auto refusal = StreamRefusal(p_, h);
    if (!refusal.ok()) {
      p_.CloseHandle(h);
      return refusal.error();
    }
    auto sys = std::make_shared<WinSys>(*SysOf(*info));
    sys->streamRefusal = std::move(refusal).value();
    FileInfo out = std::move(info).value();
    out.sys = std::move(sys);
    return Opened{h, std::move(out)};
  }

  Platform& p_;
  Handle h_;
  std::string refusal_;
  std::vector<uint8_t> buf_;
  uint32_t size_ = 0;
  bool listed_ = false;
};

}  // namespace

FileInfo MakeInfo(std::string name, uint32_t attrs, uint32_t tag, int64_t size, uint64_t filetime,
                  std::optional<FileID> id, std::string refusal) {
  auto sys = std::make_shared<WinSys>();
  sys->attrs = attrs;
  // Without the reparse attribute the tag has no meaning, so it is dropped and cannot influence
  // later decisions.
  sys->tag = (attrs & kAttrReparsePoint) ? tag : 0;
  sys->id = id;
  sys->streamRefusal = std::move(refusal);
  FileInfo info;
  info.name = std::move(name);
  info.size = size;
  Classification c = Typ(*sys);
  // Windows has no such permission bits, so they are made up from the type and the read-only
  // attribute: a read-only file becomes 0444 and a read-only directory 0555.
  FileMode perm = (c.type & ModeDir) ? 0777 : 0666;
  if (attrs & kAttrReadonly) perm &= ~static_cast<FileMode>(0222);
  info.mode = c.type | perm;
  // FILETIME counts 100 ns steps from 1601, and the constant is the distance to 1970 in
  // nanoseconds. 116444736000000001 gives 100. The constant is too large for int64_t, so the
  // subtraction is unsigned; an earlier time wraps around and becomes negative in the cast.
  info.mtime_unix_nanos =
      static_cast<int64_t>(filetime * 100 - static_cast<uint64_t>(11644473600000000000ULL));
  info.sys = std::move(sys);
  return info;
}

Classification Typ(const WinSys& w) {
  if (w.attrs & kAttrReparsePoint) {
    // This bit is tested before the single tags, so a tag unknown to this code still counts as a
    // link when it carries the bit.
    if (w.tag & kTagNameSurrogateBit)
      return {ModeSymlink, "name-surrogate reparse point (symlink, junction or mount point)"};
    switch (w.tag) {
      case kTagAFUnix:
        return {ModeSocket, "socket reparse point"};
      case kTagLxFifo:
        return {ModeNamedPipe, "FIFO reparse point"};
      case kTagLxChr:
        return {ModeDevice | ModeCharDevice, "character device reparse point"};
      case kTagLxBlk:
        return {ModeDevice, "block device reparse point"};
      // Any other tag leaves the entry an ordinary file or directory, decided by the directory
      // attribute and with an empty reason.
      default:
        break;
    }
  }
  return {(w.attrs & kAttrDirectory) ? ModeDir : 0, ""};
}

Result<Classification> WindowsEntryType(const FileInfo& info) {
  const WinSys* w = SysOf(info);
  if (!w)
    return MakeError(std::string(kCodeReadFailed), info.name, "file attributes are unavailable");
  Classification c = Typ(*w);
  // Plain files and directories receive a text too, so a caller must decide by the type and not by
  // whether a reason is present.
  if (c.reason.empty()) c.reason = fmt::format("not a regular file (type {})", ModeString(c.type));
  return c;
}

bool SameWindowsFile(const FileInfo& a, const FileInfo& b) {
  const WinSys* wa = SysOf(a);
  const WinSys* wb = SysOf(b);
  // A missing id equals nothing, not even another missing one. Entries from ParseFullDirInfo carry
  // no id, so only descriptions made from a handle can match.
  return wa && wb && wa->id && wb->id && *wa->id == *wb->id;
}

std::string WindowsStreamRefusal(const FileInfo& info) {
  const WinSys* w = SysOf(info);
  return w ? w->streamRefusal : std::string();
}

std::string ExtendedPath(std::string_view path) {
  // These prefixes also begin with two backslashes, so they must be tested before the network
  // form. "C:\a" becomes "\\?\C:\a", and "\\srv\share\a" becomes "\\?\UNC\srv\share\a". Windows
  // does not normalise such paths, which is why AbsPath has to run first.
  if (path.substr(0, 4) == "\\\\?\\" || path.substr(0, 4) == "\\\\.\\") return std::string(path);
  if (path.substr(0, 2) == "\\\\") return "\\\\?\\UNC\\" + std::string(path.substr(2));
  return "\\\\?\\" + std::string(path);
}

std::string AbsPath(std::string_view path, std::string_view cwd) {
  std::string p(path);
  for (char& c : p)
    if (c == '/') c = '\\';
  bool drive = p.size() >= 3 && p[1] == ':' && p[2] == '\\';
  bool unc = p.substr(0, 2) == "\\\\";
  std::string full = (drive || unc) ? p : std::string(cwd) + "\\" + p;
  // Clean the elements after the volume part.
  size_t volEnd = 0;
  if (full.substr(0, 4) == "\\\\?\\" || full.substr(0, 4) == "\\\\.\\") return full;
  if (full.size() >= 2 && full[1] == ':') {
    volEnd = 2;
  } else if (full.substr(0, 2) == "\\\\") {
    // Server and share together form the volume part: in "\\srv\share\a" it is "\\srv\share", so a
    // ".." can never remove the share.
    size_t server = full.find('\\', 2);
    size_t share = server == std::string::npos ? std::string::npos : full.find('\\', server + 1);
    volEnd = share == std::string::npos ? full.size() : share;
  }
  std::vector<std::string> parts;
  for (const std::string& e : strutil::Split(full.substr(volEnd), "\\")) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // At the top a ".." has no effect, so "C:\a\..\..\b" becomes "C:\b".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(e);
  }
  // The separator is added even when no element is left, which keeps a drive root as "C:\" and not
  // "C:".
  std::string out = full.substr(0, volEnd) + "\\" + strutil::Join(parts, "\\");
  return out;
}

Result<std::u16string> ToUTF16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    char32_t c;
    if (b < 0x80) {
      c = b;
      ++i;
    } else {
      size_t before = i;
      c = DecodeRune(s, &i);
      // DecodeRune yields U+FFFD for bad input, but the text may also contain that character
      // itself. Only its genuine three-byte form is accepted; other cases are errors, so a damaged
      // name cannot turn into a different valid one.
      if (c == 0xFFFD && !(i - before == 3 && s.substr(before, 3) == "\xEF\xBF\xBD"))
        return Errorf("path is not valid UTF-8");
    }
    if (c >= 0x10000) {
      // Above 0xFFFF a character needs two units: U+1F600 leaves 0xF600, whose upper bits give
      // 0xD83D and whose lower ten bits give 0xDE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string FromUTF16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  auto put = [&](char32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // The lead byte shows the length and each following byte carries six bits: U+00E9 becomes C3
      // A9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t u = s[i];
    // A high surrogate counts only with a low one right after it, and the length test covers a
    // high one at the very end. D83D DE00 gives U+1F600, and the extra increment skips the second
    // unit.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      put(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      // A surrogate has no valid UTF-8 form of its own, so the replacement character keeps the
      // output well formed.
      put(0xFFFD);  // an unpaired surrogate
    } else {
      put(u);
    }
  }
  return out;
}

Result<ParsedDir> ParseFullDirInfo(const std::vector<uint8_t>& buf) {
  ParsedDir out;
  size_t off = 0;
  while (true) {
    // The fixed part must fit before any field is read, and the name is checked below once its
    // length is known. A buffer shorter than one record is an error, not an empty listing.
    if (off + kDirRecordFixed > buf.size())
      return Errorf("directory listing record at {} is truncated", off);
    uint32_t next = U32(buf, off);
    uint32_t nameLen = U32(buf, off + 60);
    if (nameLen % 2 != 0 || off + kDirRecordFixed + nameLen > buf.size())
      return Errorf("directory listing name at {} is truncated", off);
    std::string name = FromUTF16(Units(buf, off + kDirRecordFixed, nameLen));
    // Tells ReadDir how much of the buffer was used; it is set for "." and ".." as well.
    out.end = off + kDirRecordFixed + nameLen;
    if (name != "." && name != "..") {
      uint32_t attrs = U32(buf, off + 56);
      // For a reparse point this field carries the tag; for other entries it means something else
      // and is ignored.
      uint32_t tag = (attrs & kAttrReparsePoint) ? U32(buf, off + 64) : 0;
      out.entries.push_back(
          DirEntry{name, MakeInfo(name, attrs, tag, static_cast<int64_t>(U64(buf, off + 40)),
                                  U64(buf, off + 24), std::nullopt)});
    }
    if (next == 0) return out;
    // The offset counts from the current record. It is never zero here, so the loop moves forward
    // until the last record or the bounds check ends it.
    off += next;
  }
}

Result<std::string> ParseStreamInfo(const std::vector<uint8_t>& buf) {
  size_t off = 0;
  while (true) {
    if (off + kStreamRecordFixed > buf.size())
      return Errorf("stream listing record at {} is truncated", off);
    uint32_t next = U32(buf, off);
    uint32_t nameLen = U32(buf, off + 4);
    if (nameLen == 0 || nameLen % 2 != 0 || off + kStreamRecordFixed + nameLen > buf.size())
      return Errorf("stream listing name at {} is empty or truncated", off);
    std::string name = FromUTF16(Units(buf, off + kStreamRecordFixed, nameLen));
    // "::$DATA" is the file's ordinary content, and Zone.Identifier is the mark Windows puts on
    // downloaded files; both are accepted. The first other stream ends the search, so at most one
    // name is reported.
    if (name != "::$DATA" && !AsciiEqualFold(name, ":Zone.Identifier:$DATA")) return name;
    if (next == 0) return std::string();
    off += next;
  }
}

std::string StreamShortName(std::string_view stream) {
  // Strips the leading colon and the type, so ":notes:$DATA" becomes "notes", the form that the
  // -Stream option in the refusal text takes.
  if (!stream.empty() && stream[0] == ':') stream.remove_prefix(1);
  size_t last = stream.rfind(':');
  if (last != std::string_view::npos) stream = stream.substr(0, last);
  return std::string(stream);
}

Result<OpenedTree> OpenWindowsTree(Platform& p, const std::string& root, ModeFunc mode) {
  auto cwd = p.Getwd();
  if (!cwd.ok()) return ReadFailed("", "resolve tree root", cwd.error());
  auto path16 = ToUTF16(ExtendedPath(AbsPath(root, *cwd)));
  if (!path16.ok()) return ReadFailed("", "resolve tree root", path16.error());

  // On failure the handle is already closed, so the caller owns one only when a pair comes back.
  auto open = [&](uint32_t flags) -> Result<std::pair<Handle, FileInfo>> {
    auto h = p.CreateFileW(*path16, kAccessRootAndDir, kShareAll, flags);
    if (!h.ok()) return ReadFailed("", "open tree root", h.error());
    auto info = DescribeHandle(p, *h, "");
    if (!info.ok()) {
      p.CloseHandle(*h);
      return ReadFailed("", "describe tree root", info.error());
    }
    return std::make_pair(*h, std::move(info).value());
  };

  // CreateFileW opens a directory only with backup semantics. The second flag shows a link at the
  // root as a link instead of following it.
  ZV_ASSIGN_OR_RETURN(auto first, open(kFlagBackupSemantics | kFlagOpenReparsePoint));
  auto [h, info] = std::move(first);
  const WinSys* w = SysOf(info);
  Classification c = Typ(*w);
  if (c.type != ModeDir) {
    p.CloseHandle(h);
    return RootNotPlainDir(WindowsEntryType(info).value().reason);
  }
  // w points into the WinSys held by info, so it must not be used once info is replaced below.
  if (w->attrs & kAttrReparsePoint) {
    // A directory behind a reparse point that is no link: open it again
    // through its handler and keep that handle only if it is the same object.
    auto second = open(kFlagBackupSemantics);
    p.CloseHandle(h);
    if (!second.ok()) return second.error();
    bool same = SameWindowsFile(info, second->second);
    // The second handle and its description take over before the verdict, so a single close is
    // enough when the objects differ.
    h = second->first;
    info = std::move(second->second);
    if (!same) {
      p.CloseHandle(h);
      return MakeError(std::string(kCodeUnsupportedEntry), "",
                       "tree root changed after it was checked");
    }
  }
  auto refusal = StreamRefusal(p, h);
  if (!refusal.ok()) {
    p.CloseHandle(h);
    return ReadFailed("", "list data streams of tree root", refusal.error());
  }
  OpenedTree tree;
  // From here the WinDir owns the handle and closes it when the tree is destroyed.
  tree.root = std::make_unique<WinDir>(p, h, std::move(refusal).value());
  tree.options.mode = std::move(mode);
  tree.options.assumeModes = true;
  tree.options.entryType = WindowsEntryType;
  tree.options.sameFile = SameWindowsFile;
  tree.options.streamRefusal = WindowsStreamRefusal;
  return tree;
}

}  // namespace zv::skilltree::win
