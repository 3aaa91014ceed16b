// How a snapshot restore's or a checkpoint's failure reaches the person who
// asked for it, and the question asked before a home is rewritten: the exit
// codes (4 for a busy store, 5 for what is not found, else 1), the JSON error
// codes of the checkpoint failures, the command error that carries both with
// a redacted public summary, and the y/N confirmation read from a terminal.
// The backups and rollback commands share them.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/io/writer.h"

namespace zv::backups {

// A command failure with its exit code: the cause's text, the exit code, the
// JSON error code ("lock_held" for a busy store, else the checkpoint
// mapping) and a redacted public summary.
// Formerly commandError.
Error CommandError(int code, Error cause);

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

}  // namespace zv::backups
