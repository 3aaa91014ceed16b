// Whole-file replaces that a reader, another process or a crash never sees
// half done.
//
// Every write goes to a temporary sibling named ".zv-tmp." + the destination
// name + ".tmp-" + a random decimal number, created exclusively (with mode
// 0600, or for WriteFileAtomic and WriteFileAtomicNoFollow with the file's
// own permission bits less the umask), and is then renamed over the
// destination. A process that dies in
// between leaves only that sibling; the first write into the same directory
// by a later process removes it once it is an hour old.
//
// A single file is replaced with fsutil's atomic write (temporary file,
// rename); the durable form also flushes the file and its folder. A writer
// that has just seen nothing at the name (the Codex emitter's managed writes)
// uses WriteNewFileAtomicNoFollow: the bytes go into an unnamed file of the
// folder (O_TMPFILE), which is linked in under the name once complete (by its
// descriptor, where the kernel allows that without privilege, since 6.10; else
// by its /proc name, a walk that costs about as much as the link). The name
// shows the whole file or nothing, as with the rename, a crash leaves no
// temporary behind, and the folder's entries change once instead of three
// times: in a folder of 500 hook scripts each change is a search of the whole
// folder where the file system keeps no folder index, a large part of an
// install's kernel time. Anything at the name by then, or a file system
// without unnamed files, sends the write the ordinary way.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"

namespace zv::parallel {
class Background;
}  // namespace zv::parallel

namespace zv::fsutil {

inline constexpr std::string_view kAtomicTempPrefix = ".zv-tmp.";

// Replaces the file at path with data and the permission mode. A destination
// that is a symbolic link stays a link: its target is replaced. The leaf name
// must pass the Windows name rules. Failures come back unchanged (no prefix);
// the temporary file is removed.
Error WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode);

// Like WriteFileAtomic, but the destination itself is replaced: a link
// found there (or planted since the caller looked) is replaced by the new
// file, never followed. For writers that have already refused a link there.
Error WriteFileAtomicNoFollow(const std::string& path, std::string_view data, uint32_t mode);

// WriteFileAtomicNoFollow for a destination the caller has just seen
// missing. The bytes go into an unnamed file in the destination's folder,
// which is linked in under the name once complete: the name never shows a
// part of them, a process that dies first leaves nothing behind, and the
// folder gets one new entry instead of a temporary one renamed. A name that
// appeared since, a file system without unnamed files, or any other failure
// of that route takes WriteFileAtomicNoFollow's (temporary sibling renamed
// over the name), whose result is then the write's. With written, the new
// file as it stands once linked in is described there, from its own
// descriptor; a write that took the ordinary way leaves it untouched.
Error WriteNewFileAtomicNoFollow(const std::string& path, std::string_view data, uint32_t mode,
                                 FileInfo* written = nullptr);

// Tells the stale sweep that the caller has just made dir itself, empty: the
// first write into it has no old temporaries to look for.
void NoteFreshDirectory(const std::string& dir);

// Like WriteFileAtomic for documents whose loss or redirection would corrupt
// state: a link at the destination is refused, the data is flushed to disk
// before the rename and the directory after it. Failures read
// "atomic durable write: <step>: <cause>".
Error WriteFileAtomicDurable(const std::string& path, std::string_view data, uint32_t mode);

// A temporary sibling created inside an anchored root, open for writing. The
// caller writes and closes it, renames `rel` over the destination (with
// RenameReplacingInRoot or a no-replace rename) and removes `rel` through the
// root on every failure.
struct RootTemp {
  File file;
  std::string rel;
};
Result<RootTemp> CreateAtomicTempInRoot(const Root& root, std::string_view rel_dir,
                                        std::string_view base);

// True for names longer than 8 bytes that begin with ".zv-tmp." (listings
// skip them).
bool IsAtomicTempName(std::string_view name);
// The names the stale sweep may remove: ".zv-tmp." + a non-empty base +
// ".tmp-" + decimal digits.
// Formerly isUniqueAtomicTempName.
bool IsUniqueAtomicTempName(std::string_view name);

// The replacing rename. Failures are link errors with the operation "rename".
Error RenameReplacing(const std::string& old_path, const std::string& new_path);
// The replacing rename inside an anchored root, under the retry policy.
Error RenameReplacingInRoot(const Root& root, std::string_view old_rel, std::string_view new_rel);

// While one is alive, the two replacing renames above keep the file they
// replace open (a handle on the name only) until the last hold ends,
// instead of freeing it in the rename. Freeing a file whose data the kernel
// is still writing out waits for that writeback to finish, and a flush of
// the whole file system started beside the writer (the install
// transaction's) puts every earlier write in that state: each rename over a
// file written earlier in the same run would wait for the flush. A hold
// ends after that flush, when the files are written out and freeing them
// waits for nothing. Only regular files of at most kMaxReplacedFileHeldBytes
// are held (the small records a run rewrites; the space of a large one is
// not kept from the disk for the run), and at most kMaxReplacedFilesHeld of
// them; the others are freed at once, as without a hold. A hold made with a
// larger limit keeps up to that many while it is alive (never more than a
// quarter of the descriptors the process may open): a run that replaces
// many files at once lets them all go together at its end, a few at a time
// side by side, instead of one by one in each rename.
class ReplacedFilesHold {
 public:
  ReplacedFilesHold();
  explicit ReplacedFilesHold(size_t limit);
  ~ReplacedFilesHold();
  ReplacedFilesHold(const ReplacedFilesHold&) = delete;
  ReplacedFilesHold& operator=(const ReplacedFilesHold&) = delete;

  // Ends the hold before it is destroyed. When it was the last, its files
  // are let go on a helper thread while the caller goes on (in line when no
  // thread can be started); the destructor waits until they are.
  void Release();

 private:
  bool released_ = false;
  std::unique_ptr<parallel::Background> releasing_;
};
inline constexpr size_t kMaxReplacedFilesHeld = 64;
inline constexpr uint64_t kMaxReplacedFileHeldBytes = 1 << 20;
// How many replaced files are held now (for tests).
size_t HeldReplacedFileCount();

// Reads a file that other processes may replace at any moment, retrying
// transient sharing errors. Failures are path errors ("open" when the cause
// is not one already).
Result<std::string> ReadFileSharingReplace(const std::string& path);

// Whether a file's mode still gives what was requested, as Windows keeps it:
// both have the owner-write bit (0200) or both lack it.
bool ModeSatisfiesRequestedPermissions(uint32_t actual, uint32_t requested);

// Named fault points of the two writes (see base/fault), in the order a
// write passes them.
inline constexpr const char* kAtomicFaultPoints[] = {
    "fsutil.atomic.after-create", "fsutil.atomic.mid-write", "fsutil.atomic.after-write",
    "fsutil.atomic.before-rename", "fsutil.atomic.after-rename"};
inline constexpr const char* kDurableFaultPoints[] = {
    "fsutil.durable.after-create", "fsutil.durable.mid-write", "fsutil.durable.after-sync",
    "fsutil.durable.before-rename", "fsutil.durable.after-rename"};
// WriteNewFileAtomicNoFollow passes kAtomicFaultPoints at the same moments,
// its link standing for the rename. A fault at this point makes its
// unnamed route fail at once, so that the write takes the ordinary one.
inline constexpr const char* kUnnamedFileFaultPoint = "fsutil.atomic.unnamed-file";
// A fault at this point stands for a kernel that refuses to link an open
// descriptor by itself (before 6.10, without privilege): the unnamed file
// is then linked through its /proc name.
inline constexpr const char* kLinkByDescriptorFaultPoint = "fsutil.atomic.link-by-descriptor";

// --- Seams and the parts of the algorithms that tests drive directly. ---

// Makes WriteFileAtomic of this (cleaned) path fail at once with err; an
// empty err removes the entry. Nothing in the product fills it.
void SetInjectedAtomicWriteFault(const std::string& path, Error err);

// Replaces the source of random numbers for temporary names (by default a
// keyed hash of a counter, under a key from the system's cryptographic
// source taken once per process); returns the previous one.
std::function<uint64_t()> SwapTempRandom(std::function<uint64_t()> source);

// The operating-system calls behind the replacing rename and the shared
// read. On Windows: MoveFileExW(REPLACE_EXISTING | WRITE_THROUGH), a
// directory-relative rename with POSIX semantics, the \\?\ form, and
// CreateFileW with full sharing. Here: rename(2), renameat(2), the path
// unchanged, and a plain open. Tests drive the Windows branch of the
// algorithm through their own platform.
struct ReplacePlatform {
  std::function<Error(const std::string& from, const std::string& to)> move;
  std::function<Result<FileInfo>(const std::string& path)> lstat;
  std::function<Error(const std::string& dir, const std::string& from_base,
                      const std::string& to_base)>
      rename_in_dir;
  std::function<std::string(const std::string& path)> extended_length;
  std::function<Result<std::string>(const std::string& path)> read_share_all;
};
const ReplacePlatform& HostReplacePlatform();

// Formerly renameAtomic.
Error RenameAtomic(const ReplacePlatform& platform, const std::string& old_path,
                   const std::string& new_path);
// The POSIX replace: both paths must share their directory.
// Formerly renameReplacingPOSIX.
Error RenameReplacingPOSIX(const ReplacePlatform& platform, const std::string& old_path,
                           const std::string& new_path);
Result<std::string> ReadFileSharingReplace(const ReplacePlatform& platform,
                                           const std::string& path);

// The stale sweep, run by the first temporary file of a directory in a
// process: removes regular files with unique temporary names whose
// modification time is an hour or more before `start`.
// Formerly reclaimStaleAtomicTemps.
void ReclaimStaleAtomicTemps(const std::string& dir, std::chrono::system_clock::time_point start);
// Formerly reclaimStaleAtomicTempsInRoot.
void ReclaimStaleAtomicTempsInRoot(const Root& root, std::string_view rel_dir,
                                   std::chrono::system_clock::time_point start);

// The temporary files a killed writer of dest left beside it, whatever
// their age. Only for a caller that holds the lock every writer of dest
// takes: under it no live writer owns one, so none is young for a reason.
bool HasAtomicTempsOf(const std::string& dest);
void RemoveAtomicTempsOf(const std::string& dest);

}  // namespace zv::fsutil
