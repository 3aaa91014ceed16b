// Rollback journals of migrations: before a migration rewrites files, it
// records what each file held, so a failed or unwanted migration can be
// undone.
#pragma once

#include <string>
#include <vector>

#include "base/errors/result.h"

namespace zv::migrate {

// <home>/.migrate: where journals live.
std::string MetadataDir(const std::string& product_home);

// Records the current content of each path (operation "update"; a missing
// file is recorded as missing) in <metadata dir>/.migrate-journal-<plan
// id>.json, an owner-only file, and returns the journal's path. Nothing is
// written to the captured files. Failures: "journal: create dir: %w",
// "journal: marshal: %w", "journal: write: %w", or a read error of a path.
Result<std::string> CaptureRollbackJournal(const std::string& product_home,
                                           const std::string& plan_id,
                                           const std::vector<std::string>& paths);
// Removes the journal; a blank path does nothing. Reports nothing.
void DiscardRollbackJournal(const std::string& journal_path);
// Puts every recorded file back as it was (a file that was missing is
// removed), then removes the journal.
Error RestoreRollbackJournal(const std::string& journal_path);

}  // namespace zv::migrate
