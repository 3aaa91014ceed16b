/*
 * Locks a project's state folder and carries out the manifest reads, rewrites and rollbacks done
 * under that lock. LockProject waits for a FileLock and wraps it in a LockedProject; NewTracked
 * and Reconcile then hash the requested files, build the manifest in memory, check the disk again
 * and write last. They rely on the folder handle and identity kept in FileLock, which
 * ValidateState compares with the path before state is read or replaced. A StateFilesTransaction
 * borrows its LockedProject and runs in the order CaptureStateFiles, the caller's writes, Seal,
 * Restore.
 */
#include "core/projects/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"

namespace zv::projects {
namespace {

constexpr auto kRetryInterval = std::chrono::milliseconds(25);
// With the 25 ms pause between attempts this allows at most about 200 retries.
constexpr auto kLockProjectWait = std::chrono::seconds(5);

const Error& ErrStateChanged() {
  static const Error e = Error::New("ownership: project state directory changed while locked");
  return e;
}

Error ErrManifestNotRegular() {
  return Error::New("ownership: manifest changed or is not a regular file");
}

// Reads the identity from the descriptor itself, so a later rename or swap of the path cannot
// affect the answer.
Result<fsutil::FileInfo> FstatOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fsutil::NewPathError("fstat", "", fsutil::Errno(errno));
  return fsutil::detail::InfoFromStat(&st, "");
}

// Opens .lock in the state folder, never creating or opening it through a
// link, and proves the open file is the one at the name.
// Formerly openLockFileNoCreateThroughLink.
Result<fsutil::File> OpenLockFileNoCreateThroughLink(const fsutil::Root& state) {
  // Another process may create .lock between the lookup and the exclusive create. That attempt
  // then fails with "exists", and the next round finds the file and opens it as an existing one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto st = state.Lstat(".lock");
    int flags = O_RDWR;
    if (!st.ok()) {
      if (!fsutil::IsNotExist(st.error())) return Error::New("lock path is not a regular file");
      // O_EXCL makes the create fail if anything has taken the name meanwhile, a dangling link
      // included, so the lock file cannot be created at a link's target.
      flags |= O_CREAT | O_EXCL;
    } else if (!st->IsRegular()) {
      return Error::New("lock path is not a regular file");
    }
    auto f = state.OpenFile(".lock", flags, 0600);
    if (!f.ok()) {
      if ((flags & O_EXCL) != 0 && fsutil::IsExist(f.error())) continue;
      return f.error();
    }
    // The earlier lookup and the open are separate steps, so the name may have been swapped
    // between them. Comparing the open file with a fresh Lstat catches this; locking a file that
    // is no longer at the name would not exclude other processes.
    auto open_st = f->Stat();
    auto name_st = state.Lstat(".lock");
    if (!open_st.ok() || !name_st.ok() || !name_st->IsRegular() ||
        !fsutil::SameFile(*open_st, *name_st))
      return Error::New("lock path changed while opening");
    return std::move(f).value();
  }
  return Error::New("lock path changed while creating");
}

// One consistent read of a state file: the bytes, the identity of the file they came from and
// their SHA-256 in hex. CaptureStateFiles keeps the bytes, Seal keeps the identity and the sum.
struct LockedRead {
  std::string data;
  fsutil::FileInfo info;
  std::string sum;
};

// Formerly readLockedStateFile.
Result<LockedRead> ReadLockedStateFile(const fsutil::Root& state, const std::string& name,
                                       const fsutil::FileInfo& expected) {
  // O_NONBLOCK keeps the open from hanging if the name was replaced by a FIFO after the caller's
  // lookup; the identity check below then refuses it.
  ZV_ASSIGN_OR_RETURN(fsutil::File f, state.OpenFile(name, O_RDONLY | O_NONBLOCK, 0));
  auto info = f.Stat();
  if (!info.ok() || !fsutil::SameFile(*info, expected))
    return Error::New(fmt::format("ownership: state file {} changed while opening", name));
  LockedRead out;
  out.info = *info;
  ZV_ASSIGN_OR_RETURN(out.data, f.ReadAll());
  digest::Sha256 h;
  h.Update(out.data);
  out.sum = h.HexDigest();
  // A second look at the name after the read detects a replacement (another file) or a write in
  // place (another size or time), either of which could make the bytes a mix of two states.
  auto again = state.Lstat(name);
  if (!again.ok() || !fsutil::SameFile(*again, *info) || again->size != info->size ||
      again->mtime != info->mtime)
    return Error::New(fmt::format("ownership: state file {} changed while reading", name));
  return out;
}

// Stricter than SameFile: the same file with another size, modification time or mode counts as
// changed. The revalidation steps use it to bracket a hash.
bool SameContentState(const fsutil::FileInfo& a, const fsutil::FileInfo& b) {
  return fsutil::SameFile(a, b) && a.size == b.size && a.mtime == b.mtime && a.mode == b.mode;
}

}  // namespace

bool ValidStateFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos && pathx::Base(name) == name;
}

// identity is what Lstat reported for .zolvane before the folder was opened; ValidateState
// measures both the path and the handle against it for as long as the lock lives.
FileLock::FileLock(lockhome::Lock lock, std::string project_dir, fsutil::Root state,
                   fsutil::FileInfo identity)
    : lock_(std::move(lock)), dir_(std::move(project_dir)), state_(std::move(state)),
      identity_(identity) {}

Error FileLock::ValidateState() const {
  if (!Held()) return Error::New("ownership: project lock is not open");
  auto path_st = fsutil::Lstat(pathx::Join({dir_, ".zolvane"}));
  auto handle_st = FstatOf(state_.fd());
  // Both sides must match the stored identity. If the folder is renamed away and a new one is made
  // at the path, the handle still matches but the path does not, so the operation is refused
  // instead of writing into a detached folder.
  if (!path_st.ok() || !handle_st.ok() || !path_st->IsDir() || path_st->IsSymlink() ||
      !fsutil::SameFile(*path_st, identity_) || !fsutil::SameFile(*handle_st, identity_))
    return ErrStateChanged();
  return Error();
}

// Checks the folder, then the file type, then that the opened file is the one looked up, and
// decodes only after a last look shows that the file held still during the read.
Result<Manifest> FileLock::ReadManifest(size_t max_bytes, size_t max_entries) const {
  ZV_TRY_STATUS(ValidateState());
  auto st = state_.Lstat("ownership.json");
  if (!st.ok() || !st->IsRegular()) return ErrManifestNotRegular();
  ZV_ASSIGN_OR_RETURN(fsutil::File f, state_.OpenFile("ownership.json", O_RDONLY | O_NONBLOCK, 0));
  auto open_st = f.Stat();
  if (!open_st.ok() || !fsutil::SameFile(*open_st, *st))
    return Error::New("ownership: manifest changed while opening");
  // One byte more than the limit is requested so that an oversized file can be told from one that
  // just fits: with a limit of 100, a result of 101 bytes is refused and 100 is accepted.
  ZV_ASSIGN_OR_RETURN(std::string bytes, f.ReadAll(max_bytes + 1));
  // Wraps ErrCorruptManifest so that callers can recognise the kind of failure with errors::Is
  // while the text still gives the limit.
  if (bytes.size() > max_bytes)
    return Error::Wrapping(fmt::format("{}: manifest exceeds {} bytes",
                                       ErrCorruptManifest().Message(), max_bytes),
                           {ErrCorruptManifest()});
  auto again = state_.Lstat("ownership.json");
  if (!again.ok() || !fsutil::SameFile(*again, *open_st) || again->size != open_st->size ||
      again->mtime != open_st->mtime)
    return Error::New("ownership: manifest changed while reading");
  return DecodeManifest(bytes, max_entries);
}

Error FileLock::WriteManifest(const Manifest& m) const {
  // Encoding comes first, so a manifest that cannot be encoded leaves the file on disk untouched.
  ZV_ASSIGN_OR_RETURN(std::string bytes, EncodeManifest(m));
  return WriteStateFile("ownership.json", bytes, 0600);
}

// Readers of the name see either the old content or the complete new content, because the data is
// written to a temporary file in the same folder and moved into place by one rename.
Error FileLock::WriteStateFile(std::string_view name_view, std::string_view data,
                               uint32_t mode) const {
  ZV_TRY_STATUS(ValidateState());
  const std::string name(name_view);
  if (!ValidStateFileName(name))
    return Error::New(fmt::format("ownership: invalid state filename {}", strutil::Quote(name)));
  auto tmp = fsutil::CreateAtomicTempInRoot(state_, ".", name);
  if (!tmp.ok()) return Errorf("ownership: temp state file: {}", tmp.error());
  // Removes the temporary file on every early return below. An empty rel means there is nothing
  // left to remove.
  struct Remover {
    const fsutil::Root& root;
    std::string rel;
    ~Remover() {
      if (!rel.empty()) (void)root.Remove(rel);
    }
  } remover{state_, tmp->rel};
  // The mode is set before the rename, so the file never appears under its final name with other
  // permissions. Only the permission bits pass: 04755 becomes 0755.
  if (Error err = tmp->file.Chmod(mode & 0777)) return Errorf("ownership: temp state file: {}", err);
  if (Error err = tmp->file.Write(data)) return Errorf("ownership: write state file: {}", err);
  // Flushed before the rename, since otherwise a crash could leave the new name pointing at
  // incomplete data.
  if (Error err = tmp->file.Sync()) return Errorf("ownership: fsync state file: {}", err);
  if (Error err = tmp->file.Close()) return Errorf("ownership: close state file: {}", err);
  // Writing and flushing take time, so the folder is proved again right before the step that takes
  // effect.
  ZV_TRY_STATUS(ValidateState());
  if (Error err = fsutil::RenameReplacingInRoot(state_, tmp->rel, name))
    return Errorf("ownership: replace state file: {}", err);
  // After the rename the temporary name no longer belongs to this call, so the remover is
  // disarmed.
  remover.rel.clear();
  return Error();
}

// Both steps run even if the first fails, and the first error is the one returned. Once the lock
// is no longer held, a further call does nothing.
Error FileLock::Unlock() {
  if (!lock_.held()) return Error();
  Error a = lock_.Unlock();
  Error b = state_.Close();
  return a ? a : b;
}

Result<std::unique_ptr<FileLock>> AcquireProjectLock(const std::string& project_dir) {
  auto root = fsutil::Root::Open(project_dir);
  if (!root.ok()) return Errorf("ownership: open project root: {}", root.error());
  auto st = root->Lstat(".zolvane");
  // Creates the folder on first use. Losing the race to another process that creates it at the
  // same moment is fine, because the result is looked up again and checked below like any other.
  if (!st.ok() && fsutil::IsNotExist(st.error())) {
    Error mk = root->Mkdir(".zolvane", 0750);
    if (mk && !fsutil::IsExist(mk)) return Errorf("ownership: lock mkdir: {}", mk);
    st = root->Lstat(".zolvane");
  }
  if (!st.ok() || st->IsSymlink() || !st->IsDir())
    return Error::New("ownership: project state directory is not a real directory");
  auto state = root->OpenRoot(".zolvane");
  if (!state.ok()) return Errorf("ownership: open state directory: {}", state.error());
  // Ties the handle to the folder that passed the link check: had .zolvane been replaced between
  // Lstat and OpenRoot, the two identities would differ.
  auto opened = FstatOf(state->fd());
  if (!opened.ok() || !fsutil::SameFile(*opened, *st))
    return Error::New("ownership: project state directory changed while locking");
  auto file = OpenLockFileNoCreateThroughLink(*state);
  if (!file.ok()) return Errorf("ownership: lock open: {}", file.error());
  auto lock = lockhome::TryLockDescriptor(file->Release(), lockhome::LockMode::kExclusive);
  if (!lock.ok()) {
    // Only a lock held elsewhere becomes ErrTrackerLockBusy, the one error
    // AcquireProjectLockWithRetry retries; other failures end the wait at once.
    if (errors::Is(lock.error(), lockhome::ErrLocked())) return ErrTrackerLockBusy();
    return Errorf("ownership: lock acquire: {}", lock.error());
  }
  return std::make_unique<FileLock>(std::move(*lock), project_dir, std::move(*state), *st);
}

Result<std::unique_ptr<FileLock>> AcquireProjectLockWithRetry(const ctx::Context& ctx,
                                                              const std::string& project_dir,
                                                              std::chrono::nanoseconds timeout) {
  if (Error err = ctx.Err()) return err;
  const auto deadline = ctx::Clock::now() + timeout;
  for (;;) {
    auto lock = AcquireProjectLock(project_dir);
    if (lock.ok() || !errors::Is(lock.error(), ErrTrackerLockBusy())) return lock;
    // The deadline is checked after an attempt, so even a zero timeout tries the lock once. The
    // caller then gets the busy error, whereas a context that ends during the sleep gives its own
    // error.
    if (ctx::Clock::now() > deadline) return ErrTrackerLockBusy();
    if (Error err = ctx.SleepFor(kRetryInterval)) return err;
  }
}

Result<std::unique_ptr<LockedProject>> LockProject(const ctx::Context& ctx,
                                                   const std::string& project_dir) {
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<FileLock> lock,
                      AcquireProjectLockWithRetry(ctx, project_dir, kLockProjectWait));
  return std::make_unique<LockedProject>(project_dir, std::move(lock));
}

Error LockedProject::Close() {
  if (!lock_) return Error();
  Error err = lock_->Unlock();
  // Dropped even if Unlock failed. The null pointer is what makes later operations, and
  // transactions that still point here, refuse.
  lock_.reset();
  return err;
}

Error LockedProject::ValidateLockedOwnershipState() const {
  if (!lock_) return Error::New("ownership: locked project is required");
  ZV_TRY_STATUS(lock_->ValidateState());
  auto st = lock_->StateRoot().Lstat("ownership.json");
  if (!st.ok() || !st->IsRegular()) return ErrManifestNotRegular();
  return Error();
}

// Hashes each requested file and keeps its file status beside the entry, so that
// RevalidateTrackEntries can later prove that the same file is still there. One bad or repeated
// path fails the whole batch.
Result<PreparedEntries> PrepareTrackEntries(const std::string& project_dir,
                                            const std::vector<TrackRequest>& requests) {
  const std::string now = NowText();
  PreparedEntries out;
  std::set<std::string> seen;
  for (const TrackRequest& r : requests) {
    ZV_ASSIGN_OR_RETURN(std::string rel, ValidateRelPath(r.RelPath));
    // Compared in the form ValidateRelPath returns, which is also the form recorded in the
    // manifest.
    if (!seen.insert(rel).second)
      return Error::New(fmt::format("ownership: duplicate track request {}", rel));
    ZV_ASSIGN_OR_RETURN(Trackable file, InspectTrackable(project_dir, rel));
    // The mode comes from the request, not from the disk; RevalidateTrackEntries later refuses the
    // commit if the two differ, for example 0644 requested and 0600 on disk.
    out.entries.push_back({rel, file.sha256, r.Mode & 0777,
                           r.CreatedBy.empty() ? std::string(kCreatedByZV) : r.CreatedBy, now});
    out.statuses.emplace_back(rel, file.info);
  }
  SortEntries(out.entries);
  return out;
}

Error RevalidateTrackEntries(const std::string& project_dir, const PreparedEntries& prepared) {
  // entries were sorted after the statuses were collected, so positions in the two lists need not
  // match and the lookup goes by path.
  std::map<std::string, fsutil::FileInfo> statuses(prepared.statuses.begin(),
                                                   prepared.statuses.end());
  for (const ManifestEntry& e : prepared.entries) {
    const Error changed =
        Error::New(fmt::format("ownership: tracked file changed before manifest commit: {}", e.RelPath));
    const std::string abs = ResolveAbs(project_dir, e.RelPath);
    if (VerifyInsideRoot(project_dir, abs)) return changed;
    // Lstat sees a link itself while Stat would follow it, so this check must come before the Stat
    // below.
    auto lst = fsutil::Lstat(abs);
    if (!lst.ok() || lst->IsSymlink() || !lst->IsRegular()) return changed;
    auto st = fsutil::Stat(abs);
    auto want = statuses.find(e.RelPath);
    if (!st.ok() || want == statuses.end() || !fsutil::SameFile(*st, want->second) ||
        (st->Perm() & 0777) != e.Mode)
      return changed;
    auto sum = HashFile(abs);
    if (!sum.ok() || *sum != e.SHA256) return changed;
    // The hash reads the file by path after the first Stat. An unchanged status afterwards shows
    // that the sum belongs to the file that was compared, not to one swapped in or written during
    // the hash.
    auto again = fsutil::Stat(abs);
    if (!again.ok() || !SameContentState(*again, *st)) return changed;
  }
  return Error();
}

Error RevalidateRetainedEntries(const std::string& project_dir,
                                const std::vector<ManifestEntry>& entries) {
  for (const ManifestEntry& e : entries) {
    // Only files recorded as created by zv are held to their recorded sum; entries with another
    // creator are passed over.
    if (e.CreatedBy != "zv") continue;
    const Error changed = Error::New(
        fmt::format("ownership: retained file changed before manifest commit: {}", e.RelPath));
    const std::string abs = ResolveAbs(project_dir, e.RelPath);
    auto lst = fsutil::Lstat(abs);
    if (!lst.ok()) {
      // A file that has been deleted does not block the commit and its entry stays in the
      // manifest; one that exists with other content does.
      if (fsutil::IsNotExist(lst.error())) continue;
      return changed;
    }
    if (lst->IsSymlink() || !lst->IsRegular()) return changed;
    if (VerifyInsideRoot(project_dir, abs)) return changed;
    auto sum = HashFile(abs);
    if (!sum.ok() || *sum != e.SHA256) return changed;
    auto again = fsutil::Lstat(abs);
    if (!again.ok() || !SameContentState(*again, *lst)) return changed;
  }
  return Error();
}

Result<std::unique_ptr<Tracker>> LockedProject::NewTracked(const ctx::Context& ctx,
                                                           const std::string& project_id,
                                                           const std::string& created_by,
                                                           const std::vector<TrackRequest>& requests) {
  if (Error err = ctx.Err()) return err;
  if (!lock_) return Error::New("ownership: locked project is required");
  if (project_id.empty()) return Error::New("ownership: empty projectID");
  ZV_TRY_STATUS(lock_->ValidateState());
  auto st = lock_->StateRoot().Lstat("ownership.json");
  // Any existing object at the name, even a link or a folder, counts as a manifest, so nothing is
  // overwritten here.
  if (st.ok()) return ErrManifestAlreadyExists();
  if (!fsutil::IsNotExist(st.error())) return st.error();
  ZV_ASSIGN_OR_RETURN(PreparedEntries prepared, PrepareTrackEntries(dir_, requests));
  Manifest m;
  m.ProjectID = project_id;
  m.CreatedAt = NowText();
  m.CreatedBy = created_by;
  m.Files = prepared.entries;
  // A trial encoding whose bytes are discarded: a manifest that cannot be encoded is refused
  // before the files are checked again. WriteManifest encodes once more for the real write.
  ZV_TRY_STATUS(EncodeManifest(m).error());
  // Between hashing and the commit another program may change a file.
  ZV_TRY_STATUS(fault::Hit(kBeforeCommitFaultPoint));
  ZV_TRY_STATUS(RevalidateTrackEntries(dir_, prepared));
  ZV_TRY_STATUS(lock_->WriteManifest(m));
  return std::make_unique<Tracker>(dir_, std::move(m));
}

Result<LockedProject::Opened> LockedProject::OpenPruned(const ctx::Context& ctx,
                                                        const PrunePredicate& prune) {
  if (Error err = ctx.Err()) return err;
  if (!lock_) return Error::New("ownership: locked project is required");
  ZV_TRY_STATUS(ValidateLockedOwnershipState());
  ZV_ASSIGN_OR_RETURN(Manifest m,
                      lock_->ReadManifest(kLockedManifestMaxBytes, kLockedManifestMaxEntries));
  Opened out;
  std::vector<ManifestEntry> kept;
  for (ManifestEntry& e : m.Files) {
    if (prune && prune(e.RelPath)) {
      ++out.dropped;
    } else {
      kept.push_back(std::move(e));
    }
  }
  m.Files = std::move(kept);
  // Nothing is written here, but a manifest that could not be encoded again is refused before a
  // tracker is built on it.
  ZV_TRY_STATUS(EncodeManifest(m).error());
  out.tracker = std::make_unique<Tracker>(dir_, std::move(m));
  return out;
}

Result<LockedProject::Opened> LockedProject::Reconcile(const ctx::Context& ctx,
                                                       const PrunePredicate& prune,
                                                       const std::vector<TrackRequest>& requests,
                                                       bool revalidate_retained) {
  if (Error err = ctx.Err()) return err;
  if (!lock_) return Error::New("ownership: locked project is required");
  ZV_TRY_STATUS(ValidateLockedOwnershipState());
  ZV_ASSIGN_OR_RETURN(PreparedEntries prepared, PrepareTrackEntries(dir_, requests));
  ZV_ASSIGN_OR_RETURN(Manifest m,
                      lock_->ReadManifest(kLockedManifestMaxBytes, kLockedManifestMaxEntries));
  Opened out;
  // Keyed by path, so old and requested entries for one path collapse into one. With a, b and c in
  // the manifest, b pruned, and c and d requested, the result is a, the new c, and d, with dropped
  // at 1.
  std::map<std::string, ManifestEntry> merged;
  for (ManifestEntry& e : m.Files) {
    if (prune && prune(e.RelPath)) {
      ++out.dropped;
      continue;
    }
    merged[e.RelPath] = std::move(e);
  }
  // Runs after pruning, so a requested path is recorded even if prune dropped its old entry, and a
  // fresh entry replaces a retained one.
  for (const ManifestEntry& e : prepared.entries) merged[e.RelPath] = e;
  m.Files.clear();
  for (auto& [path, e] : merged) m.Files.push_back(std::move(e));  // byte order by key
  ZV_TRY_STATUS(EncodeManifest(m).error());
  ZV_TRY_STATUS(fault::Hit(kBeforeCommitFaultPoint));
  ZV_TRY_STATUS(RevalidateTrackEntries(dir_, prepared));
  if (revalidate_retained) ZV_TRY_STATUS(RevalidateRetainedEntries(dir_, m.Files));
  // With nothing dropped and nothing requested the file on disk is left alone, though the checks
  // above have still run.
  if (out.dropped > 0 || !requests.empty()) {
    // Hashing may have taken long, so the manifest must still be a regular file in the locked
    // folder before it is replaced.
    ZV_TRY_STATUS(ValidateLockedOwnershipState());
    ZV_TRY_STATUS(lock_->WriteManifest(m));
  }
  out.tracker = std::make_unique<Tracker>(dir_, std::move(m));
  return out;
}

// ---- State-file transaction -------------------------------------------------

Result<std::unique_ptr<StateFilesTransaction>> LockedProject::CaptureStateFiles(
    const std::vector<std::string>& names) {
  if (!lock_) return Error::New("ownership: locked project is required");
  ZV_TRY_STATUS(lock_->ValidateState());
  auto tx = std::make_unique<StateFilesTransaction>();
  // A plain pointer without ownership: the LockedProject must outlive the transaction.
  tx->project_ = this;
  for (const std::string& name : names) {
    if (!ValidStateFileName(name))
      return Error::New(fmt::format("ownership: invalid state filename {}", strutil::Quote(name)));
    StateFilesTransaction::File f;
    f.name = name;
    auto st = lock_->StateRoot().Lstat(name);
    if (!st.ok() && fsutil::IsNotExist(st.error())) {
      // An absent file is recorded too, with existed false, so that Restore knows to remove
      // whatever was created under that name.
      tx->files_.push_back(std::move(f));
      continue;
    }
    if (!st.ok() || st->IsSymlink() || !st->IsRegular())
      return Error::New(fmt::format("ownership: state file {} is not regular", name));
    ZV_ASSIGN_OR_RETURN(LockedRead r, ReadLockedStateFile(lock_->StateRoot(), name, *st));
    f.existed = true;
    f.data = std::move(r.data);
    f.mode = r.info.Perm() & 0777;
    tx->files_.push_back(std::move(f));
  }
  return tx;
}

// Records what the files look like after the caller's own writes. Restore compares against this
// record, so a change made after the seal blocks the rollback. A second call keeps the first
// record.
Error StateFilesTransaction::Seal() {
  if (project_ == nullptr || project_->lock() == nullptr)
    return Error::New("ownership: state transaction is not open");
  if (sealed_) return Error();
  FileLock& lock = *project_->lock();
  ZV_TRY_STATUS(lock.ValidateState());
  // Works on a copy, so an error partway leaves the transaction unsealed with its captured data
  // intact.
  std::vector<File> next = files_;
  for (File& f : next) {
    auto st = lock.StateRoot().Lstat(f.name);
    if (!st.ok() && fsutil::IsNotExist(st.error())) {
      f.has_written = false;
      f.written_sum.clear();
      continue;
    }
    if (!st.ok() || st->IsSymlink() || !st->IsRegular())
      return Error::New(fmt::format("ownership: transaction output {} is not regular", f.name));
    ZV_ASSIGN_OR_RETURN(LockedRead r, ReadLockedStateFile(lock.StateRoot(), f.name, *st));
    f.has_written = true;
    f.written = r.info;
    f.written_sum = r.sum;
  }
  files_ = std::move(next);
  sealed_ = true;
  return Error();
}

Error StateFilesTransaction::Restore() {
  if (!sealed_ || project_ == nullptr || project_->lock() == nullptr)
    return Error::New("ownership: state transaction is not sealed");
  FileLock& lock = *project_->lock();
  if (Error err = lock.ValidateState())
    return Errorf("ownership: refusing rollback after state directory change: {}", err);
  // Every file is proved unchanged since the seal before anything is put
  // back, so a refusal leaves all of them as they are.
  for (const File& f : files_) {
    const Error changed = Error::New(fmt::format("ownership: refusing rollback because {} changed", f.name));
    auto st = lock.StateRoot().Lstat(f.name);
    // A file present at the seal must still be the same file with the same sum; one absent then
    // must still be absent. Comparing the sum catches a rewrite in place that SameFile alone would
    // miss.
    if (f.has_written) {
      if (!st.ok() || st->IsSymlink() || !st->IsRegular() || !fsutil::SameFile(*st, f.written))
        return changed;
      auto r = ReadLockedStateFile(lock.StateRoot(), f.name, *st);
      if (!r.ok() || !fsutil::SameFile(r->info, f.written) || r->sum != f.written_sum)
        return changed;
    } else if (st.ok() || !fsutil::IsNotExist(st.error())) {
      return changed;
    }
  }
  for (const File& f : files_) {
    // Files that existed at capture get their old bytes and mode back, even if they were deleted
    // since. Those created in between are removed, and names absent both times need nothing. A
    // rewritten file is a new file on disk, so a second Restore would be refused.
    if (f.existed) {
      ZV_TRY_STATUS(lock.WriteStateFile(f.name, f.data, f.mode));
    } else if (f.has_written) {
      ZV_TRY_STATUS(lock.StateRoot().Remove(f.name));
    }
  }
  return Error();
}

}  // namespace zv::projects
