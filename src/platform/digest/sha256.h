// SHA-256 over streams and files, as 64 lower-case hexadecimal digits.
//
// File hashing for stores and snapshots is platform/digest (SHA-256 over
// OpenSSL); backups::Sha256 is the same class, and the install transaction's
// digests go through it too. It calls OpenSSL's own SHA-256 functions
// (deprecated in OpenSSL 3, not removed), not a digest found through a
// provider: the first provider lookup in a process builds OpenSSL's whole
// table of algorithms, about 2 ms that a command which only hashes files would
// pay for nothing. Keyed and signing uses (HMAC, HKDF, signatures) stay on
// EVP.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/errors/result.h"

namespace zv::digest {

// A running SHA-256 whose digest is 64 lower-case hex digits.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, size_t n);
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  // The digest of everything so far; call once.
  std::string HexDigest();

 private:
  void* ctx_;
};

// The digest of data.
std::string Sha256Hex(std::string_view data);

// The digest of the bytes of the file at path (following links), read in
// chunks. Open and read failures are path errors.
Result<std::string> Sha256File(const std::string& path);

// The digest of what is left to read of the open file fd (not closed
// here); name is for the error.
Result<std::string> Sha256Fd(int fd, const std::string& name);

}  // namespace zv::digest
