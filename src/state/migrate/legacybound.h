// Bound roots and no-replace renames for every change the legacy transition
// makes inside the runtimes' own folders.
//
// While a transition runs, the user, the runtime or another program may
// change those folders, and a link planted in a path could redirect a write
// somewhere the plan never looked. So every mutating step opens its folders
// from the top down without following a link, compares each opened handle
// with what it looked at, re-checks a logical root against the trusted
// (link-resolved) root recorded at planning, and renames without ever
// replacing an entry. On this platform a file's identity is its device and
// inode; a file system that cannot rename without replacing is refused, and
// nothing falls back to a replacing rename. Nothing here locks or retries:
// callers hold the kit lifecycle lock and journal their steps.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "state/migrate/legacy.h"

namespace zv::migrate {

// The path from base to target, both cleaned; "." when equal. One that
// climbs out is "<path traversal>: <target> escapes <base>".
Result<std::string> LegacyRelativePath(const std::string& base, const std::string& target);

// The directory at the absolute path, opened from "/" one component at a
// time without following links. A relative path is ErrPathNotAbsolute.
Result<fsutil::Root> OpenLegacyAbsoluteRootNoFollow(const std::string& path);
// The directory rel below root, each component a real directory re-checked
// after opening. ".", absolute and climbing names are ErrPathTraversal
// itself: a caller that means the root keeps the root.
Result<fsutil::Root> OpenLegacyDescendantRootNoFollow(const fsutil::Root& root,
                                                      const std::string& rel);

// The logical path still resolves, twice, to exactly the trusted root.
Error VerifyLegacyLogicalRootPath(const std::string& logical, const std::string& trusted);
// The same, and the trusted root opened without links is the directory
// recorded (root_info) when the caller first looked.
Error VerifyLegacyLogicalScope(const std::string& logical, const std::string& trusted,
                               const fsutil::FileInfo& root_info);

// The chain scope root / artifact root / file parent / file, reopened
// without links, is still made of the recorded directories and file.
// artifact_rel is below the scope, parent_rel below the artifact root
// ("." for the root itself).
Error VerifyLegacyOpenedPathChain(const std::string& logical, const std::string& trusted,
                                  const std::string& artifact_rel, const std::string& parent_rel,
                                  const std::string& file_name, const fsutil::FileInfo& scope_info,
                                  const fsutil::FileInfo& artifact_info,
                                  const fsutil::FileInfo& parent_info,
                                  const fsutil::FileInfo& file_info);

// The number of names of an open file; refusals read "link count is N,
// want 1".
Result<uint64_t> LegacyLinkCount(const fsutil::File& f);
Error RequireSingleLegacyLink(const fsutil::File& f);

// The directory at path is a real directory, not a link, and private to
// its owner (mode 0700 is set when it is not).
Error SecureLegacyPrivateDirectory(const std::string& path, const fsutil::FileInfo& info);

// Renames the regular file src to dst inside root, never replacing: the
// source must have one link and be the file looked at just before; an
// occupied destination is fsutil::ErrExist and changes nothing.
Error RenameLegacyNoReplace(const fsutil::Root& root, std::string_view src, std::string_view dst);
// Moves the entry src_name of src (a file or a directory) into dst as
// dst_name, never replacing, only when it is still the expected one; after
// the move the destination must be that same entry ("legacy rename: moved
// identity could not be verified" when not; the move is not undone here).
Error RenameLegacyBetweenRootsNoReplace(const fsutil::Root& src, std::string_view src_name,
                                        const fsutil::Root& dst, std::string_view dst_name,
                                        const fsutil::FileInfo* expected);

// --- Identity records bound to their root. ---
// The record's own rules (schema, runtime, scope, clean absolute root, a
// relative path that stays below it, sizes, path type); the status is not
// looked at. The first failing rule is the message.
Error ValidateLegacyFilesystemIdentityBinding(const LegacyFilesystemIdentity* id);

// The trusted root and the record's target, reopened without links: the
// root still resolves from the record's logical root, the target is of the
// recorded type and, for a file, has one link.
struct LegacyReopenedIdentity {
  fsutil::Root Root;
  fsutil::FileInfo RootInfo;
  fsutil::File Target;
  fsutil::FileInfo TargetInfo;
};
Result<LegacyReopenedIdentity> ReopenLegacyFilesystemIdentity(const LegacyFilesystemIdentity& id,
                                                              const std::string& trusted_root);
// An open root or target is the device and inode the record holds.
Error VerifyLegacyOpenedRootIdentity(const LegacyFilesystemIdentity* id, const fsutil::Root& root,
                                     const fsutil::FileInfo& info);
Error VerifyLegacyOpenedTargetIdentity(const LegacyFilesystemIdentity* id,
                                       const fsutil::FileInfo& info);

// Whether the rename failure above means the file system refused a rename
// that cannot replace.
bool LegacyNoReplaceUnsupported(const Error& err);

}  // namespace zv::migrate
