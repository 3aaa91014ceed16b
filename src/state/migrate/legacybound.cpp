/*
 * Opens directories and files without following links, compares what was opened with identities
 * recorded earlier, and moves entries without overwriting anything. Paths are first reduced to a
 * relative form that cannot climb out of its base, then opened below a directory handle, so later
 * steps work on the handle and not on a name that could be swapped. The checks come in pairs
 * around each open: the name is examined, the entry is opened, and both must be the same file. A
 * planned identity passes the text checks first, is then reopened on disk, and its device and
 * inode numbers are compared last. Both renames share one kernel call and one typed error for file
 * systems that cannot refuse replacement.
 */
#include "state/migrate/legacybound.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/pathx/pathx.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/resolve.h"
#include "state/migrate/paths.h"

namespace zv::migrate {
namespace {

// Empty marker carried by the error below, so that LegacyNoReplaceUnsupported can recognize the
// case by type and not by message text.
struct NoReplaceUnsupportedError {};

Error NoReplaceUnsupported(const std::string& from, const std::string& to, int code) {
  const Error cause = fsutil::Errno(code);
  return Error::Typed(fmt::format("legacy rename: the file system cannot rename {} to {} without "
                                  "replacing ({}); nothing was moved",
                                  from, to, cause.Message()),
                      NoReplaceUnsupportedError{}, {cause});
}

// renameat2 with RENAME_NOREPLACE and nothing else: a file system that
// answers EINVAL (or lacks the call) is refused, never worked around.
Error RenameAtNoReplace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int e = errno;
  // An occupied destination gets its own error, so callers can tell it apart from a move the file
  // system cannot perform at all.
  if (e == EEXIST) return fsutil::ErrExist();
  if (e == EINVAL || e == ENOSYS || e == ENOTSUP) return NoReplaceUnsupported(from, to, e);
  return fsutil::NewLinkError("rename", from, to, fsutil::Errno(e));
}

}  // namespace

// Works on the text alone and never touches the disk, so links are not resolved here. With base
// "/a/b", the target "/a/b/c/../d" is cleaned to "/a/b/d" and gives "d", while "/a/b/../c" becomes
// "/a/c", gives "../c" and is refused.
Result<std::string> LegacyRelativePath(const std::string& base, const std::string& target) {
  const std::string b = pathx::Clean(base), t = pathx::Clean(target);
  auto rel = pathx::Rel(b, t);
  // The test is for ".." as a whole component, so an entry named "..cache" is still accepted.
  if (!rel.ok() || pathx::IsAbs(*rel) || *rel == ".." || rel->starts_with("../"))
    return Errorf("{}: {} escapes {}", ErrPathTraversal(), t, b);
  if (rel->empty()) return std::string(".");
  return *rel;
}

Result<fsutil::Root> OpenLegacyAbsoluteRootNoFollow(const std::string& path) {
  const std::string clean = pathx::Clean(path);
  if (!pathx::IsAbs(clean)) return ErrPathNotAbsolute();
  auto rel = LegacyRelativePath("/", clean);
  if (!rel.ok()) return rel.error();
  auto top = fsutil::Root::Open("/");
  if (!top.ok()) return top.error();
  // The path "/" is answered with the handle already open, because the descendant opener refuses
  // ".".
  if (*rel == ".") return top;
  return OpenLegacyDescendantRootNoFollow(*top, *rel);
}

// Refuses "." as well as escapes, so callers whose relative path may be the root itself must
// handle that case before calling.
Result<fsutil::Root> OpenLegacyDescendantRootNoFollow(const fsutil::Root& root,
                                                      const std::string& rel) {
  const std::string clean = pathx::Clean(rel);
  if (clean == "." || pathx::IsAbs(clean) || clean == ".." || clean.starts_with("../"))
    return ErrPathTraversal();
  // With create off, a missing directory is an error and is never made as a side effect of a
  // check.
  return fsutil::OpenDescendantRootNoFollow(root, clean, /*create=*/false, 0);
}

// The trusted path is only cleaned, not resolved, so it must already be free of links or the
// comparison fails. The second resolution catches a logical path that was redirected just after
// the first one matched.
Error VerifyLegacyLogicalRootPath(const std::string& logical, const std::string& trusted) {
  const std::string want = pathx::Clean(trusted);
  auto first = fsutil::Realpath(logical);
  if (!first.ok() || pathx::Clean(*first) != want)
    return Error::New("logical scope no longer resolves to its trusted root");
  auto second = fsutil::Realpath(logical);
  if (!second.ok() || pathx::Clean(*second) != want)
    return Error::New("logical scope changed while resolving");
  return {};
}

// The logical path is resolved before and after the trusted directory is opened. Between the two,
// the opened directory must be the one described by root_info, which catches a folder replaced by
// another at the same path.
Error VerifyLegacyLogicalScope(const std::string& logical, const std::string& trusted,
                               const fsutil::FileInfo& root_info) {
  if (Error err = VerifyLegacyLogicalRootPath(logical, trusted)) return err;
  auto root = OpenLegacyAbsoluteRootNoFollow(trusted);
  if (!root.ok()) return root.error();
  auto here = root->Lstat(".");
  if (!here.ok() || !fsutil::SameFile(*here, root_info))
    return Error::New("logical scope identity changed");
  auto again = fsutil::Realpath(logical);
  if (!again.ok() || pathx::Clean(*again) != pathx::Clean(trusted))
    return Error::New("logical scope changed while reopening");
  return {};
}

// Walks scope, artifact, parent and file from the top, opening each directory below the handle of
// the one before it. Each level must match the identity the caller recorded, so replacing a folder
// halfway down is noticed even when the path text and the final file name are unchanged.
Error VerifyLegacyOpenedPathChain(const std::string& logical, const std::string& trusted,
                                  const std::string& artifact_rel, const std::string& parent_rel,
                                  const std::string& file_name, const fsutil::FileInfo& scope_info,
                                  const fsutil::FileInfo& artifact_info,
                                  const fsutil::FileInfo& parent_info,
                                  const fsutil::FileInfo& file_info) {
  if (Error err = VerifyLegacyLogicalScope(logical, trusted, scope_info)) return err;
  auto scope = OpenLegacyAbsoluteRootNoFollow(trusted);
  if (!scope.ok()) return scope.error();
  auto s = scope->Lstat(".");
  if (!s.ok() || !fsutil::SameFile(*s, scope_info)) return Error::New("scope root identity changed");
  auto open_below = [](const fsutil::Root& r, const std::string& rel) -> Result<fsutil::Root> {
    // An empty or "." step means this level is the same directory as the one above, so the handle
    // is duplicated. The two recorded identities must then be equal too.
    if (rel.empty() || rel == ".") return r.Dup();
    return OpenLegacyDescendantRootNoFollow(r, rel);
  };
  auto artifact = open_below(*scope, artifact_rel);
  if (!artifact.ok()) return artifact.error();
  auto a = artifact->Lstat(".");
  if (!a.ok() || !fsutil::SameFile(*a, artifact_info))
    return Error::New("artifact root identity changed");
  auto parent = open_below(*artifact, parent_rel);
  if (!parent.ok()) return parent.error();
  auto p = parent->Lstat(".");
  if (!p.ok() || !fsutil::SameFile(*p, parent_info))
    return Error::New("file parent identity changed");
  // Lstat does not follow links, so a link put in the file's place fails the regular file test
  // even if it leads to the original.
  auto f = parent->Lstat(file_name);
  if (!f.ok() || !f->IsRegular() || !fsutil::SameFile(*f, file_info))
    return Error::New("file identity changed");
  return {};
}

// Asks the open descriptor, so the count belongs to the file that was opened, whatever its name
// leads to now.
Result<uint64_t> LegacyLinkCount(const fsutil::File& f) {
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0)
    return fsutil::NewPathError("fstat", f.name(), fsutil::Errno(errno));
  return static_cast<uint64_t>(st.st_nlink);
}

// A count of 2 or more means the same content can be reached and changed through another name. A
// count of 0, for a file deleted while open, is refused as well.
Error RequireSingleLegacyLink(const fsutil::File& f) {
  auto n = LegacyLinkCount(f);
  if (!n.ok()) return n.error();
  if (*n != 1) return Errorf("link count is {}, want 1", *n);
  return {};
}

// Both the type test and the mode test rely on info, so it must describe the path as it stands at
// the call. A directory with mode 0755 is narrowed to 0700; one already at 0700 is left untouched.
Error SecureLegacyPrivateDirectory(const std::string& path, const fsutil::FileInfo& info) {
  if (!info.IsDir() || info.IsSymlink())
    return Errorf("legacy quarantine: private path is not a direct directory: {}", path);
  if (info.Perm() != 0700 && ::chmod(path.c_str(), 0700) != 0)
    return Errorf("legacy quarantine: secure private path {}: {}", path,
                  fsutil::Errno(errno));
  return {};
}

// Renames a regular file within one directory. Both names must be direct children of root, so
// neither can carry the move into another folder.
Error RenameLegacyNoReplace(const fsutil::Root& root, std::string_view src, std::string_view dst) {
  if (!fsutil::DirectRootChildName(src) || !fsutil::DirectRootChildName(dst))
    return Error::New("rename requires two direct child names");
  const std::string from(src), to(dst);
  auto look = root.Lstat(from);
  if (!look.ok()) return look.error();
  if (!look->IsRegular()) return Error::New("rename source is not a regular file");
  // O_NONBLOCK keeps the open from hanging if the name was swapped for a FIFO after the Lstat, and
  // O_NOFOLLOW makes it fail on a link.
  auto file = root.OpenFile(from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
  if (!file.ok()) return file.error();
  auto opened = file->Stat();
  if (!opened.ok() || !opened->IsRegular() || !fsutil::SameFile(*opened, *look))
    return Error::New("rename source changed while opening");
  if (Error err = RequireSingleLegacyLink(*file)) return err;
  auto again = root.Lstat(from);
  if (!again.ok() || !again->IsRegular() || !fsutil::SameFile(*again, *opened))
    return Error::New("rename source changed before mutation");
  Error err = RenameAtNoReplace(root.fd(), from, root.fd(), to);
  // Any other failure is reported as ErrExist when the destination is present. The unsupported
  // case is kept apart, since clearing the destination would not make that move possible.
  if (err && !LegacyNoReplaceUnsupported(err) && root.Lstat(to).ok()) return fsutil::ErrExist();
  return err;
}

// Moves a file or a directory between two open directories, and only if the source is still the
// entry the caller recorded in expected.
Error RenameLegacyBetweenRootsNoReplace(const fsutil::Root& src, std::string_view src_name,
                                        const fsutil::Root& dst, std::string_view dst_name,
                                        const fsutil::FileInfo* expected) {
  if (!src.Valid() || !dst.Valid() || expected == nullptr)
    return Error::New("legacy rename: bound roots and expected identity are required");
  if (!fsutil::DirectRootChildName(src_name) || !fsutil::DirectRootChildName(dst_name))
    return Error::New("legacy rename: source and destination must be direct child names");
  const std::string from(src_name), to(dst_name);
  // O_PATH gives a handle for identity checks without needing read permission. Together with
  // O_NOFOLLOW it opens a link itself instead of failing, which is why links are refused
  // explicitly further down.
  const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (expected->IsDir() ? O_DIRECTORY : 0);
  auto entry = src.OpenFile(from, flags, 0);
  if (!entry.ok()) return entry.error();
  auto opened = entry->Stat();
  if (!opened.ok() || !fsutil::SameFile(*opened, *expected) ||
      opened->IsDir() != expected->IsDir())
    return Error::New("legacy rename: source identity changed while opening");
  if (opened->IsSymlink()) return Error::New("rename source is a reparse point");
  auto again = src.Lstat(from);
  if (!again.ok() || !fsutil::SameFile(*again, *opened))
    return Error::New("legacy rename: source identity changed before mutation");
  if (Error err = RenameAtNoReplace(src.fd(), from, dst.fd(), to)) {
    if (!LegacyNoReplaceUnsupported(err) && dst.Lstat(to).ok()) return fsutil::ErrExist();
    return err;
  }
  // The rename has already happened here, so an error from this check does not mean that the
  // source is still in place.
  auto moved = dst.Lstat(to);
  if (!moved.ok() || !fsutil::SameFile(*moved, *opened))
    return Error::New("legacy rename: moved identity could not be verified");
  return {};
}

// Checks the record's fields without touching the disk; whether the path exists and is the planned
// one is left to the reopening and identity checks.
Error ValidateLegacyFilesystemIdentityBinding(const LegacyFilesystemIdentity* id) {
  if (id == nullptr || id->SchemaVersion != 1)
    return Error::New("filesystem identity schema is missing or unsupported");
  if (id->Runtime != kLegacyClaudeCode && id->Runtime != kLegacyCodex)
    return Error::New("filesystem identity runtime is invalid");
  if (id->Scope != kLegacyGlobal && id->Scope != kLegacyProject)
    return Error::New("filesystem identity scope is invalid");
  // The root must already be in clean form: "/a/../b" is refused, not silently turned into "/b".
  if (!pathx::IsAbs(id->Root) || pathx::Clean(id->Root) != id->Root)
    return Error::New("filesystem identity root is not a clean absolute path");
  if (id->RelativePath.empty() || pathx::Clean(id->RelativePath) == "." ||
      pathx::IsAbs(id->RelativePath) || pathx::Clean(id->RelativePath) != id->RelativePath)
    return Error::New("filesystem identity relative path is invalid");
  // A path such as "../x" is already clean and passes the test above, so escapes need this
  // separate check.
  if (!LegacyRelativePath(id->Root, pathx::Join({id->Root, id->RelativePath})).ok() ||
      id->RelativePath == ".." || id->RelativePath.starts_with("../"))
    return Error::New("filesystem identity relative path escapes its root");
  if (id->Platform.empty() || id->Platform.size() > 32 || id->Root.size() > 4096 ||
      id->RelativePath.size() > 4096)
    return Error::New("filesystem identity binding exceeds its limits");
  if (id->PathType != "regular" && id->PathType != "directory")
    return Error::New("filesystem identity path type is invalid");
  return {};
}

// Returns the root and the target as open handles with their identities, so the caller can go on
// with exactly what was checked. The planned device and inode numbers are not compared here;
// VerifyLegacyOpenedRootIdentity and VerifyLegacyOpenedTargetIdentity do that.
Result<LegacyReopenedIdentity> ReopenLegacyFilesystemIdentity(const LegacyFilesystemIdentity& id,
                                                              const std::string& trusted_root) {
  if (trusted_root.empty() || !pathx::IsAbs(trusted_root))
    return Error::New("trusted filesystem root is unavailable");
  const std::string trusted = pathx::Clean(trusted_root);
  if (Error err = VerifyLegacyLogicalRootPath(id.Root, trusted)) return err;
  LegacyReopenedIdentity out;
  auto root = OpenLegacyAbsoluteRootNoFollow(trusted);
  if (!root.ok()) {
    if (fsutil::IsNotExist(root.error())) return Error::New("trusted filesystem root is missing");
    return root.error();
  }
  out.Root = std::move(root).value();
  auto root_info = out.Root.Lstat(".");
  if (!root_info.ok()) return root_info.error();
  out.RootInfo = *root_info;
  // For "hooks/a.sh" the parent is "hooks" and the leaf "a.sh"; for plain "a.sh" the parent is "."
  // and the root handle is used directly.
  const std::string dir = pathx::Dir(id.RelativePath), leaf = pathx::Base(id.RelativePath);
  // Owns the parent handle while the pointer below refers to it, so it must stay declared outside
  // the branch.
  fsutil::Root parent_holder;
  const fsutil::Root* parent = &out.Root;
  if (dir != ".") {
    auto p = OpenLegacyDescendantRootNoFollow(out.Root, dir);
    if (!p.ok()) return p.error();
    parent_holder = std::move(p).value();
    parent = &parent_holder;
  }
  auto look = parent->Lstat(leaf);
  if (!look.ok()) return look.error();
  const bool regular = id.PathType == "regular";
  if (regular && !look->IsRegular())
    return Error::New("filesystem identity target is not a regular file");
  if (!regular && (!look->IsDir() || look->IsSymlink()))
    return Error::New("filesystem identity target is not a directory");
  auto file = parent->OpenFile(
      leaf, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (regular ? 0 : O_DIRECTORY), 0);
  if (!file.ok()) return file.error();
  auto opened = file->Stat();
  if (!opened.ok() || !fsutil::SameFile(*opened, *look) ||
      (regular ? !opened->IsRegular() : !opened->IsDir()))
    return Error::New("filesystem identity target changed while opening");
  // Directories are exempt because on many file systems their link count grows with their
  // subfolders.
  if (regular)
    if (Error err = RequireSingleLegacyLink(*file)) return err;
  out.Target = std::move(file).value();
  out.TargetInfo = *opened;
  return out;
}

// First ties info to the open handle, then ties the handle to the plan. Missing Unix evidence is a
// refusal, never a pass.
Error VerifyLegacyOpenedRootIdentity(const LegacyFilesystemIdentity* id, const fsutil::Root& root,
                                     const fsutil::FileInfo& info) {
  if (id == nullptr || !id->Unix)
    return Error::New("verified filesystem root identity evidence is missing");
  auto here = root.Lstat(".");
  if (!here.ok() || !fsutil::SameFile(*here, info))
    return Error::New("filesystem root changed while opening its handle");
  // The plan holds these numbers as text, so the live values are turned into decimal before
  // comparing.
  if (std::to_string(here->dev) != id->Unix->RootDevice ||
      std::to_string(here->ino) != id->Unix->RootInode)
    return Error::New("filesystem root identity changed since planning");
  return {};
}

// Looks only at info, so the caller must take it from the opened target, as
// ReopenLegacyFilesystemIdentity does for TargetInfo.
Error VerifyLegacyOpenedTargetIdentity(const LegacyFilesystemIdentity* id,
                                       const fsutil::FileInfo& info) {
  if (id == nullptr || !id->Unix)
    return Error::New("verified filesystem target identity evidence is missing");
  if (std::to_string(info.dev) != id->Unix->PathDevice ||
      std::to_string(info.ino) != id->Unix->PathInode)
    return Error::New("filesystem target identity changed since planning");
  return {};
}

bool LegacyNoReplaceUnsupported(const Error& err) {
  return errors::As<NoReplaceUnsupportedError>(err) != nullptr;
}

}  // namespace zv::migrate
