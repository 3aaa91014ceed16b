// Workspace paths and file digests of the plan engine.
//
// The engine reads and writes only inside declared workspaces and its own
// run directory, and proves what it saw by SHA-256 digests. ContainedPath
// joins a declared relative path to a workspace and refuses an escape or a
// symbolic link on any existing ancestor; Owns and Within are the lexical
// ownership and containment tests every plan rule uses; FileHash and
// FileHashIn hash a regular file only. FileHashIn opens the file through
// fsutil's anchored no-follow walk from the job's folder, so a link swapped
// in between a check and the open cannot redirect the read.
//
// Messages are the engine's short lower-case sentences; operating-system
// errors pass unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "platform/fsutil/file.h"

namespace zv::orchestrateplan {

struct Job;

// Whether child equals parent or lies below it, lexically after cleaning
// both; a name that only begins with two dots counts as inside.
bool Within(std::string_view parent, std::string_view child);

// The cleaned absolute path of rel inside root. Fails with "expected
// relative artifact or owned path", "path escapes workspace: <rel>" or
// "symlink boundary: <ancestor>"; missing trailing entries are allowed.
Result<std::string> ContainedPath(std::string_view root, std::string_view rel);

// Whether the relative path lies under one of the job's owned paths.
bool Owns(std::string_view path, const Job& job);
bool OwnsAny(std::string_view path, const std::vector<std::string>& owned);

// SHA-256 of bytes, 64 lower-case hexadecimal digits.
std::string Digest(std::string_view bytes);

// "expected regular file: <path>" for anything but a regular file (a final
// link included); status errors unchanged.
Error CheckRegular(const std::string& path);
// CheckRegular, then the file open for reading (a link swapped in after the
// check is refused by the no-follow open).
Result<fsutil::File> OpenRegular(const std::string& path);

// The digest of a regular file's content; "artifact is not a regular file:
// <path>" for a folder, a link or another kind, also when the path is
// replaced between the look and the open.
Result<std::string> FileHash(const std::string& path);

// FileHash of rel below the job folder cwd, opened through the anchored
// no-follow walk; rel must be local.
Result<std::string> FileHashIn(const std::string& cwd, std::string_view rel);

// The bytes of a regular file (a final link refused), refused with "file
// <path> exceeds <limit> bytes" when longer than limit: run-directory files
// and receipts are read whole or not at all.
Result<std::string> ReadPrivateFile(const std::string& path, size_t limit);

}  // namespace zv::orchestrateplan
