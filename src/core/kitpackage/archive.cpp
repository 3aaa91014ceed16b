#include "core/kitpackage/archive.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/errors/error.h"
#include "base/strutil/strutil.h"
#include "core/remote_registry/registry.h"
#include "install/skilltree/tree.h"
#include "platform/fsutil/errors.h"

namespace zv::kitpackage {

namespace {

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// Opens path for reading without blocking and without following a final
// link, and checks it is a regular file; st gets its status.
Result<int> OpenRegular(const std::string& path, struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int code = errno;
    if (code == ELOOP) return Error::New(fmt::format("{} is not a regular file", path));
    return fsutil::NewPathError("open", path, fsutil::Errno(code));
  }
  if (::fstat(fd, &st) != 0) {
    int code = errno;
    ::close(fd);
    return fsutil::NewPathError("stat", path, fsutil::Errno(code));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::New(fmt::format("{} is not a regular file", path));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

using DigestPtr = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;

DigestPtr NewSha256() {
  DigestPtr md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  return md;
}

std::string FinishSha256(EVP_MD_CTX* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  return skilltree::HexLower(digest, len);
}

// The archive's pieces, read into a ring of slots and hashed on a worker
// thread while the reader inflates them, so hashing costs no time of its
// own. A slot is refilled only once the worker has hashed it; the caller is
// done with a piece before it reads the next. Without a worker (a thread
// that cannot be started) each piece is hashed as it is read.
class RingHasher {
 public:
  static constexpr size_t kSlots = 4;
  // Small enough that each piece is hashed and inflated while it is still
  // in the processor's cache.
  static constexpr size_t kSlotBytes = 256 << 10;

  RingHasher() : md_(NewSha256()) {
    for (std::string& s : slots_) s.resize(kSlotBytes);
    try {
      worker_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // Hashed inline instead.
    }
  }
  ~RingHasher() { Stop(); }
  RingHasher(const RingHasher&) = delete;
  RingHasher& operator=(const RingHasher&) = delete;

  // Where to read the next piece: a slot the worker is done with.
  char* Slot() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return filled_ - hashed_ < kSlots; });
    return slots_[filled_ % kSlots].data();
  }
  // The n bytes just read into slot(): hashed now or by the worker.
  void Add(size_t n) {
    if (!worker_.joinable()) {
      EVP_DigestUpdate(md_.get(), slots_[filled_ % kSlots].data(), n);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      sizes_[filled_ % kSlots] = n;
      ++filled_;
    }
    cv_.notify_all();
  }
  // The digest of every piece added, once the worker has hashed them all.
  std::string finish() {
    Stop();
    return FinishSha256(md_.get());
  }

 private:
  void Run() {
    for (;;) {
      size_t at = 0, n = 0;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return hashed_ < filled_ || done_; });
        if (hashed_ == filled_) return;  // done, and nothing left
        at = hashed_ % kSlots;
        n = sizes_[at];
      }
      EVP_DigestUpdate(md_.get(), slots_[at].data(), n);
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++hashed_;
      }
      cv_.notify_all();
    }
  }
  void Stop() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  DigestPtr md_;
  std::array<std::string, kSlots> slots_;
  std::array<size_t, kSlots> sizes_{};
  std::mutex mu_;
  std::condition_variable cv_;
  size_t filled_ = 0;  // pieces handed over
  size_t hashed_ = 0;  // pieces the worker has hashed
  bool done_ = false;
  std::thread worker_;
};

Error Exceeds(const std::string& path, int64_t limit) {
  return Errorf("{}: {} exceeds {} bytes", remote_registry::ErrInvalidArtifact(), path, limit);
}

// The sidecar's digest: its first field, 64 lower-case hex digits.
Result<std::string> ReadSidecarDigest(const std::string& path) {
  auto sidecar = ReadBoundedFile(path + ".sha256", kMaxSidecarBytes);
  if (!sidecar.ok()) return Errorf("neutral package: read checksum sidecar: {}", sidecar.error());
  std::vector<std::string> fields = strutil::Fields(*sidecar);
  if (fields.empty() || !skilltree::IsLowerHex64(fields[0]))
    return Errorf("{}: neutral package checksum sidecar has no sha256 digest",
                  remote_registry::ErrInvalidArtifact());
  return fields[0];
}

Error DigestMismatch(const std::string& got, const std::string& want) {
  return Errorf("{}: neutral package sha256 {} does not match its checksum sidecar {}",
                remote_registry::ErrInvalidArtifact(), got, want);
}

}  // namespace

Result<std::string> ReadBoundedFile(const std::string& path, int64_t limit, std::string* sha256) {
  struct stat st {};
  auto fd = OpenRegular(path, st);
  if (!fd.ok()) return fd.error();
  FdCloser closer{*fd};

  DigestPtr md(nullptr, EVP_MD_CTX_free);
  if (sha256 != nullptr) md = NewSha256();
  const size_t want = static_cast<size_t>(limit < 0 ? 0 : limit) + 1;
  std::string out;
  // The status gives the size to expect; growing stays possible for files
  // that change while being read.
  out.resize(std::min<size_t>(want, static_cast<size_t>(st.st_size) + 1));
  if (out.empty()) out.resize(1);
  size_t have = 0;
  while (have < want) {
    if (have == out.size()) out.resize(std::min(want, out.size() * 2));
    ssize_t n = ::read(*fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fsutil::NewPathError("read", path, fsutil::Errno(errno));
    }
    if (n == 0) break;
    if (md) EVP_DigestUpdate(md.get(), out.data() + have, static_cast<size_t>(n));
    have += static_cast<size_t>(n);
  }
  if (have > static_cast<size_t>(limit)) return Exceeds(path, limit);
  out.resize(have);
  if (md) *sha256 = FinishSha256(md.get());
  return out;
}

Result<VerifiedArchive> ReadVerifiedNeutralArchive(const std::string& path) {
  auto want = ReadSidecarDigest(path);
  if (!want.ok()) return want.error();
  VerifiedArchive out;
  auto bytes = ReadBoundedFile(path, kMaxNeutralArchiveBytes, &out.sha256);
  if (!bytes.ok()) return Errorf("neutral package: read archive: {}", bytes.error());
  if (out.sha256 != *want) return DigestMismatch(out.sha256, *want);
  out.bytes = std::move(bytes).value();
  return out;
}

Result<std::string> StreamVerifiedNeutralArchive(
    const std::string& path, const std::function<void(std::string_view)>& consume) {
  auto want = ReadSidecarDigest(path);
  if (!want.ok()) return want.error();
  auto readArchive = [&]() -> Result<std::string> {
    struct stat st {};
    auto fd = OpenRegular(path, st);
    if (!fd.ok()) return fd.error();
    FdCloser closer{*fd};
    RingHasher hasher;
    const int64_t limit = kMaxNeutralArchiveBytes;
    int64_t have = 0;
    while (have <= limit) {
      size_t room = static_cast<size_t>(
          std::min<int64_t>(static_cast<int64_t>(RingHasher::kSlotBytes), limit + 1 - have));
      char* piece = hasher.Slot();
      ssize_t n = ::read(*fd, piece, room);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fsutil::NewPathError("read", path, fsutil::Errno(errno));
      }
      if (n == 0) break;
      hasher.Add(static_cast<size_t>(n));
      consume(std::string_view(piece, static_cast<size_t>(n)));
      have += n;
    }
    if (have > limit) return Exceeds(path, limit);
    return hasher.finish();
  };
  auto digest = readArchive();
  if (!digest.ok()) return Errorf("neutral package: read archive: {}", digest.error());
  if (*digest != *want) return DigestMismatch(*digest, *want);
  return digest;
}

}  // namespace zv::kitpackage
