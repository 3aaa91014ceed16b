// The rollback journal of a migration: before a migration changes a file it
// records what stood at that path (the whole file, or that nothing stood
// there and which parent folders were missing), so a crashed, failed or
// unwanted run can be put back later.
//
// One journal per plan id, at <target>/.zolvane/.migrate-journal-<id>.json,
// an owner-only JSON document written atomically. Earlier builds kept the
// journal of the preference import at <home>/.migrate/ with hex contents;
// finding and restoring read that form too, so a journal left by them still
// restores.
//
// Restore writes only inside the journal's own target root (the folder that
// holds its metadata folder), through an anchored root that follows no link,
// with exclusively created temporary files: a planted journal or a link put
// in the tree cannot send a write elsewhere. An entry whose file changed
// after the migration wrote it (its digest no longer the one recorded) is
// left alone and reported rather than overwritten.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "platform/fsutil/root.h"
#include "state/migrate/plan.h"

namespace zv::migrate {

struct JournalEntry {
  std::string RelPath;
  std::string TargetPath;
  std::string OpKind;
  bool Absent = false;
  std::string Content;  // the bytes, base64 in the document
  uint32_t Mode = 0;
  std::optional<std::chrono::system_clock::time_point> ModTime;
  std::vector<std::string> CreatedDirs;  // nearest first
  // The digest of what the migration left at the path; empty when not
  // known (a capture by path list, a deletion, before the write).
  std::string AppliedSha256;
};

struct RollbackJournal {
  std::string PlanID;
  std::vector<JournalEntry> Entries;
};

// The journal's name inside a metadata folder.
std::string JournalFileName(const std::string& plan_id);
// Where a target's journals live, unresolved: <target>/.zolvane.
std::string MetadataDir(const std::string& target_dir);

// The pre-image of the operation's target. A link at the target is refused
// with the path-traversal error; nothing is read through it.
Result<JournalEntry> CapturePreImage(const Operation& op);
// The missing ancestors of path, nearest first, up to the first that exists.
std::vector<std::string> NonExistentAncestors(const std::string& path);

// Captures each path as an "update" and writes the journal of plan_id under
// target_dir; the first capture error is returned and nothing is written.
Result<std::string> CaptureRollbackJournal(const std::string& target_dir,
                                           const std::string& plan_id,
                                           const std::vector<std::string>& paths);
// Writes (or rewrites) the whole journal, making the metadata folder when
// missing; returns its path.
Result<std::string> WriteJournal(const std::string& target_dir, const std::string& plan_id,
                                 const std::vector<JournalEntry>& entries);
// The journal plan_id already has under target_dir, or none (a missing or
// unreadable one is none). A resumed run extends it.
std::vector<JournalEntry> LoadJournalEntries(const std::string& target_dir,
                                             const std::string& plan_id);
// Deletes the plan's journal; reports nothing.
void RemoveJournal(const std::string& target_dir, const std::string& plan_id);
// Deletes the journal at path when the path is not blank; reports nothing.
void DiscardRollbackJournal(const std::string& journal_path);

// The document at path, in either form.
Result<RollbackJournal> ReadJournal(const std::string& journal_path);

struct FoundJournal {
  std::string path;
  bool found = false;
};
// The newest journal of the target (by modification time, the first name on
// a tie), in the metadata folder or the earlier builds' folder. Never
// creates anything; an unusable metadata folder is "not found".
Result<FoundJournal> FindLatestJournal(const std::string& target_dir);

// Restores every entry (a failure is remembered and the next entry tried),
// then removes the folders the migration created. Keeps the journal file.
// Entry failures come back joined, one per line.
Error RestoreFromJournal(const std::string& journal_path);
// RestoreFromJournal, then deletes the journal when the restore succeeded
// (what `migrate rollback` does); a failed restore keeps it for another try.
Error RestoreRollbackJournal(const std::string& journal_path);

// Removes what a run cut short between writing a temporary copy of a file
// and renaming it left in the folder dir below root (the atomic write's
// ".zv-tmp.<name>.tmp-<n>" siblings; only those of the file named name, when
// not empty), through root; failures are ignored.
void RemoveLeftTemps(const fsutil::Root& root, const std::string& dir, const std::string& name);

// The created folders of all entries, each once, longest path first.
std::vector<std::string> CollectCreatedDirs(const std::vector<JournalEntry>& entries);

}  // namespace zv::migrate
