// The backups command group and the top-level recover command: list, show,
// verify, prune, create, restore and checkpoint over the rollback snapshots
// and checkpoints of the product home.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/io/writer.h"
#include "cli/cmdtree/command.h"
#include "cli/cmdtree/tree.h"
#include "commands/backupscmd/renderer.h"
#include "state/backups/restore.h"

namespace zv::backupscmd {

std::unique_ptr<cmdtree::Command> NewBackupsCmd(const cmdtree::Metadata& meta);
std::unique_ptr<cmdtree::Command> NewRecoverCmd(const cmdtree::Metadata& meta);

// ---- Shared by the commands (and driven directly by tests) ----------------------

// A command failure with its exit code: the cause's text, the exit code, the
// JSON error code ("lock_held" for a busy store, else the checkpoint
// mapping) and a redacted public summary.
// Formerly commandError.
Error CommandError(int code, Error cause);

// "30d" counts days (fractions work), anything else is a Go-style duration.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);
// The text after the last blank of a verification message: the path.
// Formerly mismatchPath.
std::string MismatchPath(std::string_view message);

// Formerly buildRestorePlan.
RestorePlan BuildRestorePlan(const backups::PreparedRestore& prepared);
// Formerly restoreConfirmation.
std::string RestoreConfirmation(const RestorePlan& plan);
// Writes the prompt to err and reads one line from the descriptor in_fd:
// "y" or "yes" in any case and spacing is yes; anything else, and the end of
// the input, is no.
// Formerly confirm.
bool Confirm(io::Writer& err, int in_fd, std::string_view prompt);
// Formerly restoreExitCode.
int RestoreExitCode(const Error& err);

// Formerly checkpointExitCode.
int CheckpointExitCode(const Error& err);
// Formerly checkpointJSONErrorCode.
std::string CheckpointJSONErrorCode(const Error& err);
// "%d B" below 1024, else "%.1f %ciB" with K, M, G, T, P or E.
// Formerly humanBytes.
std::string HumanBytes(int64_t n);

}  // namespace zv::backupscmd
