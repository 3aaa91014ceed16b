/*
 * Decides whether two paths are one file and puts saved links back below a root. Comparison goes
 * by device and inode when both paths can be looked at, else by resolved text, with resolutions
 * cached per check object. Restoring tries a symbolic link first; only a missing privilege leads
 * on to a junction, where allowed, and then to a warning carrying a command. The functions that
 * make links sit in one replaceable set behind a mutex.
 */
#include "platform/fsutil/links.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/winnames.h"

namespace zv::fsutil {
namespace {

Error HostSymlink(const Root& root, std::string_view rel, const std::string& full_path,
                  const std::string& target, bool dir_link) {
  if (!dir_link) return root.Symlink(target, rel);
  // A directory link is made by full path on Windows, so the parent seen
  // through the root and the parent on disk must be one directory.
  const std::string rel_parent = pathx::Dir(pathx::Clean(rel));
  ZV_ASSIGN_OR_RETURN(FileInfo via_root, root.Lstat(rel_parent));
  ZV_ASSIGN_OR_RETURN(FileInfo on_disk, Lstat(pathx::Dir(full_path)));
  if (!via_root.IsDir() || !on_disk.IsDir() || !SameFile(via_root, on_disk))
    return Error::New(fmt::format("symbolic link parent of {} changed during restore", full_path));
  Error err = root.Symlink(target, rel);
  // The cause is taken out of the inner link error and wrapped anew, so the message names the full
  // path once instead of nesting two link errors.
  if (err) {
    const LinkError* le = errors::As<LinkError>(err);
    return NewLinkError("symlink", target, full_path, le ? le->err : err);
  }
  return {};
}

Error HostJunction(const std::string&, const std::string&) {
  return Errorf("open junction directory: {}", Errno(ENOTSUP));
}

// Guards the set that CreatorsRef returns by reference; hold it around each use of that reference.
std::mutex g_creators_mu;
LinkCreators& CreatorsRef() {
  static LinkCreators c{HostSymlink, HostJunction};
  return c;
}
// Hands out a copy, so a creator runs without the lock and may itself call Creators, as
// JunctionInRoot does.
LinkCreators Creators() {
  std::lock_guard<std::mutex> l(g_creators_mu);
  return CreatorsRef();
}

std::string Resolve(const std::string& path, bool* ok) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    *ok = false;
    return {};
  }
  *ok = true;
  return buf;
}

// Characters that cmd.exe acts on even inside double quotes; a command built
// around them would run something else than the mklink the user is told.
bool SafeForCmdQuotes(std::string_view s) {
  // The length 6 is spelt out because the last character is NUL, where a plain literal would end.
  return s.find_first_of(std::string_view("\"%!\r\n\0", 6)) == std::string_view::npos;
}

// Formerly `restoreLink`.
Result<std::optional<LinkRestoreWarning>> RestoreLinkWithPolicy(const Root& root, std::string_view rel,
                                                      const std::string& full_path,
                                                      const std::string& target, bool dir_link,
                                                      bool allow_junction) {
  // A failed read counts as "not there yet". An entry that differs is not removed here; what
  // happens to it is up to the creator.
  auto existing = root.Readlink(rel);
  if (existing.ok() && *existing == target) return std::optional<LinkRestoreWarning>();
  const std::string parent = pathx::Dir(pathx::Clean(rel));
  if (parent != ".") ZV_TRY_STATUS(root.MkdirAll(parent, 0700));
  LinkCreators creators = Creators();
  Error err = creators.symlink(root, rel, full_path, target, dir_link);
  if (!err) return std::optional<LinkRestoreWarning>();
  // Only the privilege error goes on to the fallbacks; any other is returned unchanged.
  if (!IsSymlinkPrivilegeError(err)) return err;
  if (dir_link && allow_junction) {
    // A relative target counts from the link's own folder, while a junction needs an absolute one:
    // for /r/a/l and ../b this gives /r/a/../b, cleaned to /r/b.
    std::string abs = pathx::IsAbs(target) ? target : pathx::Join({pathx::Dir(full_path), target});
    // A failed junction falls through to the warning; its error is not shown.
    if (!JunctionInRoot(root, rel, full_path, pathx::Clean(abs)))
      return std::optional<LinkRestoreWarning>();
  }
  // Refuses with an error instead of a warning, since the warning's command would not do what it
  // says.
  if (!SafeForCmdQuotes(full_path) || !SafeForCmdQuotes(target))
    return Error::New(fmt::format(
        "could not recreate symbolic link {} -> {} without symlink privilege, and its names hold "
        "characters that cannot be passed to an elevated command safely",
        strutil::Quote(full_path), strutil::Quote(target)));
  LinkRestoreWarning w;
  w.Path = full_path;
  w.Target = target;
  // The target goes in as it was saved, not in the absolute form made for the junction.
  w.Command =
      fmt::format("cmd /c mklink {}\"{}\" \"{}\"", dir_link ? "/D " : "", full_path, target);
  return std::optional<LinkRestoreWarning>(std::move(w));
}

}  // namespace

bool SamePath(const std::string& a, const std::string& b) { return SamePathCheck().Same(a, b); }

std::string CanonicalPathForCompare(const std::string& path) {
  return SamePathCheck().Canonical(path);
}

// Stat follows links, so a link and its target are the same. If either look fails, both paths fall
// back to their canonical text, even when one of them exists.
bool SamePathCheck::Same(const std::string& a, const std::string& b) {
  if (strutil::TrimSpace(a).empty() || strutil::TrimSpace(b).empty()) return false;
  auto sa = Stat(a);
  auto sb = Stat(b);
  if (sa.ok() && sb.ok()) return SameFile(*sa, *sb);
  return EqualFoldWindowsName(Canonical(a), Canonical(b));
}

// Climbs from the full path until a prefix resolves, collecting the names passed on the way in
// tail. If /a/b resolves to /r and x is missing, /a/b/x/y collects y, then x, and gives /r/x/y.
std::string SamePathCheck::Canonical(const std::string& path) {
  std::string abs = path;
  if (!pathx::IsAbs(abs)) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) abs = pathx::Join({cwd, path});
  }
  abs = pathx::Clean(abs);
  // Resolving a path goes through each folder above it: when one of them
  // could not be resolved, neither can the path.
  auto below_unresolved = [this](const std::string& p) {
    // Checks the whole way up, not just the nearest folder. After /a/b/x failed, /a/b/x/z is
    // skipped without a system call, and the climb goes on to the cached /a/b.
    for (std::string up = pathx::Dir(p);; up = pathx::Dir(up)) {
      auto it = resolved_.find(up);
      if (it != resolved_.end() && !it->second) return true;
      if (pathx::Dir(up) == up) return false;
    }
  };
  std::vector<std::string> tail;
  std::string cur = abs;
  for (;;) {
    auto it = resolved_.find(cur);
    if (it == resolved_.end() && !below_unresolved(cur)) {
      bool ok = false;
      std::string resolved = Resolve(cur, &ok);
      // Failures are stored as well as successes, since below_unresolved works from them.
      it = resolved_.emplace(cur, ok ? std::optional<std::string>(std::move(resolved))
                                     : std::optional<std::string>())
               .first;
    }
    // The iterator is still end() when the path was skipped as lying below an unresolved one.
    if (it != resolved_.end() && it->second) {
      std::vector<std::string> parts{*it->second};
      // The names were collected from the last one upwards, so they are appended in reverse.
      parts.insert(parts.end(), tail.rbegin(), tail.rend());
      return pathx::JoinAll(parts);
    }
    std::string parent = pathx::Dir(cur);
    // The top was reached with nothing resolved, so the clean path itself is the answer.
    if (parent == cur) return abs;
    tail.push_back(pathx::Base(cur));
    cur = parent;
  }
}

bool IsLink(const std::string& path, uint32_t mode) {
  if (S_ISLNK(mode)) return true;
  if (S_ISREG(mode) || S_ISDIR(mode)) return false;
  char buf[8];
  // Only success matters, so the tiny buffer may cut the target short.
  return ::readlink(path.c_str(), buf, sizeof buf) >= 0;
}

Result<ReparseTagInfo> LstatReparseTag(const Root& root, std::string_view rel) {
  ZV_ASSIGN_OR_RETURN(FileInfo fi, root.Lstat(rel));
  ReparseTagInfo info;
  // Set only after the look succeeded, so a default-made value stays distinguishable from a real
  // answer.
  info.read = true;
  if (fi.IsSymlink()) {
    info.attributes = kFileAttributeReparsePoint;
    info.tag = kReparseTagSymlink;
  } else if (fi.IsDir()) {
    info.attributes = kFileAttributeDirectory;
  } else {
    info.attributes = kFileAttributeNormal;
  }
  return info;
}

std::string LinkRestoreWarning::String() const {
  return fmt::format(
      "could not recreate symbolic link {} -> {} without symlink privilege; from an elevated "
      "prompt or with Developer Mode enabled, run: {}",
      Path, Target, Command);
}

Result<std::optional<LinkRestoreWarning>> RestoreLink(const Root& root, std::string_view rel,
                                                      const std::string& full_path,
                                                      const std::string& target, bool dir_link) {
  return RestoreLinkWithPolicy(root, rel, full_path, target, dir_link, /*allow_junction=*/true);
}

Result<std::optional<LinkRestoreWarning>> RestoreSymlink(const Root& root, std::string_view rel,
                                                         const std::string& full_path,
                                                         const std::string& target, bool dir_link) {
  return RestoreLinkWithPolicy(root, rel, full_path, target, dir_link, /*allow_junction=*/false);
}

bool IsSymlinkPrivilegeError(const Error& err) {
  return errors::Walk(err, [](const Error& e) {
    const errors::detail::Node* n = e.node();
    // The stored type must match exactly before the cast, because the payload pointer itself
    // carries no type.
    return n->payload_type && *n->payload_type == typeid(WinError) &&
           static_cast<const WinError*>(n->payload.get())->code == kWinPrivilegeNotHeld;
  });
}

// An empty member falls back to the host's creator, so passing an empty set restores the defaults.
// The previous set is returned for putting back later.
LinkCreators SwapLinkCreators(LinkCreators creators) {
  std::lock_guard<std::mutex> l(g_creators_mu);
  LinkCreators old = CreatorsRef();
  if (!creators.symlink) creators.symlink = HostSymlink;
  if (!creators.junction) creators.junction = HostJunction;
  CreatorsRef() = std::move(creators);
  return old;
}

Error JunctionInRoot(const Root& root, std::string_view rel, const std::string& full_path,
                     const std::string& target) {
  // Outside the lambda on purpose: if the directory cannot be made, for instance because something
  // is already there, the function returns before the cleanup and removes nothing it did not
  // create.
  ZV_TRY_STATUS(root.Mkdir(rel, 0700));
  Error err = [&]() -> Error {
    // The junction is made by full path but the directory was made through the root, so both must
    // lead to the same inode. Early returns here leave only the lambda, so the cleanup below still
    // runs.
    ZV_ASSIGN_OR_RETURN(FileInfo via_root, root.Lstat(rel));
    ZV_ASSIGN_OR_RETURN(FileInfo on_disk, Lstat(full_path));
    if (!SameFile(via_root, on_disk))
      return Error::New(fmt::format("junction path {} changed during restore", full_path));
    return Creators().junction(full_path, target);
  }();
  // A failed removal is ignored, so the caller sees the error that caused it.
  if (err) (void)root.Remove(rel);
  return err;
}

}  // namespace zv::fsutil
