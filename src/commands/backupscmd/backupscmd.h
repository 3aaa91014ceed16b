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
#include "state/backups/outcome.h"
#include "state/backups/restore.h"

namespace zv::backupscmd {

std::unique_ptr<cmdtree::Command> NewBackupsCmd(const cmdtree::Metadata& meta);
std::unique_ptr<cmdtree::Command> NewRecoverCmd(const cmdtree::Metadata& meta);

// ---- Shared by the commands (and driven directly by tests) ----------------------

// "30d" counts days (fractions work), anything else is a Go-style duration.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);
// The text after the last blank of a verification message: the path.
// Formerly mismatchPath.
std::string MismatchPath(std::string_view message);

// Formerly buildRestorePlan.
RestorePlan BuildRestorePlan(const backups::PreparedRestore& prepared);
// Formerly restoreConfirmation.
std::string RestoreConfirmation(const RestorePlan& plan);
// "%d B" below 1024, else "%.1f %ciB" with K, M, G, T, P or E.
// Formerly humanBytes.
std::string HumanBytes(int64_t n);

}  // namespace zv::backupscmd
