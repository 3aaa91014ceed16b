// Source fingerprints, change classes and the guarded re-open of a source.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/digest/sha256.h"
#include "platform/fsutil/errors.h"
#include "insight/operationalingest/ingest.h"

namespace zv::operationalingest {

namespace {

// The stored sentinels depend on this length. With another value, the heads of unchanged longer
// files would no longer match and they would be classified as "replaced".
constexpr int64_t kSentinelBytes = 64;

Error NotRegular(const std::string& path) {
  return Errorf("{}: {} is not a regular file", ErrUnsafeSource(), path);
}

Result<int> OpenReadOnly(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; links in the
  // folders above it are still followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fsutil::NewPathError("open", path, fsutil::Errno(errno));
  return fd;
}

// Closes the descriptor on each way out, including the early returns hidden in the ZV_ macros. A
// copy would close it twice.
struct FD {
  int fd;
  ~FD() { ::close(fd); }
};

// Up to n bytes at offset; fewer only at the end of the file.
Result<std::string> ReadAt(int fd, const std::string& path, int64_t offset, int64_t n) {
  std::string out(static_cast<size_t>(n), '\0');
  size_t got = 0;
  while (got < out.size()) {
    // pread may return fewer bytes than asked for, so the loop continues behind what it has.
    ssize_t r = ::pread(fd, out.data() + got, out.size() - got, offset + static_cast<int64_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fsutil::NewPathError("read", path, fsutil::Errno(errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

}  // namespace

const Error& ErrUnsafeSource() {
  static const Error e = Error::Sentinel("operationalingest: unsafe source");
  return e;
}

std::string SentinelHash(std::string_view bytes) {
  digest::Sha256 h;
  h.Update(bytes);
  return h.HexDigest();
}

Result<std::pair<std::string, std::string>> ReadHeadTailSentinels(const std::string& path,
                                                                  int64_t size) {
  ZV_ASSIGN_OR_RETURN(int fd, OpenReadOnly(path));
  FD closer{fd};
  ZV_ASSIGN_OR_RETURN(std::string head, ReadAt(fd, path, 0, kSentinelBytes));
  std::string h = SentinelHash(head);
  // A short file has one hash for both ends. At 100 bytes the head covers bytes 0 to 63 and the
  // tail 36 to 99, so the two overlap.
  if (size <= kSentinelBytes) return std::make_pair(h, h);
  ZV_ASSIGN_OR_RETURN(std::string tail, ReadAt(fd, path, size - kSentinelBytes, kSentinelBytes));
  return std::make_pair(h, SentinelHash(tail));
}

Result<Fingerprint> ComputeFingerprint(const std::string& path, const fsutil::FileInfo& info) {
  if (!info.IsRegular()) return NotRegular(path);
  ZV_ASSIGN_OR_RETURN(auto sentinels, ReadHeadTailSentinels(path, info.size));
  Fingerprint fp;
  fp.SizeBytes = info.size;
  fp.ModTimeUnixNano =
      std::chrono::duration_cast<std::chrono::nanoseconds>(info.mtime.time_since_epoch()).count();
  fp.HeadSentinel = std::move(sentinels.first);
  fp.TailSentinel = std::move(sentinels.second);
  return fp;
}

Result<std::string> SentinelEndingAt(const std::string& path, int64_t end) {
  ZV_ASSIGN_OR_RETURN(int fd, OpenReadOnly(path));
  FD closer{fd};
  const int64_t start = end > kSentinelBytes ? end - kSentinelBytes : 0;
  ZV_ASSIGN_OR_RETURN(std::string bytes, ReadAt(fd, path, start, end - start));
  return SentinelHash(bytes);
}

// The order of the tests matters, as the first match wins. The parser version comes before any
// look at the content, because a new parser has to read even a file whose bytes are the same.
std::string Classify(const Fingerprint& now, uint32_t parser_version, const Checkpoint& stored) {
  const Fingerprint& old = stored.FP;
  if (old.SizeBytes == 0 && old.ModTimeUnixNano == 0 && old.PhysicalID.empty() &&
      old.HeadSentinel.empty())
    return "new";
  if (parser_version != stored.ParserVersion) return "parser-version-bump";
  if (!now.PhysicalID.empty() && !old.PhysicalID.empty() && now.PhysicalID != old.PhysicalID)
    return "replaced";
  if (now.SizeBytes < old.SizeBytes) return "truncated";
  // The modification time is left out, so a file that was merely touched stays "unchanged".
  if (now.SizeBytes == old.SizeBytes && now.HeadSentinel == old.HeadSentinel &&
      now.TailSentinel == old.TailSentinel)
    return "unchanged";
  // The size is the same or larger here. An equal size with another tail also lands here, and
  // ConfirmAppended then finds the old tail gone, which makes it "replaced".
  if (now.HeadSentinel == old.HeadSentinel) return "appended";
  // A file that grows from 40 to 100 bytes ends here too: its old head hash covered 40 bytes and
  // the new one covers 64, so they differ and the file is read from the start.
  return "replaced";
}

Result<bool> ConfirmAppended(const std::string& path, const Checkpoint& stored) {
  // At 64 bytes or fewer the head already covered every old byte.
  if (stored.FP.SizeBytes <= kSentinelBytes) return true;
  // For a file that grew from 500 to 700 bytes this hashes bytes 436 to 499, the same ones the
  // stored tail covered.
  ZV_ASSIGN_OR_RETURN(std::string tail, SentinelEndingAt(path, stored.FP.SizeBytes));
  return tail == stored.FP.TailSentinel;
}

BoundedReader::~BoundedReader() { ::close(fd_); }

Result<size_t> BoundedReader::Read(char* buf, size_t n) {
  if (remaining_ == 0) return size_t{0};
  if (remaining_ > 0 && static_cast<int64_t>(n) > remaining_) n = static_cast<size_t>(remaining_);
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fsutil::Errno(errno);
    // Only a bounded range counts down; a negative value must stay negative, since 0 means the
    // range is used up. With 10 bytes left, a request for 4096 is cut to 10, and if 6 arrive, 4
    // remain.
    if (remaining_ > 0) remaining_ -= r;
    return static_cast<size_t>(r);
  }
}

Result<std::unique_ptr<BoundedReader>> ReopenBoundedFile(const std::string& path, int64_t offset,
                                                         int64_t length) {
  // The type is checked before the open because opening a FIFO for reading would block until a
  // writer appears.
  ZV_ASSIGN_OR_RETURN(fsutil::FileInfo info, fsutil::Lstat(path));
  if (!info.IsRegular()) return NotRegular(path);
  ZV_ASSIGN_OR_RETURN(int fd, OpenReadOnly(path));
  if (offset > 0 && ::lseek(fd, offset, SEEK_SET) < 0) {
    // The error is built before the close, which could change errno. No reader owns the descriptor
    // yet, so it is closed by hand.
    Error e = fsutil::NewPathError("seek", path, fsutil::Errno(errno));
    ::close(fd);
    return e;
  }
  // A length of 0 or less becomes -1, because Read takes 0 for an exhausted range. The reader owns
  // the descriptor from here on.
  return std::make_unique<BoundedReader>(fd, length > 0 ? length : -1);
}

}  // namespace zv::operationalingest
