// What a user is told after a failed kit mutation, so that nothing is lost.
//
// A rollback never overwrites a file someone changed after zv wrote it. Such
// a file is kept as it is, its content from before the run is saved under
// <home>/recovery/rollback-<UTC time>-<digits>/<its whole path>, and the error names
// each file with a command that puts the earlier content back (or removes a
// file that did not exist before), quoted for the user's shell.
//
// A mutation that took rollback snapshots first and then failed carries
// them in a recovery error: the text names each snapshot with its verify
// and restore commands, and the JSON error envelope lists them under
// "recovery".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"

namespace zv::installtxn {

struct ExactRollbackConflict {
  std::string path;
  std::string reason;
  bool existed = false;
  std::string data;  // the content from before the mutation
  // The path itself is intact and its present content was readable, so a
  // ready command may be offered.
  bool commandSafe = false;
};

// The payload of the conflict error (errors::As).
struct ExactRollbackConflictError {
  std::string message;
  std::string recovery_dir;  // empty when nothing was saved
};

// Where the conflict output goes and how its commands are written.
struct RecoveryOutput {
  // The product home whose recovery/ folder receives the saved copies; empty
  // means the one of the environment.
  std::string home;
  // "windows" writes PowerShell commands; anything else POSIX shell ones.
  std::string os;
};

// No error for an empty list; otherwise saves the earlier contents and
// returns the conflict error.
Error NewExactRollbackConflictError(const std::vector<ExactRollbackConflict>& conflicts,
                                    const RecoveryOutput& out = {});
// The new rollback folder, or "" when no conflict had earlier content.
Result<std::string> SaveExactRollbackRecovery(const std::vector<ExactRollbackConflict>& conflicts,
                                              const RecoveryOutput& out = {});
Result<std::string> ExactRollbackRecoveryRoot(const RecoveryOutput& out = {});
// <folder>/<the whole path, without its leading separator>
std::string ExactRollbackRecoveryFile(const std::string& folder, size_t index,
                                      const std::string& path);

std::string QuoteRecoveryPath(std::string_view text, std::string_view os);
std::string CopyRecoveryCommand(const std::string& recovery_file, const std::string& path,
                                std::string_view os);
std::string RemoveRecoveryCommand(const std::string& path, std::string_view os);

// The system this binary runs on, as the commands name it ("linux", ...).
std::string_view HostOS();

// ---- Recovery snapshots ---------------------------------------------------

struct RecoverySnapshot {
  std::string ID;
  std::vector<std::string> Roots;
  std::string VerifyCommand;
  std::string RestoreCommand;
  std::string ManualDataPath;
  bool Unverified = false;
};

RecoverySnapshot BundleRecoverySnapshot(const std::string& id,
                                        const std::vector<std::string>& roots);
RecoverySnapshot DirectoryRecoverySnapshot(const std::string& id, const std::string& folder);

// The cause's message followed by one line per snapshot; carries the
// snapshots as the error's recovery payload and wraps the cause.
Error NewRecoveryError(Error cause, std::vector<RecoverySnapshot> snapshots);
std::string RecoveryErrorText(const std::string& cause, const std::vector<RecoverySnapshot>& s);

}  // namespace zv::installtxn
