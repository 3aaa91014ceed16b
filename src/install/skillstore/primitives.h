// The file primitives every store operation goes through.
//
// Every path is reached from an opened root, one component at a time,
// without following links; new files are created exclusively, flushed and
// only then moved into place; read-only files are made writable just before
// they are removed; removals never leave the anchored root.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/result.h"
#include "platform/fsutil/root.h"

namespace zv::skillstore {

using fsutil::Root;

// Random lowercase hexadecimal digits from bytes*2 random bytes.
std::string randomHex(size_t bytes);
std::string newTxID();
// ".zv-tmp." and 32 hexadecimal digits.
std::string newTempName();
// The 64 hexadecimal digits of "sha256:<hex>", or
// "skillstore: digest <q> is not sha256:<64 lowercase hex>".
Result<std::string> digestHex(std::string_view digest);
// (parent, last) of a "/" path; the parent is "." without a "/".
std::pair<std::string, std::string> splitRel(std::string_view rel);

bool isTxID(std::string_view s);
bool isHex64(std::string_view s);
bool isDigest(std::string_view s);
bool isTempName(std::string_view s);
bool isPerm(std::string_view s);
bool isRootIdentity(std::string_view s);

// The folder rel below home (created with 0755 on request).
Result<Root> openDir(const std::string& home, std::string_view rel, bool create);
// The folder rel below an open root.
Result<Root> openSub(const Root& root, std::string_view rel, bool create);
// A path-traversal refusal turned into "target.link_refused"; other errors
// unchanged.
zv::Error linkRefused(const std::string& path, const zv::Error& err);

enum class ObsKind { Absent, File, Directory, Link, FileInTheWay };
struct Observation {
  ObsKind kind = ObsKind::Absent;
  std::string content;  // File
  std::string sha256;   // File
  uint32_t perm = 0;    // File, Directory
};
Result<Observation> observe(const Root& root, std::string_view rel);
ObsKind blockingKind(const Root& root, std::string_view dir);
Result<Observation> observeLeaf(const Root& dir, std::string_view name);
struct Regular {
  std::string content;
  uint32_t perm = 0;
};
Result<Regular> readRegular(const Root& dir, std::string_view name);
Result<std::string> readAll(const Root& root, std::string_view rel);
std::string sha256Hex(std::string_view data);

// Creates name with content and perm durably; an existing name fails with
// the already-exists error; any other failure removes the partial file.
zv::Error writeExclusive(const Root& dir, std::string_view name, std::string_view content,
                         uint32_t perm);
// writeExclusive, flushing the file only with sync (a caller that flushes
// the whole file system afterwards passes false).
zv::Error writeTemp(const Root& dir, std::string_view name, std::string_view content,
                    uint32_t perm, bool sync);
// Gives a file just created with perm its exact permission bits, which the
// umask may have narrowed; no chmod when it left them all.
zv::Error setCreatedPerm(fsutil::File& f, uint32_t perm);
// Whether syncFileSystem flushes a whole file system here (Linux).
bool fileSystemSyncAvailable();
// Every write to the file system that holds the open folder fd is durable
// once this returns.
zv::Error syncFileSystem(int fd, const std::string& name);
void clearReadOnly(const Root& dir, std::string_view name);
zv::Error removeFile(const Root& dir, std::string_view name);
zv::Error removeTree(const Root& dir, std::string_view name);
Result<std::vector<std::string>> listNames(const Root& dir);
// The names sorted in byte order.
Result<std::vector<std::string>> sortedNames(const Root& dir);
Result<bool> removeEmptyDir(const Root& dir, std::string_view name);
zv::Error syncFile(int fd, const std::string& name);
// Flushes the entries of the folder rel below root; a missing folder is
// success.
zv::Error syncDirOf(const Root& root, std::string_view rel);
// Every earlier write below these folders is durable once this returns.
zv::Error fullBarrier(const std::vector<std::string>& paths);
// "posix:dev-<16 hex>:<inode>".
Result<std::string> rootIdentity(const Root& root);
// The Windows forms, from what the system reports of the folder: with the
// extended file id, "win:" and the 64-bit volume serial and the 16 bytes of
// the file id in reverse of their stored order; without it (or when that id
// is all zero), "win32:" and the 32-bit serial and the 64-bit file index.
std::string windowsRootIdentity(uint64_t volume_serial, const std::array<uint8_t, 16>& file_id);
std::string windows32RootIdentity(uint32_t volume_serial, uint64_t file_index);

}  // namespace zv::skillstore
