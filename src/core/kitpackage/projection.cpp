/*
 * Supplies the file-level steps that the runtime projections are put together from: mapping skills
 * to runtime paths, copying or moving trees, rewriting hook files and removing emitter records.
 * Package files may share one inode through hard links, so content is written through
 * WriteInPlace, which separates a shared file before changing it. The skill path checks belong
 * before the copy and removal steps, which do not repeat them. Most steps treat absent input as
 * nothing to do, since not every runtime emits the same files.
 */
#include "core/kitpackage/projection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "base/errors/error.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitpackage/store.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "platform/fsutil/walk.h"
#include "install/skilltree/collision.h"

namespace zv::kitpackage {
namespace {

namespace stdfs = std::filesystem;
using strutil::Quote;

// Object keys are sorted at each level so that equal documents encode to equal bytes. Array
// elements keep their order, because in JSON that order carries meaning.
void SortKeysDeep(json::Value& v) {
  if (v.is_object()) {
    v.as_object().SortKeys();
    for (auto& m : v.as_object()) SortKeysDeep(m.second);
  } else if (v.is_array()) {
    for (auto& e : v.as_array()) SortKeysDeep(e);
  }
}

}  // namespace

// Replaces a file's content under its existing name. The mode applies to a file created here; an
// existing one keeps its own unless forceMode is set. A symbolic link as the last path element
// makes the open fail instead of being written through.
Error WriteInPlace(const std::string& path, std::string_view data, uint32_t mode, bool forceMode) {
  // O_TRUNC is left out deliberately: truncating on open would empty the file for its other names
  // before the link count below is known.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fsutil::NewPathError("open", path, fsutil::Errno(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The code is saved first because close may overwrite errno.
    int code = errno;
    ::close(fd);
    return fsutil::NewPathError("stat", path, fsutil::Errno(code));
  }
  if (st.st_nlink > 1) {
    // Staging may have linked the file from the extracted package; a write
    // must give this name its own file, never change the other one.
    ::close(fd);
    if (::unlink(path.c_str()) != 0)
      return fsutil::NewPathError("remove", path, fsutil::Errno(errno));
    // Without forceMode the new file takes over the old permission bits: a shared 0755 script
    // written with mode 0600 stays 0755.
    if (!forceMode) mode = st.st_mode & 07777;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fsutil::NewPathError("open", path, fsutil::Errno(errno));
    // The umask can clear bits at creation, so the mode is set again explicitly after the write.
    forceMode = true;
  } else if (st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
    int code = errno;
    ::close(fd);
    return fsutil::NewPathError("truncate", path, fsutil::Errno(code));
  }
  fsutil::File f(fd, path);
  if (Error e = f.Write(data)) return e;
  if (forceMode)
    if (Error e = f.Chmod(mode)) return e;
  return f.Close();
}

// A given name is used as it stands, prefix included. Otherwise the base is the first folder after
// "skills/", less "zv-": "skills/zv-cook/" gives "skills/cook/", and "tools/x/" gives
// "skills/tools/".
std::string PackageRuntimeSkillPath(const std::string& name, const std::string& path) {
  std::string base = name;
  if (base.empty()) {
    std::string rest = path;
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.rfind("skills/", 0) == 0) rest = rest.substr(7);
    rest = rest.substr(0, rest.find('/'));
    if (rest.rfind("zv-", 0) == 0) rest = rest.substr(3);
    base = rest;
  }
  // A path such as "skills/zv-/" leaves nothing to name the folder by and is returned unchanged;
  // CheckRuntimeSkillPaths recognises that by the equality.
  if (base.empty()) return path;
  return pathx::Join({"skills", base}) + "/";
}

// Compares folded keys rather than raw paths. Unnamed skills at "skills/zv-cook/" and
// "skills/cook/" both map to "skills/cook/", so the second is refused and the message names both
// sources. Single-file skills are not moved and so cannot collide here.
Error CheckRuntimeSkillCollisions(const std::vector<std::pair<std::string, std::string>>& skills) {
  std::map<std::string, std::pair<std::string, std::string>> seen;  // key → (path, runtime path)
  for (const auto& [name, path] : skills) {
    if (path.empty() || path.back() != '/') continue;
    std::string runtime = PackageRuntimeSkillPath(name, path);
    std::string key = skilltree::FoldKey(runtime);
    auto [it, fresh] = seen.emplace(key, std::make_pair(path, runtime));
    if (!fresh)
      return Error::New(fmt::format(
          "package skills {} and {} both project to runtime path {}; rename one of them",
          Quote(it->second.first), Quote(path), Quote(runtime)));
  }
  return {};
}

Error CheckRuntimeSkillPaths(const std::vector<std::pair<std::string, std::string>>& skills) {
  for (const auto& [name, path] : skills) {
    if (path.empty() || path.back() != '/') continue;
    std::string folder = path.substr(0, path.size() - 1);
    if (folder.empty()) continue;  // the kit root: nothing is copied or removed for it
    std::string clean = pathx::Clean(folder);
    // The cleaned form shows where the path really leads: "skills/../../x" becomes "../x" and is
    // refused. Backslashes are looked for in the raw text, so cleaning cannot affect that test.
    if (clean == "." || !pathx::IsLocal(clean) || folder.find('\\') != std::string::npos)
      return Error::New(
          fmt::format("package skill {} names a folder outside the kit", Quote(path)));
    std::string runtime = PackageRuntimeSkillPath(name, path);
    if (runtime == path) continue;  // no usable base: the skill stays where it is
    // Cuts off the seven characters of "skills/" and the final slash: "skills/cook/" has 12
    // characters, so four are taken from position 7, giving "cook". A size above 8 ensures that at
    // least one character remains.
    std::string base = runtime.rfind("skills/", 0) == 0 && runtime.size() > 8
                           ? runtime.substr(7, runtime.size() - 8)
                           : std::string();
    // The base must be a single folder name. A skill named "a/b" maps to "skills/a/b/", whose base
    // still holds a slash, and is refused.
    if (base.empty() || base == "." || base == ".." ||
        base.find_first_of("/\\") != std::string::npos)
      return Error::New(fmt::format("package skill {} ({}) projects to unsafe runtime path {}",
                                    Quote(path), Quote(name), Quote(runtime)));
  }
  return {};
}

// Reduces modes to two values: one execute bit anywhere gives 0755, otherwise 0600. So 0644
// becomes 0600 and 0555 becomes 0755.
uint32_t NormalizedFileMode(uint32_t mode) { return (mode & 0111) != 0 ? 0755 : 0600; }

namespace {

// Gives dst what copyDirContents gives. With move, a file that only its
// name in src holds, landing where a regular file or nothing is, is renamed
// into place instead of copied.
Error PlaceDirContents(const std::string& src, const std::string& dst, bool move) {
  // The whole tree is listed before anything changes, so renaming files out of src cannot disturb
  // the walk.
  auto walked = fsutil::Walk(src);
  if (!walked.ok())
    return fsutil::NewPathError("walk", src, fsutil::Errno(fsutil::ErrnoOf(walked.error())));
  std::vector<std::string> rels;
  for (fsutil::WalkEntry& e : *walked) rels.push_back(std::move(e.rel));
  std::sort(rels.begin(), rels.end());  // lexical order: parents before children
  for (const std::string& rel : rels) {
    std::string from = pathx::Join({src, rel});
    std::string to = pathx::Join({dst, rel});
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0)
      return fsutil::NewPathError("lstat", from, fsutil::Errno(errno));
    if (S_ISDIR(st.st_mode)) {
      if (Error e = fsutil::MkdirAll(to, 0750)) return e;
    } else if (S_ISREG(st.st_mode)) {
      if (Error e = fsutil::MkdirAll(pathx::Dir(to), 0750)) return e;
      const uint32_t mode = NormalizedFileMode(st.st_mode);
      if (move && st.st_nlink == 1) {
        // A file with more names keeps its mode for them, and a target that
        // is a link or folder gets the copy's refusal: both are copied.
        struct stat target {};
        // Only ENOENT counts as a free target. Other lstat failures fall through to the copy,
        // which then reports the error.
        bool free = ::lstat(to.c_str(), &target) != 0 ? errno == ENOENT : S_ISREG(target.st_mode);
        // The mode is set before the rename, so the file never appears at its target with the
        // wrong one. If either call fails, for example because the target is on another file
        // system, the file is copied below.
        if (free && ((st.st_mode & 07777) == mode || ::chmod(from.c_str(), mode) == 0) &&
            ::rename(from.c_str(), to.c_str()) == 0)
          continue;
      }
      // A copy whose mode the source already has, landing where nothing
      // is, becomes a second name of the source: the package's in-place
      // writer gives a file with more names a file of its own before it
      // writes, so no later write through one name reaches the other.
      if (!move && (st.st_mode & 07777) == mode && ::link(from.c_str(), to.c_str()) == 0)
        continue;
      // The general fallback. The data is read completely before the write, so it also works when
      // the target is already a second name of the source: WriteInPlace gives the target its own
      // file first.
      auto data = fsutil::ReadFile(from);
      if (!data.ok()) return data.error();
      if (Error e = WriteInPlace(to, *data, mode, true)) return e;
    } else {
      return Error::New(fmt::format("emitted package file {} is not regular", from));
    }
  }
  return {};
}

}  // namespace

Error CopyDirContents(const std::string& src, const std::string& dst) {
  return PlaceDirContents(src, dst, false);
}

// The source is removed only after the whole tree has been placed. A failure midway leaves in src
// what was not yet moved, while files already renamed stay in dst.
Error MoveDirContents(const std::string& src, const std::string& dst) {
  if (Error e = PlaceDirContents(src, dst, true)) return e;
  return RemoveAll(src);
}

// Changes string values at any depth but not object keys. The match may be anywhere in the string,
// as commands hold paths after other words: with from "/tmp/p/cook" and to "cook", "sh
// /tmp/p/cook/run.sh" becomes "sh cook/run.sh".
void ReplacePackagedPathPrefix(json::Value& value, const std::string& from, const std::string& to) {
  if (value.is_object()) {
    for (auto& m : value.as_object()) {
      if (m.second.is_string()) {
        std::string s = m.second.as_string();
        if (!from.empty()) s = strutil::ReplaceAll(s, from, to);
        m.second = json::Value(s);
      } else {
        ReplacePackagedPathPrefix(m.second, from, to);
      }
    }
  } else if (value.is_array()) {
    for (auto& e : value.as_array()) {
      if (e.is_string()) {
        std::string s = e.as_string();
        if (!from.empty()) s = strutil::ReplaceAll(s, from, to);
        e = json::Value(s);
      } else {
        ReplacePackagedPathPrefix(e, from, to);
      }
    }
  }
}

// Sorts a copy so that the caller's value keeps its key order. Mode 0600 is for a new file; an
// existing one keeps its mode.
Error WriteJSON(const std::string& path, const json::Value& value) {
  json::Value copy = value;
  SortKeysDeep(copy);
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.escape_html = true;
  return WriteInPlace(path, json::Encode(copy, opts) + "\n", 0600, false);
}

// Paths into the kit folder become relative to the package root, so the hooks still hold when the
// package is put elsewhere. A kit without this file succeeds unchanged, but an unreadable or
// malformed one is an error.
Error NormalizePackagedCodexHookPaths(const std::string& packageRoot, const std::string& kitID) {
  std::string kitFolder = pathx::Join({packageRoot, kitID});
  std::string file = pathx::Join({kitFolder, ".codex", "hooks.json"});
  auto data = fsutil::ReadFile(file);
  if (!data.ok()) return fsutil::IsNotExist(data.error()) ? Error() : data.error();
  auto doc = json::Decode(*data);
  if (!doc.ok()) return Errorf("parse packaged Codex hooks: {}", doc.error());
  ReplacePackagedPathPrefix(*doc, kitFolder, kitID);
  if (Error e = WriteJSON(file, *doc)) return Errorf("write packaged Codex hooks: {}", e);
  return {};
}

// Works on plain text, so the hook file need not be JSON. The prefix includes its closing slash:
// with root "/tmp/p", "/tmp/p/cook/run.sh" becomes "cook/run.sh", whereas dropping "/tmp/p" alone
// would leave an absolute path.
Error NormalizePackagedHookFile(const std::string& packageRoot, const std::string& kitID,
                                std::string_view rel) {
  std::string file =
      pathx::Join({packageRoot, kitID, strutil::ReplaceAll(std::string(rel), "{kit}", kitID)});
  auto data = fsutil::ReadFile(file);
  if (!data.ok()) return fsutil::IsNotExist(data.error()) ? Error() : data.error();
  std::string prefix = pathx::Clean(packageRoot);
  std::replace(prefix.begin(), prefix.end(), '\\', '/');
  prefix += "/";
  return WriteInPlace(file, strutil::ReplaceAll(*data, prefix, ""), 0600, false);
}

// A record that is already gone is fine, since an emitter need not write all of them. Any other
// failure stops the clean-up, so that build records do not slip into the package.
Error CleanupCodexBuildOnlyArtifacts(const std::string& packageRoot, const std::string& kitID) {
  if (Error e = RemoveAll(pathx::Join({packageRoot, ".agents"}))) return e;
  std::string kitFolder = pathx::Join({packageRoot, kitID});
  for (const char* rel : {".zolvane/native-skill-paths.json", ".zolvane/native-skill-hashes.json",
                          ".zolvane/line-ending-hashes.json", "codex-ownership.json"}) {
    std::string p = pathx::Join({kitFolder, rel});
    if (::unlink(p.c_str()) != 0 && errno != ENOENT)
      return fsutil::NewPathError("remove", p, fsutil::Errno(errno));
  }
  return {};
}

// Removes the records of this one runtime; what other adapters left beside them stays, which is
// also why the parent folder goes only when empty.
Error CleanupAdapterPackageArtifacts(const std::string& packageRoot, const std::string& kitID,
                                     const std::string& runtime) {
  std::string adapters = pathx::Join({packageRoot, kitID, ".zolvane", "adapters"});
  if (Error e = RemoveAll(pathx::Join({adapters, runtime}))) return e;
  ::rmdir(adapters.c_str());  // only when empty; a failure here is of no concern
  return {};
}

// Copies .<runtime>/skills/<name> to skills/<name> and leaves the native tree in place. A missing
// native folder means that the runtime emitted no skills there and counts as success.
Error MaterializeNativePackageSkills(const std::string& kitFolder, const std::string& runtime) {
  std::string native = pathx::Join({kitFolder, "." + runtime, "skills"});
  auto listed = fsutil::ListDirNames(native, {.by_name = true, .keep_partial = true});
  if (!listed.ok()) {
    if (fsutil::IsNotExist(listed.error())) return {};
    return listed.error();
  }
  std::vector<std::string> names;
  for (std::string& n : *listed) {
    // Lstat keeps out loose files and also links to folders, so only real skill folders are
    // copied.
    auto st = fsutil::Lstat(pathx::Join({native, n}));
    if (st.ok() && st->IsDir()) names.push_back(std::move(n));
  }
  for (const std::string& n : names)
    if (Error e = CopyDirContents(pathx::Join({native, n}), pathx::Join({kitFolder, "skills", n})))
      return Errorf("materialize {} skill {}: {}", runtime, Quote(n), e);
  return {};
}

}  // namespace zv::kitpackage
