// Anchored restore targets: directory handles opened from the volume root
// one real directory at a time, never through a link, whose identity is
// proven again right before each use; and the two writes a restore makes
// through them (put one recorded file back, remove one absent file).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "state/backups/store.h"
#include "state/backups/util.h"
#include "platform/fsutil/root.h"

namespace zv::backups {

// A directory opened without following links, and its identity then.
struct OpenedRoot {
  std::shared_ptr<fsutil::Root> root;
  Identity identity;
};
// Opens an absolute directory path component by component from "/".
Result<OpenedRoot> OpenRestoreRootNoFollow(std::string_view path);

// The anchors of one restore, by anchor path; each is opened once.
using AnchorCache = std::map<std::string, OpenedRoot>;

// One destination below an anchor directory.
struct AnchoredDestination {
  std::shared_ptr<fsutil::Root> root;
  std::string anchorPath;
  Identity identity;
  std::string rel;  // never ".", absolute or climbing

  // No error while the anchor is the same real directory and the handle
  // still refers to it. Formerly `validate`.
  Error ValidateAnchor() const;
  // The anchor path joined with rel, cleaned. Formerly `path`.
  std::string JoinedPath() const;
};

// Anchors dest below its authority root: at the root or, when that does not
// exist yet, at its nearest existing ancestor.
Result<AnchoredDestination> OpenAnchoredDestinationWithin(std::string_view dest,
                                                          std::string_view authority_root,
                                                          AnchorCache& cache);

// A check run right before a mutation; its error ends the mutation unchanged.
using Precondition = std::function<Error()>;

// Writes entry's copy (read through data_root) back to dest: a temporary
// sibling ".restore.<16 hex>.tmp" is filled, checked against the recorded
// hash, given the recorded permission bits, flushed, and renamed over the
// destination in one step. Any failure leaves the destination as it was.
Error RestoreOneAnchoredFromRootWithPrecondition(const fsutil::Root& data_root,
                                                 const FileEntry& entry,
                                                 const AnchoredDestination& dest,
                                                 const Precondition& precondition);

// One recorded file copied into a temporary beside its destination and
// checked, waiting to be moved into place. The temporary is removed when the
// object goes away uninstalled.
struct StagedRestore {
  const AnchoredDestination* dest = nullptr;  // NOLINT(readability-identifier-naming)
  std::string tmp_rel;
  fsutil::File tmp;  // held open (and locked) until installed
  bool installed = false;

  StagedRestore() = default;
  StagedRestore(const StagedRestore&) = delete;
  StagedRestore& operator=(const StagedRestore&) = delete;
  ~StagedRestore();
};
// The write of one file up to the rename: the copy, its digest, the data
// file's identity and the recorded permission bits.
Result<std::unique_ptr<StagedRestore>> StageAnchoredRestore(const fsutil::Root& data_root,
                                                            const FileEntry& entry,
                                                            const AnchoredDestination& dest);
// Waits until the staged temporaries are on stable storage (one flush per
// file system).
Error FlushStagedRestores(const std::vector<std::unique_ptr<StagedRestore>>& staged);
// The rename: the destination validated again, then the precondition, then
// one replacing rename.
Error InstallAnchoredRestore(StagedRestore& staged, const Precondition& precondition);
// Flushes the folders the installed files were renamed into.
Error SyncStagedParents(const std::vector<std::unique_ptr<StagedRestore>>& staged);

// A fresh temporary file in parent (relative to root), created exclusively
// with mode 0600 and held under an exclusive lock while it is in use.
struct AnchoredTemp {
  std::string rel;
  fsutil::File file;
};
Result<AnchoredTemp> CreateAnchoredTemp(const fsutil::Root& root, std::string_view parent);
// True for the names createAnchoredTemp makes.
bool IsAnchoredTempName(std::string_view name);
// Removes leftover temporaries of interrupted restores in parent (relative
// to root): those whose lock can be taken.
void SweepAnchoredTemps(const fsutil::Root& root, std::string_view parent);

// Removes a destination the manifest records as absent: a file or a link
// goes, nothing there is success, a directory is refused.
Error RemoveAbsentAnchoredWithPrecondition(std::string_view absent_path,
                                           const AnchoredDestination& dest,
                                           const Precondition& precondition);

// One exact file of a capture: its parent opened as an anchor and its name.
struct ExactRestoreTarget {
  std::shared_ptr<fsutil::Root> root;
  std::string parentPath;
  Identity identity;
  std::string leaf;

  Error ValidateAnchor() const;
  void Close();
};
Result<ExactRestoreTarget> OpenExactTarget(std::string_view path);

// Named fault points of the restore write, in the order a write passes them.
inline constexpr const char* kRestoreTempWrittenPoint = "backups.restore.temp-written";
inline constexpr const char* kRestoreBeforeRenamePoint = "backups.restore.before-rename";
inline constexpr const char* kRestoreAfterRenamePoint = "backups.restore.after-rename";
inline constexpr const char* kRestoreBeforeRemovePoint = "backups.restore.before-remove";

}  // namespace zv::backups
