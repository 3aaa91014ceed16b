#include "state/backups/commit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/backups/capture.h"
#include "state/backups/prune.h"
#include "state/backups/util.h"
#include "platform/fsutil/errors.h"

namespace zv::backups {

namespace {

Error SyncPath(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fsutil::NewPathError("open", dir, fsutil::Errno(errno));
  fsutil::File f(fd, dir);
  return f.Sync();
}

// Starts writing a copy out, so the disk works while the next files are
// copied and the flush in Finish finds little left to wait for. Only a head
// start: that flush is still what makes the copies durable, and it reports
// a write that failed, so a refusal here is not an error.
Error StartWriteOutAndClose(fsutil::File& f) {
  (void)::sync_file_range(f.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
  return f.Close();
}

Result<fsutil::File> OpenDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fsutil::NewPathError("open", dir, fsutil::Errno(errno));
  return fsutil::File(fd, dir);
}

}  // namespace

// Starting a write-out can wait for room in the disk's queue; one thread of
// its own does it, so the copying threads keep copying meanwhile. It holds
// at most kMaxPending copies open; beyond that a copy is handled by the
// thread that hands it over. The thread is woken once kBatch copies wait
// and takes them all at once: woken for every copy, the two threads spent
// more time handing copies over than starting their write-outs.
class SyncQueue::Writer {
 public:
  static constexpr size_t kMaxPending = 256;
  static constexpr size_t kBatch = 32;

  Writer() : thread_([this] { Run(); }) {}
  ~Writer() { (void)Stop(); }

  Error Add(fsutil::File f) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!stopped_ && pending_.size() + taken_ < kMaxPending) {
        pending_.push_back(std::move(f));
        if (pending_.size() == kBatch) cv_.notify_one();
        return {};
      }
    }
    return StartWriteOutAndClose(f);
  }

  // Handles what is left, ends the thread and reports the first failure to
  // close a copy.
  Error Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    return err_;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stopped_ || pending_.size() >= kBatch; });
      if (pending_.empty()) return;
      std::deque<fsutil::File> batch;
      batch.swap(pending_);
      taken_ = batch.size();
      lock.unlock();
      Error first;
      for (fsutil::File& f : batch) {
        Error e = StartWriteOutAndClose(f);
        if (e && !first) first = e;
      }
      lock.lock();
      taken_ = 0;
      if (first && !err_) err_ = first;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<fsutil::File> pending_;
  size_t taken_ = 0;  // copies the thread took and has not closed yet
  bool stopped_ = false;
  Error err_;
  std::thread thread_;
};

SyncQueue::SyncQueue() = default;
SyncQueue::~SyncQueue() = default;

Error SyncQueue::Add(fsutil::File f) {
  if (!writer_) return StartWriteOutAndClose(f);
  return writer_->Add(std::move(f));
}

Error SyncQueue::Open(const std::string& dir) {
  ZV_ASSIGN_OR_RETURN(fs_, OpenDir(dir));
  if (!writer_) {
    try {
      writer_ = std::make_unique<Writer>();
    } catch (const std::system_error&) {
      // No thread to be had: each copy's write-out starts as it is added.
    }
  }
  return {};
}

Error SyncQueue::Finish() {
  if (writer_) ZV_TRY_STATUS(writer_->Stop());
  if (dirs_.empty()) return {};
  // One flush of the file system that holds the staging folder: it waits
  // for the data of every copy and commits their names, far cheaper than a
  // flush per file, each of which forces its own journal commit. A failed
  // write-out is reported only to handles opened before it happened.
  if (!fs_.is_open()) {
    ZV_ASSIGN_OR_RETURN(fs_, OpenDir(*dirs_.begin()));
  }
  if (::syncfs(fs_.fd()) != 0)
    return fsutil::NewPathError("syncfs", fs_.name(), fsutil::Errno(errno));
  return {};
}

Staging::~Staging() {
  if (committed || dir.empty()) return;
  (void)RemoveAll(dir);
}

Error Staging::MakeParents(const std::string& rel) {
  std::string parent = pathx::Dir(rel);
  if (parent == "." || made_.count(parent)) return {};
  std::string abs = data;
  for (const std::string& part : pathx::Elements(parent)) {
    abs = pathx::Join({abs, part});
    if (made_.count(abs)) continue;
    if (::mkdir(abs.c_str(), 0750) != 0 && errno != EEXIST)
      return fsutil::NewPathError("mkdir", abs, fsutil::Errno(errno));
    made_.insert(abs);
    sync.AddDir(abs);
  }
  made_.insert(parent);
  return {};
}

bool StaleStagingDir(const std::string& dir, bool creation_locked) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  fsutil::File f(fd, dir);
  if (!TryLockFd(fd)) return false;
  if (creation_locked) return true;
  if (fsutil::Lstat(pathx::Join({dir, "data"})).ok()) return true;
  auto fi = f.Stat();
  return fi.ok() && fi->mtime + std::chrono::hours(1) <= std::chrono::system_clock::now();
}

void SweepStaleStaging(const std::string& root, bool creation_locked) {
  auto all = SortedDirNames(root);
  if (!all.ok()) return;
  std::vector<std::string> names;
  for (const std::string& n : *all)
    if (strutil::HasPrefix(n, ".tmp-")) names.push_back(n);
  for (const std::string& name : names) {
    std::string dir = pathx::Join({root, name});
    auto fi = fsutil::Lstat(dir);
    if (fi.ok() && fi->IsDir() && StaleStagingDir(dir, creation_locked)) (void)RemoveAll(dir);
  }
}

Result<lockhome::Lock> AcquireStagingLock(const std::string& root, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fsutil::NewPathError("open", root, fsutil::Errno(errno));
    auto lock = lockhome::TryLockDescriptor(fd, lockhome::LockMode::kExclusive);
    if (lock.ok() || !errors::Is(lock.error(), lockhome::ErrLocked())) return lock;
    if (std::chrono::steady_clock::now() > deadline) return lock;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<std::unique_ptr<Staging>> BeginStaging(bool plain_errors) {
  auto st = std::make_unique<Staging>();
  ZV_ASSIGN_OR_RETURN(st->root, BackupsRoot());
  if (Error e = fsutil::MkdirAll(st->root, 0750))
    return plain_errors ? e : Errorf("backups: mkdir root: {}", e);
  // The folder is made and locked under the staging lock, so that a process
  // killed in between leaves a folder the next capture can tell from a live
  // one; the same lock lets this capture sweep every such leftover.
  auto creating = AcquireStagingLock(st->root, std::chrono::seconds(2));
  if (!creating.ok()) {
    Error e = creating.error();
    return plain_errors ? e : Errorf("backups: staging lock: {}", e);
  }
  SweepStaleStaging(st->root, /*creation_locked=*/true);
  ZV_ASSIGN_OR_RETURN(st->id, NewBackupID(std::chrono::system_clock::now()));
  std::string tmpl = pathx::Join({st->root, ".tmp-XXXXXX"});
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    Error e = fsutil::NewPathError("mkdirtemp", tmpl, fsutil::Errno(errno));
    return plain_errors ? e : Errorf("backups: stage dir: {}", e);
  }
  st->dir = buf.data();
  ZV_TRY_STATUS(fault::Hit(kCaptureStagingMadePoint));
  int fd = ::open(st->dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    Error e = fsutil::NewPathError("open", st->dir, fsutil::Errno(errno));
    return plain_errors ? e : Errorf("backups: stage dir: {}", e);
  }
  st->lock = fsutil::File(fd, st->dir);
  // Held until the capture ends, so the sweep of a later capture can tell
  // this folder from the leftover of a process that died.
  LockFd(fd);
  (void)creating->Unlock();
  st->data = pathx::Join({st->dir, "data"});
  if (::mkdir(st->data.c_str(), 0750) != 0) {
    Error e = fsutil::NewPathError("mkdir", st->data, fsutil::Errno(errno));
    return plain_errors ? e : Errorf("backups: mkdir data: {}", e);
  }
  st->sync.AddDir(st->data);
  st->sync.AddDir(st->dir);
  if (Error e = st->sync.Open(st->dir))
    return plain_errors ? e : Errorf("backups: stage dir: {}", e);
  return st;
}

Result<BackupID> CommitStaging(const ctx::Context& ctx, Staging& st, BackupRecord rec,
                               const std::vector<BackupID>& retain, bool plain_errors) {
  std::sort(rec.Files.begin(), rec.Files.end(),
            [](const FileEntry& a, const FileEntry& b) { return a.RelPath < b.RelPath; });
  rec.Version = 2;
  rec.ID = st.id;
  rec.CreatedAt = std::chrono::system_clock::now();
  rec.FilesPresent = !rec.Files.empty();
  ZV_ASSIGN_OR_RETURN(rec.ZolvaneHome, ZolvaneHome());
  ZV_TRY_STATUS(PrepareManifestForCommitWithHook(rec));
  // The copies reach the disk before the manifest that vouches for them, and
  // the manifest before the rename that makes the snapshot visible.
  ZV_TRY_STATUS(st.sync.Finish());
  ZV_TRY_STATUS(WriteManifest(st.dir, rec));
  ZV_TRY_STATUS(fault::Hit(kCaptureStagedPoint));

  ZV_ASSIGN_OR_RETURN(FileLock lock, AcquireRegistryLockWithRetry(ctx, std::chrono::seconds(2)));
  ZV_TRY_STATUS(fault::Hit(kCaptureBeforeCommitPoint));
  std::string final_dir = pathx::Join({st.root, st.id});
  if (::rename(st.dir.c_str(), final_dir.c_str()) != 0) {
    Error e = fsutil::NewLinkError("rename", st.dir, final_dir, fsutil::Errno(errno));
    return plain_errors ? e : Errorf("backups: rename snapshot: {}", e);
  }
  st.committed = true;
  // The snapshot is committed and visible; a failed flush of the backups
  // root cannot undo that, so it does not fail the capture.
  (void)SyncPath(st.root);
  Error hit = fault::Hit(kCaptureAfterCommitPoint);
  (void)lock.Unlock();
  (void)st.lock.Close();
  if (hit) return hit;
  TriggerAutoPruneAfterSnapshot(ctx, RetainForAutoPrune(ctx, st.id, retain));
  return st.id;
}

}  // namespace zv::backups
