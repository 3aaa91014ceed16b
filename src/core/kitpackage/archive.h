// Reading a neutral kit archive and proving it matches its ".sha256"
// sidecar. The sidecar proves integrity, not origin: it catches a damaged
// or swapped archive only when the sidecar itself came from a trusted place.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/errors/result.h"

namespace zv::kitpackage {

inline constexpr int64_t kMaxNeutralArchiveBytes = 64LL << 20;
inline constexpr int64_t kMaxSidecarBytes = 4096;

struct VerifiedArchive {
  std::string bytes;
  std::string sha256;  // 64 lower-case hex digits
};

// The bytes of the regular file at path, at most limit of them. The file is
// opened without blocking and without following a final link, and checked to
// be a regular file before anything is read (a FIFO or device would
// otherwise hang or stream forever). With sha256 set, the content's digest
// is computed while it is read.
Result<std::string> ReadBoundedFile(const std::string& path, int64_t limit,
                                    std::string* sha256 = nullptr);

// Reads <path>.sha256 and the archive once, hashing while reading.
Result<VerifiedArchive> ReadVerifiedNeutralArchive(const std::string& path);

// The same checks, in the same order and with the same errors, without
// holding the archive: it is read once in pieces, each handed to consume
// (which may inflate it) while another thread hashes it, and consume is
// done with a piece before the next is read. Gives the verified digest. Whatever consume made of the bytes is to be trusted
// only when the digest is given.
Result<std::string> StreamVerifiedNeutralArchive(
    const std::string& path, const std::function<void(std::string_view)>& consume);

}  // namespace zv::kitpackage
