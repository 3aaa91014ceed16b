// Small helpers the snapshot operations share: joined errors, identities,
// the mode text, recursive removal that never follows a link, and the
// leftover markers of interrupted work.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/modetext.h"
#include "platform/fsutil/root.h"

namespace zv::backups {

// Several failures as one: the messages one per line; each stays findable
// by errors::Is and errors::As. Empty errors are dropped; none gives none.
Error JoinErrors(std::vector<Error> errs);

// The identity of a file system object.
struct Identity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const Identity&) const = default;
};
Identity IdentityOf(const fsutil::FileInfo& fi);

using fsutil::ModeText;

// Removes path and everything below it without following any link; a
// missing path is no failure.
Error RemoveAll(const std::string& path);
// The same for rel below an anchored root; links are removed, never followed.
Error RemoveAllInRoot(const fsutil::Root& root, std::string_view rel);

// An exclusive flock(2) held on an open descriptor while interrupted work
// could still be running; leftovers whose lock can be taken belong to a
// process that ended.
bool TryLockFd(int fd);
bool LockFd(int fd);

// Bytes from the system's cryptographic random source.
Error RandomBytes(void* out, size_t n);
// A cryptographically random 64-bit value.
Result<uint64_t> RandomU64();

// The running SHA-256 lives in digest; backups names it as its own.
using digest::Sha256;

// The entry names of a directory (without "." and ".."), sorted by byte
// order. Failures are path errors; a missing directory reports ENOENT.
Result<std::vector<std::string>> SortedDirNames(const std::string& dir);

}  // namespace zv::backups
