#include "core/kitpackage/archive.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "base/errors/error.h"
#include "base/strutil/strutil.h"
#include "core/remote_registry/registry.h"
#include "runtime/skilltree/tree.h"
#include "runtime/fsutil/errors.h"

namespace zv::kitpackage {

Result<std::string> readBoundedFile(const std::string& path, int64_t limit, std::string* sha256) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int code = errno;
    if (code == ELOOP) return Error::New(fmt::format("{} is not a regular file", path));
    return fsutil::NewPathError("open", path, fsutil::Errno(code));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fsutil::NewPathError("stat", path, fsutil::Errno(errno));
  if (!S_ISREG(st.st_mode)) return Error::New(fmt::format("{} is not a regular file", path));
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(nullptr, EVP_MD_CTX_free);
  if (sha256 != nullptr) {
    md.reset(EVP_MD_CTX_new());
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  }
  const size_t want = static_cast<size_t>(limit < 0 ? 0 : limit) + 1;
  std::string out;
  // The status gives the size to expect; growing stays possible for files
  // that change while being read.
  out.resize(std::min<size_t>(want, static_cast<size_t>(st.st_size) + 1));
  if (out.empty()) out.resize(1);
  size_t have = 0;
  while (have < want) {
    if (have == out.size()) out.resize(std::min(want, out.size() * 2));
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fsutil::NewPathError("read", path, fsutil::Errno(errno));
    }
    if (n == 0) break;
    if (md) EVP_DigestUpdate(md.get(), out.data() + have, static_cast<size_t>(n));
    have += static_cast<size_t>(n);
  }
  if (have > static_cast<size_t>(limit))
    return Errorf("{}: {} exceeds {} bytes", remote_registry::ErrInvalidArtifact(), path, limit);
  out.resize(have);
  if (md) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(md.get(), digest, &len);
    *sha256 = skilltree::HexLower(digest, len);
  }
  return out;
}

Result<VerifiedArchive> readVerifiedNeutralArchive(const std::string& path) {
  auto sidecar = readBoundedFile(path + ".sha256", kMaxSidecarBytes);
  if (!sidecar.ok()) return Errorf("neutral package: read checksum sidecar: {}", sidecar.error());
  std::vector<std::string> fields = strutil::Fields(*sidecar);
  if (fields.empty() || !skilltree::isLowerHex64(fields[0]))
    return Errorf("{}: neutral package checksum sidecar has no sha256 digest",
                  remote_registry::ErrInvalidArtifact());
  VerifiedArchive out;
  auto bytes = readBoundedFile(path, kMaxNeutralArchiveBytes, &out.sha256);
  if (!bytes.ok()) return Errorf("neutral package: read archive: {}", bytes.error());
  if (out.sha256 != fields[0])
    return Errorf("{}: neutral package sha256 {} does not match its checksum sidecar {}",
                  remote_registry::ErrInvalidArtifact(), out.sha256, fields[0]);
  out.bytes = std::move(bytes).value();
  return out;
}

}  // namespace zv::kitpackage
