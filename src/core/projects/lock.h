// The project lock: an exclusive lock on .zolvane/.lock that serialises every
// change to a project's ownership manifest across trackers, tasks and
// processes. Taking it also pins the state folder .zolvane/ as an open,
// anchored handle; every locked read and write goes through that handle and
// first proves that the path .zolvane still names the very folder that was
// locked, so a state folder swapped or turned into a link meanwhile makes
// every locked operation refuse.
//
// The lock belongs to one open handle: a second acquisition conflicts, in
// this process too. It does not nest.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/projects/ownership.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "platform/lockhome/lockhome.h"

namespace zv::projects {

// One held project lock with the anchored handle of the state folder.
class FileLock {
 public:
  FileLock(lockhome::Lock lock, std::string project_dir, fsutil::Root state,
           fsutil::FileInfo identity);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // "ownership: project state directory changed while locked" unless
  // <project>/.zolvane is still the locked real folder.
  // Formerly validateState.
  Error ValidateState() const;
  // Formerly readManifest.
  Result<Manifest> ReadManifest(size_t max_bytes, size_t max_entries) const;
  // Encodes within the write limits, then replaces ownership.json.
  // Formerly writeManifest.
  Error WriteManifest(const Manifest& m) const;
  // Replaces the plain state file name in .zolvane with data: a complete,
  // flushed temporary file, a new proof of the folder, one rename.
  // Formerly writeStateFile.
  Error WriteStateFile(std::string_view name, std::string_view data, uint32_t mode) const;
  // Formerly stateRoot.
  const fsutil::Root& StateRoot() const { return state_; }
  bool Held() const { return lock_.held() && state_.Valid(); }
  Error Unlock();

 private:
  lockhome::Lock lock_;
  std::string dir_;
  fsutil::Root state_;
  fsutil::FileInfo identity_;
};

// One attempt: ErrTrackerLockBusy when held elsewhere.
// Formerly acquireProjectLock.
Result<std::unique_ptr<FileLock>> AcquireProjectLock(const std::string& project_dir);
// Retries a busy lock every 25 ms until the time-out or the context ends.
// Formerly acquireProjectLockWithRetry.
Result<std::unique_ptr<FileLock>> AcquireProjectLockWithRetry(const ctx::Context& ctx,
                                                              const std::string& project_dir,
                                                              std::chrono::nanoseconds timeout);

// A plain name inside .zolvane: not empty, its own last element, no "/" or "\".
bool ValidStateFileName(std::string_view name);

// Drops a manifest entry when it returns true; an empty function keeps all.
using PrunePredicate = std::function<bool(const std::string& rel_path)>;

class LockedProject;

// Captured state files of a locked project, restorable only while nothing
// else has touched them since they were sealed.
class StateFilesTransaction {
 public:
  Error Seal();
  Error Restore();

 private:
  friend class LockedProject;
  struct File {
    std::string name;
    bool existed = false;
    std::string data;
    uint32_t mode = 0;
    bool has_written = false;
    fsutil::FileInfo written;
    std::string written_sum;
  };
  LockedProject* project_ = nullptr;
  std::vector<File> files_;
  bool sealed_ = false;
};

// The project lock held by a command for the whole of its manifest work.
class LockedProject {
 public:
  LockedProject(std::string project_dir, std::unique_ptr<FileLock> lock)
      : dir_(std::move(project_dir)), lock_(std::move(lock)) {}
  LockedProject(const LockedProject&) = delete;
  LockedProject& operator=(const LockedProject&) = delete;
  ~LockedProject() { (void)Close(); }

  const std::string& ProjectDir() const { return dir_; }
  // Releases the lock; a second call does nothing.
  Error Close();

  // The first manifest of a project, holding the given files.
  Result<std::unique_ptr<Tracker>> NewTracked(const ctx::Context& ctx, const std::string& project_id,
                                              const std::string& created_by,
                                              const std::vector<TrackRequest>& requests);
  struct Opened {
    std::unique_ptr<Tracker> tracker;
    int dropped = 0;
  };
  // The manifest without the entries prune drops, in memory only.
  Result<Opened> OpenPruned(const ctx::Context& ctx, const PrunePredicate& prune);
  // Drops what prune names, merges the requested files, proves that nothing
  // changed on disk since they were hashed (and, with revalidate_retained,
  // that the retained zv files are unchanged), and writes once.
  Result<Opened> Reconcile(const ctx::Context& ctx, const PrunePredicate& prune,
                           const std::vector<TrackRequest>& requests, bool revalidate_retained);
  Result<std::unique_ptr<StateFilesTransaction>> CaptureStateFiles(
      const std::vector<std::string>& names);

  FileLock* lock() const { return lock_.get(); }

 private:
  // Formerly validateLockedOwnershipState.
  Error ValidateLockedOwnershipState() const;
  std::string dir_;
  std::unique_ptr<FileLock> lock_;
};

// Waits up to 5 seconds for the lock.
Result<std::unique_ptr<LockedProject>> LockProject(const ctx::Context& ctx,
                                                   const std::string& project_dir);

// ---- Steps of the locked operations (driven directly by tests) -----------

// The fault point (base/fault) of NewTracked and Reconcile after the files
// were hashed and before they are proved unchanged and the manifest written.
inline constexpr const char* kBeforeCommitFaultPoint = "projects.locked.before-commit";

struct PreparedEntries {
  std::vector<ManifestEntry> entries;  // sorted by path
  std::vector<std::pair<std::string, fsutil::FileInfo>> statuses;
};
// Formerly prepareTrackEntries.
Result<PreparedEntries> PrepareTrackEntries(const std::string& project_dir,
                                            const std::vector<TrackRequest>& requests);
// Formerly revalidateTrackEntries.
Error RevalidateTrackEntries(const std::string& project_dir, const PreparedEntries& prepared);
// Formerly revalidateRetainedEntries.
Error RevalidateRetainedEntries(const std::string& project_dir,
                                const std::vector<ManifestEntry>& entries);

}  // namespace zv::projects
