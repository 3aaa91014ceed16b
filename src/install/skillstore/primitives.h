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
std::string RandomHex(size_t bytes);
std::string NewTxId();
// ".zv-tmp." and 32 hexadecimal digits.
std::string NewTempName();
// The 64 hexadecimal digits of "sha256:<hex>", or
// "skillstore: digest <q> is not sha256:<64 lowercase hex>".
Result<std::string> DigestHex(std::string_view digest);
// (parent, last) of a "/" path; the parent is "." without a "/".
std::pair<std::string, std::string> SplitRel(std::string_view rel);

bool IsTxId(std::string_view s);
bool IsHex64(std::string_view s);
bool IsDigest(std::string_view s);
bool IsTempName(std::string_view s);
bool IsPerm(std::string_view s);
bool IsRootIdentity(std::string_view s);

// The folder rel below home (created with 0755 on request).
Result<Root> OpenDir(const std::string& home, std::string_view rel, bool create);
// The folder rel below an open root.
Result<Root> OpenSub(const Root& root, std::string_view rel, bool create);
// A path-traversal refusal turned into "target.link_refused"; other errors
// unchanged.
zv::Error LinkRefused(const std::string& path, const zv::Error& err);

enum class ObsKind { Absent, File, Directory, Link, FileInTheWay };
struct Observation {
  ObsKind kind = ObsKind::Absent;
  std::string content;  // File
  std::string sha256;   // File
  uint32_t perm = 0;    // File, Directory
};
Result<Observation> Observe(const Root& root, std::string_view rel);
ObsKind BlockingKind(const Root& root, std::string_view dir);
Result<Observation> ObserveLeaf(const Root& dir, std::string_view name);
struct Regular {
  std::string content;
  uint32_t perm = 0;
};
Result<Regular> ReadRegular(const Root& dir, std::string_view name);
// Formerly `readAll`.
Result<std::string> ReadContent(const Root& root, std::string_view rel);
std::string Sha256Hex(std::string_view data);

// Creates name with content and perm durably; an existing name fails with
// the already-exists error; any other failure removes the partial file.
zv::Error WriteExclusive(const Root& dir, std::string_view name, std::string_view content,
                         uint32_t perm);
// WriteExclusive, flushing the file only with sync (a caller that flushes
// the whole file system afterwards passes false).
zv::Error WriteTemp(const Root& dir, std::string_view name, std::string_view content,
                    uint32_t perm, bool sync);
// Gives a file just created with perm its exact permission bits, which the
// umask may have narrowed; no chmod when it left them all.
zv::Error SetCreatedPerm(fsutil::File& f, uint32_t perm);
// Whether SyncFileSystem flushes a whole file system here (Linux).
bool FileSystemSyncAvailable();
// Every write to the file system that holds the open folder fd is durable
// once this returns.
zv::Error SyncFileSystem(int fd, const std::string& name);
void ClearReadOnly(const Root& dir, std::string_view name);
zv::Error RemoveFile(const Root& dir, std::string_view name);
zv::Error RemoveTree(const Root& dir, std::string_view name);
// Formerly `listNames`.
Result<std::vector<std::string>> ListNamesIn(const Root& dir);
// The names sorted in byte order.
Result<std::vector<std::string>> SortedNames(const Root& dir);
// Removes the folder name when it is empty (a missing one counts as removed);
// one still holding something is false without error (formerly
// `removeEmptyDir`).
Result<bool> RemoveEmptyDir(const Root& dir, std::string_view name);
zv::Error SyncFile(int fd, const std::string& name);
// Flushes the entries of the folder rel below root; a missing folder is
// success.
zv::Error SyncDirOf(const Root& root, std::string_view rel);
// Every earlier write below these folders is durable once this returns.
zv::Error FullBarrier(const std::vector<std::string>& paths);
// "posix:dev-<16 hex>:<inode>".
// Formerly `rootIdentity`.
Result<std::string> ReadRootIdentity(const Root& root);
// The Windows forms, from what the system reports of the folder: with the
// extended file id, "win:" and the 64-bit volume serial and the 16 bytes of
// the file id in reverse of their stored order; without it (or when that id
// is all zero), "win32:" and the 32-bit serial and the 64-bit file index.
std::string WindowsRootIdentity(uint64_t volume_serial, const std::array<uint8_t, 16>& file_id);
std::string Windows32RootIdentity(uint32_t volume_serial, uint64_t file_index);

}  // namespace zv::skillstore
