// What the executable updates read of the rollback to the v2 state: its
// journal (backups/rollback/journal.json under the product home), whose
// presence holds the home at the v2 layout, the release-root pin the
// rollback wrote into updates.registry_url, and the end of the hold.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors/result.h"

namespace zv::backups {

struct RollbackUpdatePin {
  std::string Version;
  std::string RegistryURL;          // the pinned manifest URL
  std::string PreviousRegistryURL;  // the value before, "" for the default
};

struct RollbackJournal {
  std::string CheckpointID;
  std::string Status;  // "in_progress" while a rollback runs, then "done"
  std::optional<RollbackUpdatePin> UpdatePin;
};

// <home>/backups/rollback/journal.json
std::string RollbackJournalPath(const std::string& home);

// The journal under the process's home; none without error when the file
// does not exist. A read error is returned unchanged, a parse error as
// "backups: rollback journal: %w".
Result<std::optional<RollbackJournal>> ReadRollbackJournal();

// The release root an update should use in place of the given one: the
// pin's previous address when the journal's pin is exactly this address,
// else the root of a pinned v2 manifest URL (".../binaries/2.x/
// binary-update.json"), else the address unchanged.
std::string UnpinnedRegistryURL(std::string_view url);

// Ends the hold by removing the journal; refused while a rollback is still
// in progress ("rollback.in_progress_other").
Error ClearRollbackHold();

}  // namespace zv::backups
