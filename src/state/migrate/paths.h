// The path rules and the recognisable errors every migration step shares.
//
// A migration reads a source folder and writes a target folder that the
// user owns, so every path it touches must stay inside the folder it belongs
// to: the containment test, the safe join of a relative path, the check of a
// source folder a caller names, and the resolution of a target's metadata
// folder `.zolvane` live here once. The errors are fixed values that the
// messages of discovery, reconcile, execution and the journal wrap, so the
// command, the legacy transition and the kit install recognise a condition
// through any wrapping. The path-traversal refusal also counts as the file
// layer's (fsutil) refusal, so a caller testing either value sees both.
// Containment is case-sensitive: the platform's paths are.
#pragma once

#include <string>

#include "base/errors/result.h"

namespace zv::migrate {

// "migrate: path traversal rejected" (also fsutil::ErrPathTraversal).
const Error& ErrPathTraversal();
// "migrate: path must be absolute".
const Error& ErrPathNotAbsolute();
// "migrate: path exists but is not a directory".
const Error& ErrNotDirectory();
// "migrate: candidate source no longer exists".
const Error& ErrCandidateGone();
// "migrate: plan stale — host filesystem changed since reconcile".
const Error& ErrPlanStale();
// "migrate: partial apply — rollback journal written".
const Error& ErrPartialApply();
// "migrate: concurrent migration already in progress on target".
const Error& ErrConcurrentMigration();
// "unresolved conflict requires resolution" (the legacy transition's too).
const Error& ErrUnresolvedConflict();
// "migrate: plan expired — re-run discover and reconcile".
const Error& ErrPlanExpired();

// A refusal of either this package or the file layer.
bool IsPathTraversal(const Error& err);

// Whether path is base or lies below it, lexically; false when one is
// absolute and the other not. Touches no file.
bool IsUnderBase(const std::string& base, const std::string& path);

// base joined with rel, cleaned; a result outside base (compared with base
// as passed, so pass it cleaned) is "<traversal>: <rel> escapes base <base>".
Result<std::string> SafeJoin(const std::string& base, const std::string& rel);

// The absolute, existing directory path names, resolved through links; with
// a base, it must resolve inside the (resolved) base. Errors wrap the
// must-be-absolute, candidate-gone, traversal or not-a-directory values.
Result<std::string> ValidatePath(const std::string& base, const std::string& path);

// The target's metadata folder: `.zolvane` under the cleaned absolute
// target, which must exist. A link or a file there, or one resolving outside
// the target, is refused. Without create, a missing folder is returned
// unresolved and nothing is made.
Result<std::string> MigrationMetadataDir(const std::string& target, bool create);

}  // namespace zv::migrate
