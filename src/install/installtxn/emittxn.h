// The emit transaction: every write a kit install, refresh, uninstall or
// install-mode change makes into a runtime's files, all or nothing.
//
// Before anything is written the transaction captures what the operation may
// touch: folders as targets, copied whole, and shared and native single files
// byte for byte in two exact-file journals (exact.h). The adapters announce
// each write before making it and register it after; at the end the
// transaction is committed or rolled back. A rollback never overwrites what
// someone else changed after zv wrote it: that change is kept and reported.
// The journal (journal.json plus an appended log of one-line JSON records)
// lives under <home>/state/emit-journals/<id>/, and each flush is placed for
// one ordering recovery needs (recovery.h rolls back a dead process's run).
// Every method accepts a null transaction and then does nothing.
//
// Design: docs/design/install-transaction.md
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "platform/digest/looked.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/links.h"
#include "install/installtxn/anchor.h"
#include "install/installtxn/exact.h"

namespace zv::installtxn {

struct EmitPreimageLink {
  std::string rel;     // relative to the target; "." when the target is the link
  std::string target;  // the stored link text
  bool dir = false;    // it resolved to a directory when captured
};

struct EmitTargetPreimage {
  std::string target;  // absolute and clean
  std::string backup;  // its copy in the journal directory
  bool exists = false;
  // A folder the user works in too (a project's .claude): recovery after a
  // crash puts back only what the journal says the dead run changed in it
  // and leaves the rest as the user left it since.
  bool shared = false;
  Anchor anchor;
  std::vector<EmitPreimageLink> links;
  // The files of the copy that are links to a verified snapshot's copy of
  // them, relative to the target, with the permission bits each had: the
  // link carries the snapshot copy's bits, not the file's.
  std::map<std::string, uint32_t> linked;

  bool IsIntactRootLink() const;
};

// A file's copy in a verified snapshot: where it lies, its digest and size,
// and the caller's own digest of the file when it brought one.
struct SnapshotCopy {
  std::string path;
  std::string sha256;
  int64_t size = 0;
  std::optional<digest::LookedDigest> known;
};

struct DeferredCleanup {
  std::string tree;
  std::vector<std::string> nativeRemovable;
  std::vector<std::string> nativeRoots;
};

struct EmitBeginOptions {
  // The product home that keeps the transaction's journal; empty means the
  // one of the environment (ZOLVANE_HOME, else ~/.zolvane).
  std::string home;
  // Folders and paths captured whole as targets.
  std::vector<std::string> folders;
  // Those of the folders the user shares with the runtime (see
  // EmitTargetPreimage::shared).
  std::vector<std::string> shared_folders;
  // Those of the shared folders the caller knows this operation leaves as
  // they are (every file it plans there holds the planned bytes already):
  // watched, not copied. Their boundary is checked at the commit as a
  // captured folder's is. A write that comes there after all is announced
  // and journalled file by file, which is all that recovery after a crash
  // puts back in a shared folder anyway; a folder below one cannot be
  // captured whole later, since its copy would hold this run's writes.
  std::vector<std::string> unchanged_shared_folders;
  // Single files journalled byte for byte when the transaction opens.
  std::vector<std::string> shared_files;
  std::vector<std::string> native_files;
  // Keep the two exact-file journals even when no file is listed up front.
  bool exact_journals = false;
  // Paths announced as PrepareObservedMutations announces them, but before
  // the first journal is written: that journal holds their entries, so its
  // one durable write covers them too, and they are on disk when the
  // transaction is returned.
  std::vector<std::string> announce;
  // What some of the journalled paths (announced, native or shared) will
  // hold after the run, by path: digest images (DigestImage), or the
  // absent image for a removal. Recovery after a crash puts such a file
  // back only while it holds exactly its intent (ExactFilePreimage::intent).
  std::map<std::string, FileImage> intents;
  // Verified snapshots (ids) taken right before the transaction: a file of
  // a folder target that still holds the bytes one of them copied is
  // linked to that copy instead of copied again. The snapshot's copies are
  // never written, and the link keeps the bytes even when the snapshot is
  // pruned while a crashed transaction waits for its recovery.
  std::vector<std::string> snapshot_copies;
  // Digests the caller already took of files those snapshots hold, with the
  // look each was taken under: a file that still looks so is not read again
  // to tell whether it holds its snapshot copy's bytes.
  std::map<std::string, digest::LookedDigest> known_digests;
  // How rollback conflicts write their commands (tests pick "windows").
  std::string os;
};

class EmitTransaction {
 public:
  ~EmitTransaction();
  EmitTransaction(const EmitTransaction&) = delete;
  EmitTransaction& operator=(const EmitTransaction&) = delete;

  // The id of the journal directory ("zv-kit-emit-rollback-<digits>").
  std::string ID() const;
  // Formerly `root`.
  const std::string& JournalRoot() const { return root_; }
  const std::vector<std::unique_ptr<EmitTargetPreimage>>& Preimages() const { return preimages_; }

  // ---- Trees --------------------------------------------------------------
  Error PrepareRecursiveMutation(const std::string& path);
  Error RegisterRecursiveRemoval(const std::string& path);

  // ---- Native single files --------------------------------------------------
  // With intent, what the path will hold after the coming write (see
  // EmitBeginOptions::intents), recorded with its announcement.
  Error PrepareExactMutation(const std::string& path, const FileImage* intent = nullptr);
  Error PrepareExactLinkedMutation(const std::string& alias, const std::string& target);
  Error WriteExactLinkedConfig(const std::string& path, const std::string& data, uint32_t mode);
  Error RegisterExactWrite(const std::string& path, const std::string& data, uint32_t mode,
                           const std::string& sha256 = {});
  Error RegisterExactRemoval(const std::string& path);
  void NoteMissingRemoval(const std::string& path);

  // ---- Shared provider files, or native ones (the Claude Code adapter) ------
  Error PrepareObservedMutation(const std::string& path, const FileImage* intent = nullptr);
  // Whether PrepareObservedMutation of path has nothing left to do: one of
  // the journals holds it already. Changes nothing, so it may be asked
  // while an ObservedWriteRegistrar is registering (registrar.h).
  bool ObservedMutationPrepared(const std::string& path) const;
  // Whether the journal holds path with an intent already: the same rule
  // for calls while a registrar works as ObservedMutationPrepared's.
  bool ObservedIntentKnown(const std::string& path) const;
  // PrepareObservedMutation of every path, their announcements flushed to
  // disk together once at the end: for writes planned before they start.
  // intents: what some of the paths will hold after their writes.
  Error PrepareObservedMutations(const std::vector<std::string>& paths,
                                 const std::map<std::string, FileImage>* intents = nullptr);
  Error RebaseObservedMutation(const std::string& path, bool existed, const std::string& data,
                               uint32_t mode);
  // What a prepared path will hold after the coming write, on disk before
  // it (ExactFileMutationJournal::AnnounceIntent).
  Error AnnounceIntent(const std::string& path, const FileImage& intent);
  // sha256, when not empty, is the digest the writer computed from data.
  Error RegisterObservedWrite(const std::string& path, const std::string& data, uint32_t mode,
                              const std::string& sha256 = {});
  Error RegisterObservedRemoval(const std::string& path);

  // ---- Post-images ----------------------------------------------------------
  // Formerly `captureExactPostimages`.
  Error CaptureExactPostimagesOf(const std::vector<std::string>& paths);
  Error CaptureSharedProviderPostimages();
  Error CaptureExactPostimages();
  // The images of the files written, by their digests (has_data false).
  std::vector<FileImage> Postimages() const;
  // After the commit: what Postimages held right before it, handed over once.
  std::vector<FileImage> TakeCommittedPostimages();
  std::vector<std::string> PostimagePaths() const;
  // The images of another transaction's writes, each checked against its
  // file (by its bytes, or its digest when it carries only that).
  Error CaptureAtomicPostimages(const std::vector<FileImage>& images);

  // ---- End --------------------------------------------------------------------
  Error Validate();
  Error Commit();
  // Commits without validating. The commit point is the durable record of
  // the committed state; when it cannot be written nothing is committed.
  Error CommitValidated();
  Error Rollback();
  std::vector<std::string> RollbackWarnings() const { return rollback_warnings_; }
  void Cleanup();

  // ---- After commit (cleanup.h) ---------------------------------------------
  void RegisterDeferredTreeCleanup(const std::string& tree,
                                   const std::vector<std::string>& native_removable,
                                   const std::vector<std::string>& native_roots);
  std::vector<std::string> RunDeferredTreeCleanups();
  std::vector<std::string> PruneEmptyNativeDirs(const std::vector<std::string>& authorized_roots,
                                                const std::vector<std::string>& cleanup_roots);
  bool HasRemovedPaths() const { return !removed_paths_.empty(); }

  // A clean-up to run after the commit (cleanup.h: the tree's empty
  // folders, and those the removed native files leave below their roots),
  // recorded in the journal so that a kill after the commit leaves it to
  // the next lifecycle lock taker (RunRecordedCleanups) rather than to no
  // one. Call before Commit.
  Error RecordAfterCommitCleanup(const std::string& tree,
                                 const std::vector<std::string>& native_removable,
                                 const std::vector<std::string>& native_roots);

  // Ties the transaction to the commit record of a batch of transactions:
  // once that file exists the batch stands, and recovery finishes this
  // transaction as committed instead of rolling it back. Persisted at once.
  Error SetBatchCommitRecord(const std::string& path);
  // Formerly `home`.
  const std::string& HomeDir() const { return home_; }

  // Formerly `committed`.
  bool IsCommitted() const { return committed_; }
  bool Validated() const { return validated_; }
  // The cleaned paths removed or found already missing (formerly `removedPaths`).
  const std::vector<std::string>& RemovedPaths() const { return removed_paths_; }
  const std::set<std::string>& RecursiveRemovals() const { return recursive_removals_; }
  // The native files' journal, or null when it has none (formerly `exactMutations`).
  ExactFileMutationJournal* ExactMutations() { return exact_mutations_.get(); }
  ExactFileMutationJournal* SharedFileJournal() { return shared_file_journal_.get(); }

  // ---- Recovery (recovery.h) ------------------------------------------------
  // A transaction read back from its journal directory after its process
  // died; Rollback then also restores files written without registration.
  static Result<std::unique_ptr<EmitTransaction>> Recover(const std::string& dir,
                                                          const json::Value& journal,
                                                          const std::string& home);
  std::vector<std::string> RecoveryNotes() const;

 private:
  EmitTransaction() = default;
  friend Result<std::unique_ptr<EmitTransaction>> BeginEmitTransaction(const EmitBeginOptions&);
  friend class ObservedWriteRegistrar;

  // The rule of registrar.h, enforced: while a registrar holds writes to
  // register, only its helper thread may call the transaction (other than
  // ObservedMutationPrepared). A call from elsewhere is a programming error
  // that would race the registrations; it stops the process, naming call.
  void CheckCaller(const char* call) const;
  // The registrar's run of registrations shares one look at the folders
  // above the anchors (ExactFileMutationJournal::ShareAncestorLooks).
  // Formerly `shareAncestorLooks`.
  void ShareAncestorLooksWithJournals(AncestorLooks* looks);
  std::atomic<bool> registrar_working_{false};
  std::atomic<std::thread::id> registrar_thread_{};
  // Registrar helpers let go in the middle of an early flush: they touch
  // nothing of the transaction any more and end when their flush does.
  // Joined before the commit's own flush, a rollback and at the end.
  void AdoptFlushingHelper(std::thread helper);
  void JoinFlushingHelpers();
  std::vector<std::thread> flushing_helpers_;

  // The targets not yet held, each captured whole; their copies flushed
  // together before their records, and those together after.
  Error PrepareRecursiveMutations(const std::vector<std::string>& paths);
  // One target captured (its copy written, not flushed) as entry index;
  // copied is set when a copy was written.
  Result<std::unique_ptr<EmitTargetPreimage>> CaptureTarget(const std::string& clean,
                                                            size_t index, bool* copied);
  // Recovery's rollback of a shared folder target: only what the dead run
  // removed whole below it comes back from its copy, where nothing is there
  // now.
  Error RestoreSharedTarget(const EmitTargetPreimage& p);
  // A held target is the path or lies above it.
  bool CapturedTarget(const std::string& clean) const;
  // Rewrites journal.json whole and starts an empty record log after it.
  Error Persist();
  Error PersistState(const std::string& state);
  // persistState by one line of the record log when it can (the commit).
  Error RecordState(const std::string& state);
  // persist for a transaction that is no longer open.
  Error PersistFinished();
  // One record appended to the log; flushed when it announces a write
  // (see above).
  Error AppendRecord(const json::Value& record, bool flush = true);
  // One record already written as a compact line ending in "\n".
  Error AppendLine(const std::string& line, bool flush);
  Error PersistExact(bool shared, size_t index, bool announce);
  // Every file the transaction wrote, and its record log, on disk.
  Error FlushWrites();
  // Writes the log's pending announcements (batch_lines_), if any, then
  // flushes the log.
  Error FlushLog();
  Error WriteLogPart(std::string_view part);
  // The announcements waiting in batch_lines_, in one write.
  Error WriteBatchLines();
  // The copy of pre-image index, unless it is saved already; durable, or
  // left for one flush of many (wrote then says a copy was written).
  Error SaveCopy(const ExactFileMutationJournal& j, const char* prefix, size_t index,
                 bool durable, bool* wrote);
  // journal.json as it now is, naming the record log log.
  std::string JournalText(const std::string& log) const;
  Error HoldJournalDir();
  void CloseLog();

  std::string root_;
  std::string home_;
  // Files the run replaces stay allocated until the commit's flush has
  // written everything out: freed in the rename, each would wait for the
  // writeback the registrar's early flush started (fsutil).
  std::unique_ptr<fsutil::ReplacedFilesHold> replaced_hold_ =
      std::make_unique<fsutil::ReplacedFilesHold>();
  std::vector<std::unique_ptr<EmitTargetPreimage>> preimages_;
  // The unchanged shared folders (EmitBeginOptions), anchored, not copied.
  std::vector<Anchor> watched_;
  std::unique_ptr<ExactFileMutationJournal> exact_mutations_;
  std::unique_ptr<ExactFileMutationJournal> shared_file_journal_;
  std::vector<std::string> shared_file_mutation_paths_;
  std::vector<std::string> native_file_mutation_paths_;
  std::set<std::string> recursive_removals_;
  std::vector<DeferredCleanup> deferred_cleanups_;
  std::vector<DeferredCleanup> after_commit_cleanups_;
  std::vector<std::string> removed_paths_;
  std::vector<std::string> rollback_warnings_;
  bool validated_ = false;
  bool committed_ = false;
  bool recovering_ = false;
  bool cleaned_ = false;
  std::string state_ = "open";
  std::string batch_commit_record_;
  int owner_fd_ = -1;
  // The file system of the journal directory: a flush of it covers the log.
  uint64_t journal_dev_ = 0;
  bool journal_dev_known_ = false;
  // The record log of the journal on disk: its number, descriptor and
  // length; the length of that journal, to know when to fold the log in.
  uint64_t log_gen_ = 0;
  int log_fd_ = -1;
  uint64_t log_bytes_ = 0;
  uint64_t base_bytes_ = 0;
  // Set when the log on disk may no longer match journal.json: the next
  // change then rewrites the journal whole.
  bool log_broken_ = false;
  // Copies written but not flushed yet (of folder targets, or of files
  // announced in a batch): the next journal written whole, or the log's
  // next flush, flushes them first.
  bool copies_unflushed_ = false;
  // Announcing the planned writes before the first journal, which is then
  // written with their entries.
  bool opening_ = false;
  // Inside PrepareObservedMutations: announcements wait for its one flush.
  int batch_depth_ = 0;
  bool flush_pending_ = false;
  // The announcements of the batch, in order, not written to the log yet.
  std::string batch_lines_;
  RecoveryOutput out_;
  std::vector<FileImage> committed_postimages_;
  std::map<std::string, std::string> saved_copies_;  // copy name -> digest written
  // The files of EmitBeginOptions::snapshot_copies, by the path they were
  // copied from.
  std::map<std::string, SnapshotCopy> snapshot_copies_;
};

// Opens a transaction: its journal directory under the home, the two
// exact-file journals over the listed files, then the folder targets.
Result<std::unique_ptr<EmitTransaction>> BeginEmitTransaction(const EmitBeginOptions& opts);
// The same over folders alone.
Result<std::unique_ptr<EmitTransaction>> BeginPathMutationTransaction(
    const std::vector<std::string>& paths, const std::string& home = "");

// The clean-ups a committed journal recorded (RecordAfterCommitCleanup),
// run now; their warning lines.
std::vector<std::string> RunRecordedCleanups(const json::Value& journal);

// Rollback, with links that could not be recreated folded into the error.
Error RollbackWithRecovery(EmitTransaction* txn);

// ---- Path-set helpers ---------------------------------------------------------
std::vector<std::string> UniqueEmitPaths(const std::vector<std::string>& paths);
std::vector<std::string> MinimalEmitPaths(const std::vector<std::string>& paths);

// ---- Pre-image copies -----------------------------------------------------------
// With held, a file of a folder whose bytes one of these snapshot copies
// holds (by its path) is linked to that copy where it can be, and entered
// in linked with its permission bits.
Result<std::vector<EmitPreimageLink>> CopyEmitPreimage(
    const std::string& source, const std::string& backup, const fsutil::FileInfo& info,
    const std::map<std::string, SnapshotCopy>* held = nullptr,
    std::map<std::string, uint32_t>* linked = nullptr);
Error CopyEmitFile(const std::string& source, const std::string& destination, uint32_t mode);
Result<EmitPreimageLink> CaptureEmitLink(const std::string& path, const std::string& rel);
Error CopyEmitPreimageRoot(const std::string& backup, const fsutil::Root& root,
                           const std::string& rel, const std::string& abs_target,
                           const fsutil::FileInfo& backup_info,
                           const std::vector<EmitPreimageLink>& links,
                           std::vector<fsutil::LinkRestoreWarning>* warnings,
                           const std::map<std::string, uint32_t>* linked = nullptr);
Error CopyEmitFileRoot(const std::string& source, const fsutil::Root& root, const std::string& rel,
                       uint32_t mode);
Error RestoreEmitPreimageLinks(const fsutil::Root& root, const std::string& rel,
                               const std::string& abs_target,
                               const std::vector<EmitPreimageLink>& links,
                               std::vector<fsutil::LinkRestoreWarning>* warnings);

// The identity of this run of the machine (empty where the system does not
// tell it). A journal keeps the one it was written under: the post-images
// and the records after the last flush of the log are only known to be on
// disk while the machine has not been restarted since.
std::string MachineBootID();

// The directory under the home that holds every open transaction.
std::string EmitJournalsDir(const std::string& home);
// The directory under the home that holds the commit records of batches.
std::string EmitBatchesDir(const std::string& home);

}  // namespace zv::installtxn
