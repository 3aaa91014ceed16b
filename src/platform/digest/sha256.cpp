// SHA256_Init and its kin are deprecated in OpenSSL 3 (see Sha256).
#define OPENSSL_SUPPRESS_DEPRECATED

#include "platform/digest/sha256.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/fsutil/errors.h"

namespace zv::digest {

// OpenSSL's SHA-256 functions of its own, not the digest found through a
// provider (EVP): the first provider lookup in a process builds the
// library's whole table of algorithms, about 2 ms, which a command that
// only hashes files pays for nothing. The functions are the same code
// (the processor's SHA instructions where it has them); OpenSSL 3 keeps
// them as deprecated, not removed.
Sha256::Sha256() : ctx_(new SHA256_CTX) { SHA256_Init(static_cast<SHA256_CTX*>(ctx_)); }

Sha256::~Sha256() { delete static_cast<SHA256_CTX*>(ctx_); }

void Sha256::Update(const void* data, size_t n) {
  SHA256_Update(static_cast<SHA256_CTX*>(ctx_), data, n);
}

std::string Sha256::HexDigest() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, static_cast<SHA256_CTX*>(ctx_));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * SHA256_DIGEST_LENGTH, '0');
  for (size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

Result<std::string> Sha256Fd(int fd, const std::string& name) {
  Sha256 h;
  static constexpr size_t kChunk = 1 << 20;
  // One uninitialised buffer per thread: zeroing a fresh megabyte for every
  // file cost more than hashing the small files most callers hash.
  thread_local std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fsutil::NewPathError("read", name, fsutil::Errno(errno));
    }
    if (n == 0) break;
    h.Update(buf.get(), static_cast<size_t>(n));
  }
  return h.HexDigest();
}

Result<std::string> Sha256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fsutil::NewPathError("open", path, fsutil::Errno(errno));
  auto sum = Sha256Fd(fd, path);
  ::close(fd);
  return sum;
}

}  // namespace zv::digest
