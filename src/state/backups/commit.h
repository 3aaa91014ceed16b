// The commit sequence every capture shares, and the durable writing of the
// copies into a staging folder.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/backups/store.h"
#include "platform/fsutil/file.h"
#include "platform/lockhome/lockhome.h"

namespace zv::backups {

// Copies written into a staging folder reach the disk before the commit: one
// flush of the file system waits for all of them and their folders, so a
// committed snapshot survives a power cut whole.
class SyncQueue {
 public:
  SyncQueue();
  SyncQueue(const SyncQueue&) = delete;
  SyncQueue& operator=(const SyncQueue&) = delete;
  ~SyncQueue();

  // Hands over a copy that was written in full; it is closed here or later,
  // a failure to close it reported at the latest by Finish. Safe to call
  // from several threads.
  Error Add(fsutil::File f);
  // A directory (absolute path) of the staging folder.
  void AddDir(const std::string& dir) { dirs_.insert(dir); }
  // Opens the handle Finish flushes through, before the first copy is
  // written: the flush then also reports a copy whose write-out failed
  // before Finish was called. Copies handed over from then on are written
  // out in the background.
  Error Open(const std::string& dir);
  // Waits until every copy and folder handed over is on stable storage.
  Error Finish();

 private:
  class Writer;

  std::set<std::string> dirs_;
  fsutil::File fs_;
  std::unique_ptr<Writer> writer_;
};

// A staging folder <backups root>/.tmp-<random>, held under a lock while the
// capture runs and removed on every way out until it is committed.
struct Staging {
  std::string root;  // the backups root
  BackupID id;
  std::string dir;
  std::string data;  // <dir>/data
  fsutil::File lock;
  bool committed = false;
  SyncQueue sync;

  Staging() = default;
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging();

  // Makes the parents of data/<rel> (mode 0750), remembering them for the
  // final flush.
  Error MakeParents(const std::string& rel);

 private:
  std::set<std::string> made_;
};

// Steps 1 to 4: the backups root, the id, the staging folder and data/.
// With plain_errors the platform's errors come back without a prefix.
Result<std::unique_ptr<Staging>> BeginStaging(bool plain_errors);

// Steps 6 to 14: sort, build and seal the record (fields the entry point
// adds are already set in rec), flush, write the manifest, rename under the
// lock, prune. rec.Files holds the entries.
Result<BackupID> CommitStaging(const ctx::Context& ctx, Staging& st, BackupRecord rec,
                               const std::vector<BackupID>& retain, bool plain_errors);

// A staging folder whose capture ended without committing: its lock can be
// taken. Without the staging lock (acquireStagingLock) a folder without
// data/ may still be one a live capture has just made and not locked yet,
// so it counts only once it is an hour old; creation_locked says the caller
// holds that lock.
bool StaleStagingDir(const std::string& dir, bool creation_locked);
// Removes such staging folders of the backups root.
void SweepStaleStaging(const std::string& root, bool creation_locked);
// The staging lock: a lock on the backups root folder itself (no file of
// its own, so a capture that takes nothing leaves nothing), held while a
// capture makes its staging folder and locks it. Whoever holds it knows that
// a staging folder it can lock belongs to no live capture. Waits up to
// timeout for a capture making its folder (a moment's work); zero makes
// one attempt.
Result<lockhome::Lock> AcquireStagingLock(const std::string& root, std::chrono::nanoseconds timeout);

}  // namespace zv::backups
