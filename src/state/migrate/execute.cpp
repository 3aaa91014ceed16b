/*
 * Carries out a migration plan on its target folder and holds the locks, checkpoint and rollback
 * helpers around that work. Execute matches request, plan and target, then hands over to one Run,
 * whose Go takes the locks, loads earlier progress and walks the operations in index order. For a
 * real run, StageBatch validates, journals and stages a batch before Commit renames or deletes its
 * targets one by one. The checkpoint tells a later run of the same plan what to skip, and the
 * journal holds what the rollback functions restore. Operation indexes tie the plan, staged files
 * and checkpoint together, so the order of a plan's operations must not change between runs.
 */
#include "state/migrate/execute.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <map>
#include <set>

#include "base/fault/fault.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/resolve.h"
#include "platform/fsutil/root.h"
#include "platform/lockhome/lockhome.h"
#include "platform/procx/liveness.h"
#include "state/migrate/discover.h"
#include "state/migrate/journal.h"
#include "state/migrate/paths.h"

namespace zv::migrate {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Applies to Execute and to RollbackInterruptedRun alike, since both take the home lock before the
// migration lock.
constexpr std::chrono::seconds kHomeLockWait{5};
// Operations whose pre-images go to disk in one journal write, and whose
// indexes go to disk in one checkpoint write. A crash inside a batch is
// safe: a redone operation finds its target already holding the source's
// bytes and writes the same bytes again.
constexpr size_t kBatch = 1024;
// 262,144 bytes, allocated once for each file that StageWrite copies.
constexpr size_t kCopyBuffer = 256 * 1024;

// JSON encoding escapes quotes and control characters, so an odd value from a request or lock file
// stays readable on one line of an error message.
std::string Quote(const std::string& s) { return json::Encode(json::Value(s)); }

// A conflict counts even when its answer is keep-local: it is still validated and journaled, and
// Commit then finds nothing staged for it. Operations outside this list skip all three steps.
bool Mutates(const std::string& op) {
  return op == kOpInstall || op == kOpUpdate || op == kOpDelete || op == kOpConflict;
}

// Makes a path absolute by text alone and resolves no links. When the working folder cannot be
// read, a relative path comes back cleaned but still relative.
std::string AbsClean(const std::string& p) {
  if (pathx::IsAbs(p)) return pathx::Clean(p);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return pathx::Clean(p);
  return pathx::Join({buf, p});
}

// The digest of the target without following a final link; empty when
// nothing (or no regular file) is there.
std::string TargetDigest(const std::string& path) {
  // The look comes before the digest because Sha256File follows links, which would otherwise give
  // a linked file's digest as the target's own.
  auto look = fsutil::LstatIfPresent(path);
  if (!look.ok() || !look->has_value() || !(*look)->IsRegular()) return {};
  return Sha256File(path);
}

// A failed look counts as present, so a path that cannot be examined is not taken for a free place
// to install into.
bool TargetPresent(const std::string& path) {
  auto look = fsutil::LstatIfPresent(path);
  return !look.ok() || look->has_value();
}

// The target must still be what reconcile saw, or already what this plan
// makes of it (a run cut short after the change and before its checkpoint).
Error CheckTargetUnchanged(const Operation& op, bool writes) {
  const std::string now = TargetDigest(op.TargetPath);
  const bool present = TargetPresent(op.TargetPath);
  bool ok;
  if (op.Op == kOpDelete) {
    // A missing file is accepted because an interrupted run may already have deleted it.
    ok = !present || now == op.TargetSHA256;
  } else if (op.Op == kOpInstall) {
    // An install expects an empty place. A file found there passes only when it already holds the
    // source's bytes, as after a rename whose checkpoint was not written.
    ok = !present || (!op.SourceSHA256.empty() && now == op.SourceSHA256);
  } else {
    // With a planned target digest A and source digest B, a write accepts A (not done yet) or B
    // (done before the checkpoint) and refuses a third digest C. A keep-local conflict passes
    // writes as false, so only A is accepted.
    ok = (present && now == op.TargetSHA256) ||
         (writes && !op.SourceSHA256.empty() && now == op.SourceSHA256);
  }
  if (ok) return {};
  return Errorf("{}: target changed for {}", ErrPlanStale(), op.RelPath);
}

// The pointer leads into the request's own map and stays valid while the request does. Null means
// the user gave no answer for this relative path.
const std::string* Resolution(const ExecuteRequest& req, const Operation& op) {
  auto it = req.ConflictResolutions.find(op.RelPath);
  return it == req.ConflictResolutions.end() ? nullptr : &it->second;
}

// A missing answer and an unknown one both carry the unresolved-conflict error, while "merge" gets
// a message naming the two accepted answers.
Error CheckResolution(const ExecuteRequest& req, const Operation& op) {
  const std::string* r = Resolution(req, op);
  if (r == nullptr) return Errorf("{}: {}", ErrUnresolvedConflict(), op.RelPath);
  if (*r == kResolveKeepLocal || *r == kResolveTakeSource) return {};
  if (*r == "merge")
    return Error::New(
        "conflict resolution 'merge' is not supported; use 'keep-local' or 'take-source'");
  return Errorf("{}: {} (unknown resolution {})", ErrUnresolvedConflict(), op.RelPath, Quote(*r));
}

// Decides in one place whether source bytes will replace the target. Validation, the journal's
// applied digest and staging all ask here, so they must keep agreeing. A delete mutates its target
// but returns false, as it has no bytes to stage.
bool WritesTarget(const ExecuteRequest& req, const Operation& op) {
  if (op.Op == kOpInstall || op.Op == kOpUpdate) return true;
  if (op.Op != kOpConflict) return false;
  const std::string* r = Resolution(req, op);
  return r != nullptr && *r == kResolveTakeSource;
}

Error ValidateOperation(TargetPathChecker& targets, const ExecuteRequest& req,
                        const Operation& op) {
  if (!op.TargetPath.empty()) {
    if (Error e = targets.Check(op.TargetPath)) return e;
  }
  // A delete needs no source, so its source is not looked at. For the rest the source must be a
  // regular file and not a link, and its digest is compared only when the plan recorded one.
  if (op.Op != kOpDelete && !op.SourcePath.empty()) {
    auto look = fsutil::Lstat(op.SourcePath);
    if (!look.ok()) return Errorf("source lstat: {}", look.error());
    if (look->IsSymlink()) return Errorf("{}: source symlink {}", ErrPathTraversal(), op.SourcePath);
    if (!look->IsRegular()) return Error::New("source is not a regular file: " + op.SourcePath);
    if (!op.SourceSHA256.empty() && Sha256File(op.SourcePath) != op.SourceSHA256)
      return Errorf("{}: source hash changed for {}", ErrPlanStale(), op.RelPath);
  }
  if (op.Op == kOpConflict) {
    if (Error e = CheckResolution(req, op)) return e;
  }
  if (op.Op == kOpInstall || op.Op == kOpUpdate || op.Op == kOpDelete ||
      (op.Op == kOpConflict && WritesTarget(req, op)))
    return CheckTargetUnchanged(op, WritesTarget(req, op));
  return {};
}

// A source's bytes copied into an exclusively created temporary sibling of
// the target, not yet renamed over it.
struct Staged {
  std::string tmp;  // relative to the target root
  int64_t bytes = 0;
};

// The atomic-write temporaries each folder held when the run first wrote
// into it: what a run cut short before its rename left.
using LeftTemps = std::map<std::string, std::vector<std::string>>;

// Clears temporaries that an earlier run left for this one target. It has to run before the new
// temporary is created, so that the folder's listing holds none of this run's own files.
void RemoveLeftTempsOf(const fsutil::Root& root, const std::string& rel, LeftTemps* left) {
  const std::string dir = pathx::Dir(rel);
  // A folder is listed only on its first write. A thousand files going into one folder cost one
  // listing, and a failed listing leaves an empty list that is not tried again.
  auto [it, fresh] = left->try_emplace(dir);
  if (fresh) {
    auto listing = root.ReadDir(dir);
    if (listing.ok()) {
      for (const fsutil::DirEntry& d : *listing)
        if (fsutil::IsUniqueAtomicTempName(d.name)) it->second.push_back(d.name);
    }
  }
  if (it->second.empty()) return;
  RemoveLeftTemps(root, dir, pathx::Base(rel));
  // Forgetting the names just handled lets the list run empty, after which further files in this
  // folder return early above.
  const std::string prefix = std::string(fsutil::kAtomicTempPrefix) + pathx::Base(rel) + ".tmp-";
  std::erase_if(it->second, [&](const std::string& n) { return strutil::HasPrefix(n, prefix); });
}

// Copies one source into a temporary beside its target and leaves the target itself alone. The
// bytes are not yet flushed on return; StageBatch does that for the whole batch before Commit may
// rename.
Result<Staged> StageWrite(const fsutil::Root& root, const std::string& rel, const Operation& op,
                          LeftTemps* left) {
  const std::string dir = pathx::Dir(rel);
  if (dir != ".") {
    if (Error e = root.MkdirAll(dir, 0755)) return Errorf("mkdir {}: {}", dir, e);
  }
  // ValidateOperation has already refused a link here, but the path could have changed since, so
  // the open refuses to follow one as well.
  auto src = fsutil::OpenRead(op.SourcePath, /*no_follow=*/true);
  if (!src.ok()) return Errorf("open source: {}", src.error());
  auto info = src->Stat();
  if (!info.ok()) return Errorf("stat source: {}", info.error());
  RemoveLeftTempsOf(root, rel, left);
  auto tmp = fsutil::CreateAtomicTempInRoot(root, dir == "." ? "" : dir, pathx::Base(rel));
  if (!tmp.ok()) return Errorf("create tmp: {}", tmp.error());
  // Used for failures while the temporary is still open: it closes and removes the file, so a
  // failed copy leaves nothing behind in the target folder.
  auto fail = [&](std::string_view step, const Error& e) -> Result<Staged> {
    (void)tmp->file.Close();
    (void)root.Remove(tmp->rel);
    return Errorf("{}: {}", step, e);
  };
  // The new file takes the source's permission bits, and the later rename carries them over to the
  // target.
  if (Error e = tmp->file.Chmod(info->Perm())) return fail("create tmp", e);
  std::string buf(kCopyBuffer, '\0');
  int64_t copied = 0;
  while (true) {
    const ssize_t n = ::read(src->fd(), buf.data(), buf.size());
    // A read interrupted by a signal has delivered nothing and is simply repeated; other errors
    // end the copy.
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("copy", fsutil::Errno(errno));
    }
    if (n == 0) break;
    if (Error e = tmp->file.Write(std::string_view(buf.data(), static_cast<size_t>(n))))
      return fail("copy", e);
    copied += n;
  }
  // Start the write-back now, so the batch's one flush waits for less.
  (void)::sync_file_range(tmp->file.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
  // A write error can surface as late as close, so the result is checked. The helper above is not
  // used here because it would close the file a second time.
  if (Error e = tmp->file.Close()) {
    (void)root.Remove(tmp->rel);
    return Errorf("close tmp: {}", e);
  }
  return Staged{tmp->rel, copied};
}

// State of a single pass over one plan. It keeps references to the context, sink, plan and
// request, so these must outlive it, and Go is meant to be called once per object.
class Run {
 public:
  Run(const ctx::Context& ctx, std::string target, const ProgressSink& sink, const Plan& plan,
      const ExecuteRequest& req)
      : ctx_(ctx), target_(std::move(target)), sink_(sink), plan_(plan), req_(req),
        start_(SteadyClock::now()) {}

  Error Go();

 private:
  // Sends an event unless the run was cancelled; false means abort.
  bool Send(Progress p) {
    // The cancel check comes before the sink call, so once the context is cancelled no further
    // operation event goes out and the caller learns that it must stop.
    if (ctx_.Done()) return false;
    p.PlanID = plan_.PlanID;
    p.TotalOps = static_cast<int>(plan_.Operations.size());
    sink_(p);
    return true;
  }
  Progress Event(int i, std::string_view status) const {
    Progress p;
    p.OpIndex = i;
    p.Op = plan_.Operations[static_cast<size_t>(i)];
    p.Status = std::string(status);
    return p;
  }
  // Calls the sink directly instead of through Send, because the closing event must reach the
  // caller even after a cancellation.
  void Terminal(std::string_view status) {
    Progress p;
    p.PlanID = plan_.PlanID;
    TerminalEvent t;
    t.PlanID = plan_.PlanID;
    t.Status = std::string(status);
    t.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start_)
                       .count();
    t.Summary = counts_;
    p.Terminal = t;
    sink_(p);
  }
  // Cancellation is not an error in itself: the result is empty unless saving the finished indexes
  // fails. Callers drop the staged files first.
  Error Aborted() {
    Terminal("aborted");
    return FlushCheckpoint();
  }
  // Counts only indexes not yet on disk. A run resumed with 300 finished operations starts with
  // flushed_ at 300 and writes the next checkpoint when done_ reaches 1,324.
  Error Finished(int i) {
    done_.push_back(i);
    if (done_.size() - flushed_ >= kBatch) return FlushCheckpoint();
    return {};
  }
  Error FlushCheckpoint() {
    // A dry run took no locks and must leave the target's metadata alone, and with nothing new
    // there is no reason to rewrite the file.
    if (req_.DryRun || done_.size() == flushed_) return {};
    if (Error e = fault::Hit("migrate.execute.checkpoint"))
      return Errorf("migrate: persist checkpoint: {}", e);
    if (Error e = WriteCheckpoint(target_, plan_.PlanID, done_))
      return Errorf("migrate: persist checkpoint: {}", e);
    flushed_ = done_.size();
    return {};
  }
  Error Journal(size_t i);
  std::optional<std::pair<size_t, Error>> StageBatch(size_t begin, size_t end);
  Error Commit(size_t i, int64_t* bytes);
  void DropStaged() {
    for (const auto& [i, st] : staged_) (void)root_.Remove(st.tmp);
    staged_.clear();
  }

  const ctx::Context& ctx_;
  const std::string target_;
  const ProgressSink& sink_;
  const Plan& plan_;
  const ExecuteRequest& req_;
  const SteadyClock::time_point start_;
  ReconcileSummary counts_;
  // Opened by Go only for a real run, once the target exists and both locks are held.
  fsutil::Root root_;
  std::vector<JournalEntry> entries_;
  // Target paths that already have an entry in entries_, including those loaded from an
  // interrupted run's journal.
  std::set<std::string> journaled_;
  std::string journal_path_;
  // Finished indexes, those of an earlier run first. The first flushed_ of them are on disk.
  std::vector<int> done_;
  size_t flushed_ = 0;
  std::set<int> skip_;
  // Keyed by operation index. The ordering matters: StageBatch takes the first key as the earliest
  // write when the flush fails.
  std::map<size_t, Staged> staged_;
  // Initialised from target_, which must therefore stay declared above it.
  TargetPathChecker targets_{target_};
  LeftTemps left_temps_;
};

// Captures the pre-images of operation i and of the mutating operations
// after it in its batch that the journal does not hold yet, and writes the
// journal once for all of them, before operation i changes anything. The
// first capture of a path wins, so a resumed run keeps the pre-image the
// interrupted run took before it changed the file.
Error Run::Journal(size_t i) {
  // Usually the batch's first mutating operation captures the pre-images for those after it, so
  // their own calls end here without another journal write.
  if (journaled_.count(plan_.Operations[i].TargetPath)) return {};
  const size_t end = std::min(plan_.Operations.size(), i + kBatch);
  for (size_t j = i; j < end; ++j) {
    const Operation& op = plan_.Operations[j];
    if (!Mutates(op.Op) || skip_.count(static_cast<int>(j)) ||
        journaled_.count(op.TargetPath))
      continue;
    auto e = CapturePreImage(op);
    if (!e.ok()) {
      // A failed capture further on must not fail operation i. The entries gathered so far are
      // still written, and the failing operation meets the error again in its own call.
      if (j == i) return Errorf("capture rollback pre-image: {}", e.error());
      break;  // reported when that operation's turn comes
    }
    // What the file should hold after the run, so a rollback can tell the
    // user's later edits from the migration's.
    if (WritesTarget(req_, op)) {
      // The file will hold the source's bytes once Commit has renamed the staged copy.
      e->AppliedSha256 = op.SourceSHA256;
    } else if (op.Op == kOpConflict) {
      // Keep-local leaves the file as reconcile saw it, so its present digest is also the expected
      // one afterwards.
      e->AppliedSha256 = op.TargetSHA256;
    }
    journaled_.insert(op.TargetPath);
    entries_.push_back(std::move(e).value());
  }
  // Writes the full entry list, with entries from an interrupted run included, so one journal
  // covers both runs.
  auto path = WriteJournal(target_, plan_.PlanID, entries_);
  if (!path.ok()) return Errorf("persist rollback journal before mutation: {}", path.error());
  journal_path_ = *path;
  return {};
}

// Checks and journals every operation of the batch, and copies the
// sources of its writes into temporary files, then flushes them to disk in
// one step: every write's bytes are on disk before its rename, for one flush
// per batch instead of one per file. Stops at the first failure, which is
// returned with its index; the operations before it still run.
std::optional<std::pair<size_t, Error>> Run::StageBatch(size_t begin, size_t end) {
  std::optional<std::pair<size_t, Error>> failure;
  for (size_t j = begin; j < end && !failure; ++j) {
    const Operation& op = plan_.Operations[j];
    if (skip_.count(static_cast<int>(j)) || !Mutates(op.Op)) continue;
    // Order matters: an operation that fails its checks is not staged, and its pre-image must be
    // in the journal on disk before Commit can touch the target.
    Error err = ValidateOperation(targets_, req_, op);
    if (!err) err = Journal(j);
    if (!err && WritesTarget(req_, op)) {
      // The anchored root takes relative paths. A target that would need ".." to be reached from
      // the target folder is refused.
      auto rel = pathx::Rel(target_, pathx::Clean(op.TargetPath));
      if (!rel.ok() || !pathx::IsLocal(*rel)) {
        err = Errorf("{}: target path {}", ErrPathTraversal(), op.TargetPath);
      } else if (!(err = fault::Hit("migrate.execute.stage"))) {
        auto st = StageWrite(root_, *rel, op, &left_temps_);
        if (st.ok()) {
          staged_[j] = std::move(st).value();
        } else {
          err = st.error();
        }
      }
    }
    if (err) failure = std::make_pair(j, err);
  }
  // The flush also runs after a failure above, because the operations before the failed one will
  // still be committed and need their bytes on disk.
  if (!staged_.empty()) {
    Error flush = fault::Hit("migrate.execute.flush");
    if (!flush) flush = fsutil::SyncFileSystem(target_);
    if (flush) {
      // After a failed flush no staged copy can be relied on, so all are dropped and the failure
      // moves to the first of them. With writes staged at 3, 5 and 7 and a failure at 9, operation
      // 3 now reports the flush error, while 0 to 2 still run.
      const size_t first = staged_.begin()->first;
      DropStaged();
      failure = std::make_pair(first, Errorf("sync tmp: {}", flush));
    }
  }
  return failure;
}

// Applies one prepared operation: a delete, a rename of the staged copy, or nothing for
// keep-local. It relies on StageBatch having validated and journaled the operation.
Error Run::Commit(size_t i, int64_t* bytes) {
  const Operation& op = plan_.Operations[i];
  *bytes = 0;
  auto rel = pathx::Rel(target_, pathx::Clean(op.TargetPath));
  if (!rel.ok() || !pathx::IsLocal(*rel))
    return Errorf("{}: target path {}", ErrPathTraversal(), op.TargetPath);
  if (Error f = fault::Hit("migrate.execute.apply")) return f;
  if (op.Op == kOpDelete) {
    Error rm = root_.Remove(*rel);
    // A file already gone is what a delete wants, as when an interrupted run removed it before
    // saving its checkpoint.
    if (rm && !fsutil::IsNotExist(rm)) return Errorf("delete {}: {}", op.TargetPath, rm);
    return {};
  }
  auto it = staged_.find(i);
  if (it == staged_.end()) return {};  // keep-local
  // Copied out because the erase below destroys the map's entry. From then on this function, not
  // DropStaged, must remove the temporary if the rename fails.
  const Staged st = it->second;
  staged_.erase(it);
  Error e = fault::Hit("migrate.execute.rename");
  if (!e) e = fsutil::RenameReplacingInRoot(root_, st.tmp, *rel);
  if (e) {
    (void)root_.Remove(st.tmp);
    return Errorf("rename: {}", e);
  }
  *bytes = st.bytes;
  return {};
}

// Returns empty for a completed or cancelled run and an error otherwise. Each early return inside
// the loop of a real run must drop the staged files, or their temporaries stay in the target.
Error Run::Go() {
  std::optional<lockhome::Lock> home_lock;
  std::string lock_path;
  // Holds references, so it sees locks taken later and releases whatever was acquired on every
  // return path. The migration lock goes first and the home lock last, the reverse of taking them.
  struct Release {
    std::optional<lockhome::Lock>& home;
    std::string& lock;
    ~Release() {
      if (!lock.empty()) ReleaseMigrationLock(lock);
      if (home) (void)home->Unlock();
    }
  } release{home_lock, lock_path};

  if (!req_.DryRun) {
    // The target must exist before its metadata folder, the locks and the anchored root can be set
    // up.
    if (Error e = fsutil::MkdirAll(target_, 0755)) return Errorf("migrate: create target dir: {}", e);
    auto meta = MigrationMetadataDir(target_, true);
    if (!meta.ok()) return meta.error();
    auto lock = lockhome::Acquire(ctx_, target_, kHomeLockWait);
    if (!lock.ok()) return Errorf("migrate: acquire home lock: {}", lock.error());
    home_lock = std::move(lock).value();
    auto ml = AcquireMigrationLock(target_, req_.ForceUnlock);
    if (!ml.ok()) return ml.error();
    lock_path = *ml;
    // Read only under both locks, so no other run is changing it. A checkpoint of a different plan
    // comes back empty and nothing is skipped.
    const Checkpoint cp = ReadCheckpoint(target_, plan_.PlanID);
    // The checkpoint exists from before the first journal write to the end
    // of the run, so a journal beside it always means a run cut short.
    if (Error e = WriteCheckpoint(target_, plan_.PlanID, cp.CompletedOps))
      return Errorf("migrate: persist checkpoint: {}", e);
    done_ = cp.CompletedOps;
    flushed_ = done_.size();
    skip_.insert(done_.begin(), done_.end());
    // Paths with a stored pre-image are not captured again; a fresh capture could record content
    // the interrupted run had already changed.
    entries_ = LoadJournalEntries(target_, plan_.PlanID);
    for (const JournalEntry& e : entries_) journaled_.insert(e.TargetPath);
    auto root = fsutil::Root::Open(target_);
    if (!root.ok()) return Errorf("migrate: open target dir: {}", root.error());
    root_ = std::move(root).value();
  }

  std::optional<std::pair<size_t, Error>> failure;
  for (size_t idx = 0; idx < plan_.Operations.size(); ++idx) {
    const int i = static_cast<int>(idx);
    const Operation& op = plan_.Operations[idx];
    // Staging happens at indexes 0, 1024, 2048 and so on. A plan of 2,500 operations gets the
    // batches 0 to 1023, 1024 to 2047 and 2048 to 2499.
    if (!req_.DryRun && idx % kBatch == 0 && !failure)
      failure = StageBatch(idx, std::min(plan_.Operations.size(), idx + kBatch));
    if (ctx_.Done()) {
      DropStaged();
      return Aborted();
    }
    // Work finished by an earlier run appears in the summary but sends no event.
    if (skip_.count(i)) {
      counts_.Count(op.Op);
      continue;
    }
    if (!Send(Event(i, "started"))) {
      DropStaged();
      return Aborted();
    }
    if (op.Op == kOpSkip || op.Op == kOpSymlinkNoop) {
      // The result is held back until the operation is recorded, so a cancellation at this moment
      // does not lose a finished step. Completed operations below follow the same order.
      const bool sent = Send(Event(i, "skipped"));
      counts_.Count(op.Op);
      if (!req_.DryRun) {
        if (Error e = Finished(i)) {
          DropStaged();
          return e;
        }
      }
      if (!sent) {
        DropStaged();
        return Aborted();
      }
      continue;
    }
    // A dry run stops here for the remaining kinds: it stages and commits nothing, and reports
    // each as skipped while counting it under its own kind.
    if (req_.DryRun) {
      counts_.Count(op.Op);
      if (!Send(Event(i, "skipped"))) return Aborted();
      continue;
    }
    int64_t bytes = 0;
    Error err;
    // A staging failure waits for its operation's turn, so the earlier operations of the batch are
    // committed first and events stay in plan order.
    if (failure && failure->first == idx) {
      err = failure->second;
    } else if (Mutates(op.Op)) {
      err = Commit(idx, &bytes);
    }
    if (err) {
      DropStaged();
      std::string text = err.Message();
      // Writing the journal again yields its path for the message. If that fails, the event
      // carries only the cause.
      auto again = WriteJournal(target_, plan_.PlanID, entries_);
      if (again.ok())
        text = fmt::format("{}: {} (rollback journal: {})", ErrPartialApply().Message(),
                           err.Message(), *again);
      Progress failed = Event(i, "failed");
      failed.Error = text;
      (void)Send(failed);
      Terminal("failed");
      // Operations finished before the failure are saved so a later run can skip them. If saving
      // fails, that error is returned in place of the operation's.
      if (Error cp = FlushCheckpoint()) return cp;
      return Errorf("{}: op {} ({}): {}", ErrPartialApply(), i, op.RelPath, err);
    }
    counts_.Count(op.Op);
    Progress completed = Event(i, "completed");
    completed.BytesWritten = bytes;
    const bool sent = Send(completed);
    if (Error e = Finished(i)) {
      DropStaged();
      return e;
    }
    if (!sent) {
      DropStaged();
      return Aborted();
    }
  }
  if (!req_.DryRun) {
    // With the checkpoint removed first, a stop between the two steps leaves a lone journal, which
    // RollbackInterruptedRun does not act on because it starts from the checkpoint.
    RemoveCheckpoint(target_);
    if (!req_.PreserveJournalOnSuccess) RemoveJournal(target_, plan_.PlanID);
  }
  Terminal("completed");
  return {};
}

}  // namespace

Error Execute(const ctx::Context& ctx, const std::string& target, const ProgressSink& sink,
              const Plan& plan, const ExecuteRequest& req) {
  // An empty plan id in the request skips this comparison.
  if (!req.PlanID.empty() && req.PlanID != plan.PlanID)
    return Errorf("{}: request plan {} does not match cached plan {}", ErrPlanStale(),
                  Quote(req.PlanID), Quote(plan.PlanID));
  if (target.empty()) return Error::New("migrate: target dir: empty path");
  const std::string abs = AbsClean(target);
  // Both sides are compared as cleaned text, so "/t/./home" matches "/t/home", but two different
  // links to one folder do not match.
  if (!plan.TargetDir.empty() && abs != pathx::Clean(plan.TargetDir))
    return Errorf("{}: target root mismatch", ErrPlanStale());
  Run run(ctx, abs, sink, plan, req);
  return run.Go();
}

// Every failure to read or parse gives an empty list instead of an error, so the run starts from
// the first operation.
Checkpoint ReadCheckpoint(const std::string& target, const std::string& plan_id) {
  Checkpoint cp{plan_id, {}};
  auto dir = MigrationMetadataDir(target, false);
  if (!dir.ok()) return cp;
  auto data = fsutil::ReadFile(pathx::Join({*dir, ".migration-state.json"}));
  if (!data.ok()) return cp;
  auto doc = json::Decode(*data);
  if (!doc.ok() || !doc->is_object() || doc->GetString("planId") != plan_id) return cp;
  const json::Value* ops = doc->Get("completedOps");
  if (ops == nullptr || !ops->is_array()) return cp;
  for (const json::Value& v : ops->as_array()) {
    int64_t n = 0;
    // Values that are not integers, are negative or exceed the int range are dropped singly; the
    // other indexes still count.
    if (v.GetInt64(&n) && n >= 0 && n <= INT32_MAX) cp.CompletedOps.push_back(static_cast<int>(n));
  }
  return cp;
}

Error WriteCheckpoint(const std::string& target, const std::string& plan_id,
                      const std::vector<int>& completed) {
  auto dir = MigrationMetadataDir(target, true);
  if (!dir.ok()) return Errorf("migrate: checkpoint dir: {}", dir.error());
  json::Array ops;
  ops.reserve(completed.size());
  for (int i : completed) ops.push_back(json::Value(i));
  json::Object doc;
  doc.Set("planId", plan_id);
  // An empty list is stored as a default JSON value instead of an array, which ReadCheckpoint
  // reads back as no finished operations.
  doc.Set("completedOps", completed.empty() ? json::Value() : json::Value(std::move(ops)));
  json::EncodeOptions opts;
  opts.indent = "  ";
  if (Error e = fsutil::WriteFileAtomicDurable(pathx::Join({*dir, ".migration-state.json"}),
                                               json::Encode(json::Value(std::move(doc)), opts),
                                               0600))
    return Errorf("migrate: write checkpoint: {}", e);
  return {};
}

void RemoveCheckpoint(const std::string& target) {
  auto dir = MigrationMetadataDir(target, false);
  if (dir.ok()) ::unlink(pathx::Join({*dir, ".migration-state.json"}).c_str());
}

std::string LockContent(int64_t pid) {
  return fmt::format("{}\n{}\n", pid,
                     timefmt::FormatRFC3339NanoUTC(std::chrono::floor<std::chrono::seconds>(
                         std::chrono::system_clock::now())));
}

// Only the first line matters: "4242\n" followed by a time gives 4242, while "42x" and an empty
// first line are errors. A negative number does parse, so the caller checks the sign.
Result<int64_t> ParseLockPID(const std::string& lock_path) {
  auto data = fsutil::ReadFile(lock_path);
  if (!data.ok()) return data.error();
  const size_t nl = data->find('\n');
  if (data->empty() || nl == 0) return Error::New("migrate: malformed lock file: no PID line");
  const std::string first = data->substr(0, nl);
  const std::string trimmed(strutil::TrimSpace(first));
  int64_t pid = 0;
  auto [p, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), pid);
  // The parse must use up the whole trimmed line, not just leading digits.
  if (trimmed.empty() || ec != std::errc() || p != trimmed.data() + trimmed.size())
    return Error::New(fmt::format("migrate: malformed lock PID {}: invalid syntax", Quote(first)));
  return pid;
}

Result<std::string> AcquireMigrationLock(const std::string& target, bool force_unlock) {
  auto dir = MigrationMetadataDir(target, true);
  if (!dir.ok()) return Errorf("migrate: create lock dir: {}", dir.error());
  const std::string path = pathx::Join({*dir, ".migration.lock"});
  // Each round that removes an old lock must win the exclusive create afresh, since another
  // process may get in between. After eight lost rounds the file-exists error is returned.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const std::string body = LockContent(::getpid());
      (void)!::write(fd, body.data(), body.size());
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) return Errorf("migrate: acquire lock: {}", fsutil::Errno(errno));
    if (!force_unlock) {
      auto pid = ParseLockPID(path);
      // Only a readable, positive id of a living process blocks the run. Other content falls
      // through to the removal below.
      if (pid.ok() && *pid > 0 && procx::ProcessAlive(*pid)) return ErrConcurrentMigration();
    }
    // A file that has vanished meanwhile was removed by someone else, so the loop just tries the
    // create again.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return Errorf("migrate: {}: {}", force_unlock ? "force-unlock" : "reclaim stale lock",
                    fsutil::Errno(errno));
  }
  return Errorf("migrate: acquire lock: {}", fsutil::Errno(EEXIST));
}

void ReleaseMigrationLock(const std::string& lock_path) {
  if (!lock_path.empty()) ::unlink(lock_path.c_str());
}

// Compares by text first, then resolves links on disk. The target itself may be missing, since an
// install creates it.
Error TargetPathChecker::Check(const std::string& target) {
  const std::string t = AbsClean(target);
  if (!IsUnderBase(root_, t)) return Errorf("{}: target path {}", ErrPathTraversal(), target);
  if (resolved_root_.empty()) {
    auto resolved = fsutil::Realpath(root_);
    if (!resolved.ok()) return Errorf("target root symlink check: {}", resolved.error());
    resolved_root_ = *resolved;
  }
  auto look = fsutil::LstatIfPresent(t);
  if (!look.ok()) return Errorf("target path stat: {}", look.error());
  if (look->has_value() && (*look)->IsSymlink())
    return Errorf("{}: target path {} is a symlink", ErrPathTraversal(), target);
  std::string dir = pathx::Dir(t);
  // Climbs to the nearest existing ancestor. For root /t and target /t/a/b/f with only /t/a
  // present, /t/a/b is passed over and /t/a is resolved and must lie inside the resolved root.
  while (true) {
    // A folder verified earlier ends the climb, as it was already resolved inside the root.
    if (verified_.count(dir)) return {};
    auto at = fsutil::LstatIfPresent(dir);
    if (!at.ok()) return Errorf("target parent stat: {}", at.error());
    if (at->has_value()) {
      if (!(*at)->IsDir() && !(*at)->IsSymlink())
        return Error::New("target parent is not a directory: " + dir);
      auto resolved = fsutil::Realpath(dir);
      if (!resolved.ok()) return Errorf("target parent symlink check: {}", resolved.error());
      if (!IsUnderBase(resolved_root_, *resolved))
        return Errorf("{}: target parent {} resolves outside {}", ErrPathTraversal(), dir, root_);
      // A real folder is remembered; a link is looked at again each time.
      if ((*at)->IsDir()) verified_.insert(dir);
      return {};
    }
    // The climb must not go above the root: reaching it without finding a folder means the root
    // itself has gone.
    if (dir == root_) return Error::New("target root missing: " + root_);
    const std::string parent = pathx::Dir(dir);
    if (parent == dir)
      return Errorf("{}: target parent {} escapes root {}", ErrPathTraversal(), target, root_);
    dir = parent;
  }
}

Error ValidateTargetPath(const std::string& root, const std::string& target) {
  TargetPathChecker checker(AbsClean(root));
  return checker.Check(target);
}

Result<std::string> RollbackLatest(const std::string& target) {
  auto found = FindLatestJournal(target);
  if (!found.ok()) return found.error();
  if (!found->found) return std::string();
  // On a failed restore the checkpoint stays in place, as this return comes before its removal.
  if (Error e = RestoreRollbackJournal(found->path)) return e;
  // A run cut short leaves its checkpoint, which would skip work the next
  // run of the same plan has to do again.
  RemoveCheckpoint(target);
  return found->path;
}

// A missing or unreadable checkpoint, or one without a journal, means nothing to undo and gives an
// empty path without an error. The locks are taken only once a journal has been found.
Result<std::string> RollbackInterruptedRun(const ctx::Context& ctx, const std::string& target) {
  auto dir = MigrationMetadataDir(target, false);
  if (!dir.ok()) return std::string();
  auto data = fsutil::ReadFile(pathx::Join({*dir, ".migration-state.json"}));
  if (!data.ok()) return std::string();
  auto doc = json::Decode(*data);
  if (!doc.ok() || !doc->is_object()) return std::string();
  const std::string plan_id = doc->GetString("planId");
  if (plan_id.empty()) return std::string();
  const std::string journal = pathx::Join({*dir, JournalFileName(plan_id)});
  // A checkpoint without this framework's journal is another run's (the
  // legacy transition keeps one too) or names nothing left to undo.
  if (auto look = fsutil::Lstat(journal); !look.ok()) return std::string();
  auto lock = lockhome::Acquire(ctx, target, kHomeLockWait);
  if (!lock.ok()) return Errorf("migrate: acquire home lock: {}", lock.error());
  // Never forced, so a live migration makes this fail instead of having its changes rolled back
  // underneath it.
  auto ml = AcquireMigrationLock(target, false);
  if (!ml.ok()) {
    (void)lock->Unlock();
    return ml.error();
  }
  // An error is kept until both locks are released. Checkpoint and journal then both remain, so
  // the rollback can be tried again.
  Error err = RestoreFromJournal(journal);
  if (!err) err = fault::Hit("migrate.interrupted.restored");
  // The checkpoint goes first: the target now stands as before that run,
  // so the same plan comes out of planning again, and a checkpoint left
  // behind would skip its finished operations. A journal left behind holds
  // the same pre-images the next run of that plan starts from.
  if (!err) {
    RemoveCheckpoint(target);
    RemoveJournal(target, plan_id);
  }
  ReleaseMigrationLock(*ml);
  (void)lock->Unlock();
  if (err) return Errorf("migrate: roll back interrupted run {}: {}", plan_id, err);
  return journal;
}

}  // namespace zv::migrate
