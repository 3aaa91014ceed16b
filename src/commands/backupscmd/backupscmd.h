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
Error commandError(int code, Error cause);

// "30d" counts days (fractions work), anything else is a Go-style duration.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);
// The text after the last blank of a verification message: the path.
std::string mismatchPath(std::string_view message);

RestorePlan buildRestorePlan(const backups::PreparedRestore& prepared);
std::string restoreConfirmation(const RestorePlan& plan);
// Writes the prompt to err and reads one line from the descriptor in_fd:
// "y" or "yes" in any case and spacing is yes; anything else, and the end of
// the input, is no.
bool confirm(io::Writer& err, int in_fd, std::string_view prompt);
int restoreExitCode(const Error& err);

int checkpointExitCode(const Error& err);
std::string checkpointJSONErrorCode(const Error& err);
// "%d B" below 1024, else "%.1f %ciB" with K, M, G, T, P or E.
std::string humanBytes(int64_t n);

}  // namespace zv::backupscmd
