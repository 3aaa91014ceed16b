/*
 * Computes SHA-256 digests as lower-case hex, from bytes in memory or from a file. Sha256File
 * opens a path and hands the descriptor to Sha256Fd, which feeds a Sha256 object chunk by chunk
 * and then takes its HexDigest.
 */
#include "runtime/digest/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "runtime/fsutil/errors.h"

namespace zv::digest {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::Update(const void* data, size_t n) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n);
}

// Finishing closes the OpenSSL context to further input, so this is called once, after the last
// Update.
std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &len);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: byte 0xa3 gives index 10, then 3, hence "a3".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// Hashes from the descriptor's current offset to end of file and leaves it open; name serves only
// the error text.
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
  // Held in a variable so that the descriptor is closed on failure as well.
  auto sum = Sha256Fd(fd, path);
  ::close(fd);
  return sum;
}

}  // namespace zv::digest
