// Rollback journals: what an emission needs to put a runtime's live files
// back exactly when a later step fails.
//
// FileJournal records the pre-image of each file in a known list below a
// bounded root before the emission writes; rollback restores each file, or
// removes one that did not exist and prunes the folders that leaves empty.
// TreeJournal copies a whole folder tree (links kept as links) into a
// private folder before an emission writes into it directly; rollback
// deletes the tree and copies it back.
//
// A journal made with a store folder (JournalOptions::store) also lives on
// disk, written durably before it is returned, so a process that dies in the
// middle of an emission leaves it behind: RecoverJournals, run by the next
// process, rolls back every journal whose owner is gone. A durable journal
// that is dropped without Commit or a successful Rollback counts as such an
// interrupted emission. A saved copy is never deleted before its copy-back
// has succeeded.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "platform/lockhome/lockhome.h"

namespace zv::hookrefs {

struct JournalOptions {
  // A folder for the durable form of the journal; empty keeps the journal in
  // memory only.
  std::string store;
  // When set, only these paths (as cleaned) keep the pre-image of a file
  // that exists; another journal owns the rollback of the others. Every
  // path is still looked at and refused alike, and one found missing is
  // recorded (its rollback removes what was written there), but an
  // existing file outside this set is neither read nor restored.
  const std::set<std::string>* kept_preimages = nullptr;
};

// Fault points of the journals (see base/fault): after each record a file
// journal's rollback restored, and after a tree journal's rollback removed
// the tree, before it copies the saved tree back.
inline constexpr const char* kFileJournalRestoredFault = "hookrefs.journal.file.restored";
inline constexpr const char* kTreeJournalRemovedFault = "hookrefs.journal.tree.removed";

class FileJournal {
 public:
  struct Mutation {
    std::string path;  // for a declared linked leaf: the file the link resolves to
    bool existed = false;
    std::string data;
    uint32_t mode = 0;  // the nine permission bits
  };

  FileJournal() = default;
  FileJournal(const FileJournal&) = delete;
  FileJournal& operator=(const FileJournal&) = delete;

  // Restores every record, the last journaled first, and returns the first
  // failure (that of the latest-journaled file that failed). A committed
  // journal does nothing. The journal stays open.
  Status Rollback();
  // Drops the pre-images; Rollback does nothing afterwards.
  void Commit();

  const std::string& root() const { return stop_; }
  const std::vector<Mutation>& Mutations() const { return mutations_; }
  bool Committed() const { return committed_; }
  // The folder of the durable form, or empty (formerly `store_path`).
  const std::string& StorePath() const { return store_path_; }

 private:
  std::string stop_;
  std::vector<Mutation> mutations_;
  bool committed_ = false;
  std::string store_path_;
  lockhome::Lock lock_;

  friend Result<std::unique_ptr<FileJournal>> NewFileJournalWithLinkedLeaves(
      const std::string&, const std::vector<std::string>&, const std::set<std::string>&,
      const JournalOptions&);
  friend struct JournalRecovery;
};

// Journals the files at paths below root. A path in linked_leaves may be a
// symbolic link (with no link above it below the root); its target is
// journaled, so a rollback rewrites the target and keeps the link.
// Refusals, before anything is written:
//   "hook journal: bounded root is required"
//   "hook journal: path %q escapes bounded root %q"
//   "hook journal: stat %q: <cause>"
//   "hook journal: %q is not a regular file"
//   "hook journal: read %q: <cause>"
//   "hook journal: linked %q: <cause>" and the other linked-leaf errors
Result<std::unique_ptr<FileJournal>> NewFileJournalWithLinkedLeaves(
    const std::string& root, const std::vector<std::string>& paths,
    const std::set<std::string>& linked_leaves, const JournalOptions& opts = {});

class TreeJournal {
 public:
  struct Link {
    std::string rel;     // relative to the target
    std::string target;  // as stored in the link
    bool dir = false;    // resolved to a folder when the snapshot was taken
  };

  TreeJournal() = default;
  TreeJournal(const TreeJournal&) = delete;
  TreeJournal& operator=(const TreeJournal&) = delete;
  // Runs Cleanup for a journal kept in memory. A durable journal dropped
  // without Commit stays in its store, as an interrupted emission would.
  ~TreeJournal();

  // Deletes the target tree and copies the snapshot back, links included. A
  // failure keeps the snapshot, even through Cleanup, and names it.
  Status Rollback();
  // Marks the journal committed and deletes the snapshot.
  void Commit();
  // Deletes the snapshot, unless a rollback failed and it is the only copy.
  void Cleanup();

  const std::string& Target() const { return target_; }
  const std::string& root() const { return root_; }
  const std::string& Backup() const { return backup_; }
  const std::vector<Link>& Links() const { return links_; }
  bool Existed() const { return existed_; }

 private:
  std::string target_;
  std::string root_;
  std::string backup_;
  std::vector<Link> links_;
  bool existed_ = false;
  bool committed_ = false;
  bool keep_snapshot_ = false;
  lockhome::Lock lock_;

  friend Result<std::unique_ptr<TreeJournal>> NewTreeJournal(const std::string&,
                                                             const JournalOptions&);
  friend struct JournalRecovery;
};

// Snapshots the folder at target (nothing to copy when it does not exist)
// into a private folder named "zv-direct-emit-rollback-<random>" in the
// system's temporary folder, or in the store. Refusals leave no folder:
//   "tree journal: create: <cause>"
//   "tree journal: stat %q: <cause>"
//   "tree journal: target %q is not a directory"   (a link to one too)
//   "tree journal: snapshot %q: <cause>"
Result<std::unique_ptr<TreeJournal>> NewTreeJournal(const std::string& target,
                                                    const JournalOptions& opts = {});

// Absent journals are ignored.
Status Rollback(FileJournal* journal);
void Commit(FileJournal* journal);
Status Rollback(TreeJournal* journal);
void Commit(TreeJournal* journal);
void Cleanup(TreeJournal* journal);

// What RecoverJournals did.
struct RecoveryReport {
  // The journal folders that were rolled back and removed.
  std::vector<std::string> rolled_back;
  // Journals whose rollback failed; they stay in the store. The error names
  // each of them.
  std::vector<std::string> kept;
  Error err;
};

// Rolls back every journal in the store whose owning process has ended
// (their lock is free), then removes it. A journal that is still being made
// (no record yet) is removed as nothing was written under it; one whose
// rollback fails stays for a later attempt.
RecoveryReport RecoverJournals(const ctx::Context& ctx, const std::string& store);

// The text form of a file mode: type letters ("d", "L", "p", "S", "D", "c",
// ...) or "-", then the nine permission letters.
std::string FileModeString(uint32_t st_mode);

}  // namespace zv::hookrefs
