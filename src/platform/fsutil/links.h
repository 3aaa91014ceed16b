// Path identity, link detection and restoring saved links.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "platform/fsutil/root.h"

namespace zv::fsutil {

// Whether two paths name the same file: when both exist, by identity (so two
// hard links are the same); otherwise their canonical forms (absolute, links
// resolved as far as the path exists) compared with Windows name folding.
// A blank path is never the same as anything.
bool SamePath(const std::string& a, const std::string& b);
// The comparison form: absolute, clean, resolved through the longest
// existing prefix, with the rest appended.
std::string CanonicalPathForCompare(const std::string& path);

// SamePath for the comparisons of one check, made at one moment: what
// resolving a folder found is kept for the check's later comparisons, so
// the folders on the way to several of its paths are resolved once and not
// once per path and per missing folder below them. A path below one that
// could not be resolved cannot be resolved either, and is not tried. The
// answers are SamePath's and canonicalPathForCompare's.
class SamePathCheck {
 public:
  bool Same(const std::string& a, const std::string& b);
  std::string Canonical(const std::string& path);

 private:
  // The resolution of an absolute clean path, or none when it failed.
  std::map<std::string, std::optional<std::string>> resolved_;
};

// True when mode (from a look that did not follow) is a symbolic link, or an
// irregular entry whose link target can be read (a Windows junction).
bool IsLink(const std::string& path, uint32_t mode);

inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeNormal = 0x80;
inline constexpr uint32_t kFileAttributeReparsePoint = 0x400;

// The attributes and reparse tag of a name below a root, read without
// following it. Here a symbolic link reports FILE_ATTRIBUTE_REPARSE_POINT
// with IO_REPARSE_TAG_SYMLINK, as Windows does; the tag is zero for anything
// that is not a reparse point. Failures are "lstat" path errors.
struct ReparseTagInfo {
  uint32_t attributes = 0;
  uint32_t tag = 0;
  bool read = false;
};
Result<ReparseTagInfo> LstatReparseTag(const Root& root, std::string_view rel);

// A saved link that could not be recreated for lack of symbolic-link
// privilege, with the command the user can run from an elevated prompt.
struct LinkRestoreWarning {
  std::string Path;
  std::string Target;
  std::string Command;
  std::string String() const;
};

// Recreates the link at rel (whose full path is full_path) pointing at
// target. Nothing happens when it already points there. Without symbolic-link
// privilege, a directory link becomes a junction (RestoreLink only) or the
// warning comes back; every other failure is an error.
Result<std::optional<LinkRestoreWarning>> RestoreLink(const Root& root, std::string_view rel,
                                                      const std::string& full_path,
                                                      const std::string& target, bool dir_link);
Result<std::optional<LinkRestoreWarning>> RestoreSymlink(const Root& root, std::string_view rel,
                                                         const std::string& full_path,
                                                         const std::string& target, bool dir_link);

// ERROR_PRIVILEGE_NOT_HELD anywhere in the chain.
bool IsSymlinkPrivilegeError(const Error& err);

// The platform's link and junction creators, replaceable by tests.
struct LinkCreators {
  // symlinkInRootPlatform
  std::function<Error(const Root& root, std::string_view rel, const std::string& full_path,
                      const std::string& target, bool dir_link)>
      symlink;
  // createDirectoryJunction (full path, absolute target)
  std::function<Error(const std::string& full_path, const std::string& target)> junction;
};
LinkCreators SwapLinkCreators(LinkCreators creators);

// Makes a directory at rel and turns it into a junction to target; the
// directory is removed again when a later step fails.
// Formerly junctionInRoot.
Error JunctionInRoot(const Root& root, std::string_view rel, const std::string& full_path,
                     const std::string& target);

}  // namespace zv::fsutil
