#include "core/kitsource/local_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitsource/kitsource.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/resolve.h"
#include "platform/fsutil/winnames.h"

namespace zv::kitsource {

namespace {
// The index of the last '/' at or after vol_len, or -1.
long LastSep(const std::string& dest, size_t vol_len) {
  for (long r = static_cast<long>(dest.size()) - 1; r >= static_cast<long>(vol_len); --r)
    if (dest[static_cast<size_t>(r)] == '/') return r;
  return -1;
}
}  // namespace

Result<std::string> EvalSymlinks(const std::string& input) {
  std::string path = input;
  size_t vol_len = (!path.empty() && path[0] == '/') ? 1 : 0;
  std::string vol = path.substr(0, vol_len);
  std::string dest = vol;
  int links = 0;
  for (size_t start = vol_len, end = vol_len; start < path.size(); start = end) {
    while (start < path.size() && path[start] == '/') ++start;
    end = start;
    while (end < path.size() && path[end] != '/') ++end;
    if (end == start) break;
    std::string_view comp = std::string_view(path).substr(start, end - start);
    if (comp == ".") continue;
    if (comp == "..") {
      // Back up over the last component, unless dest has none after the
      // volume or ends in a ".." that had to be kept.
      long r = LastSep(dest, vol_len);
      if (r < static_cast<long>(vol_len) || std::string_view(dest).substr(r + 1) == "..") {
        if (dest.size() > vol_len) dest += '/';
        dest += "..";
      } else {
        dest.resize(static_cast<size_t>(r));
      }
      continue;
    }
    if (dest.size() > vol_len && dest.back() != '/') dest += '/';
    dest += comp;
    struct stat st;
    if (::lstat(dest.c_str(), &st) != 0)
      return fsutil::NewPathError("lstat", dest, fsutil::Errno(errno));
    if (!S_ISLNK(st.st_mode)) {
      if (!S_ISDIR(st.st_mode) && end < path.size())
        return fsutil::NewPathError("lstat", dest, fsutil::Errno(ENOTDIR));
      continue;
    }
    if (++links > 255) return Error::New("EvalSymlinks: too many links");
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlink(dest.c_str(), link.data(), link.size());
      if (n < 0) return fsutil::NewPathError("readlink", dest, fsutil::Errno(errno));
      if (static_cast<size_t>(n) < link.size()) {
        link.resize(static_cast<size_t>(n));
        break;
      }
      link.resize(link.size() * 2);
    }
    path = link + path.substr(end);
    if (!link.empty() && link[0] == '/') {
      dest = "/";
      vol = "/";
      vol_len = 1;
      end = 1;
    } else {
      // Replace the link's own component in dest.
      long r = LastSep(dest, vol_len);
      if (r < static_cast<long>(vol_len))
        dest = vol;
      else
        dest.resize(static_cast<size_t>(r));
      end = 0;
    }
  }
  return pathx::Clean(dest);
}

Result<std::string> EvalSymlinksLenient(const std::string& path) {
  auto r = fsutil::ResolveMissingTail(path, EvalSymlinks, [](const Error&) { return true; });
  if (!r.ok()) return Errorf("no existing ancestor found for {}", strutil::Quote(path));
  return r->path;
}

namespace {

// The rooted view's refusal of names Windows could not open faithfully and
// of text that is not UTF-8.
Error CheckViewName(std::string_view rel) {
  const bool fine = strutil::ForEachField(rel, '/', [](std::string_view comp) {
    return comp.find(':') == std::string_view::npos && !fsutil::IsWindowsReservedName(comp) &&
           strutil::ValidUTF8(comp);
  });
  if (fine) return {};
  return fsutil::NewPathError("open", std::string(rel), fsutil::Errno(EINVAL));
}

// Opens a resolved path for reading. A pipe or device at the name cannot
// block the open, and reads of a regular file are unaffected by the flag.
Result<fsutil::File> OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fsutil::NewPathError("open", path, fsutil::Errno(errno));
  return fsutil::File(fd, path);
}

using RawEntry = fsutil::ListedEntry;

// Entries of the folder dir as listed, typed where the file system gave no
// type, and sorted; err is the errno of a failed listing.
Result<std::vector<RawEntry>> FinishListing(const std::string& dir, std::vector<RawEntry> out,
                                            int err);

// The names in a directory, sorted by bytes, with their directory-entry
// types (looked up without following when the file system gives none).
// With keep_fd, the folder's descriptor the names were read from is handed
// over there when there is one (else -1), for the caller to close.
Result<std::vector<RawEntry>> ReadDirSorted(const std::string& dir, int* keep_fd = nullptr) {
  if (keep_fd) *keep_fd = -1;
  // The entries read straight from the descriptor: opendir would add a stat
  // of the folder, once per folder of every walk.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fsutil::NewPathError("open", dir, fsutil::Errno(errno));
  std::vector<RawEntry> out;
  const int err = fsutil::ListDirFd(fd, &out);
  if (keep_fd && err == 0)
    *keep_fd = fd;
  else
    ::close(fd);
  return FinishListing(dir, std::move(out), err);
}

Result<std::vector<RawEntry>> FinishListing(const std::string& dir, std::vector<RawEntry> out,
                                            int err) {
  if (err != 0) return fsutil::NewPathError("readdirent", dir, fsutil::Errno(err));
  for (RawEntry& e : out) {
    if (e.type != DT_UNKNOWN) continue;
    struct stat st;
    if (::lstat(pathx::Join({dir, e.name}).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      e.type = DT_DIR;
    else if (S_ISREG(st.st_mode))
      e.type = DT_REG;
    else if (S_ISLNK(st.st_mode))
      e.type = DT_LNK;
    else
      e.type = DT_FIFO;  // some other special object
  }
  std::sort(out.begin(), out.end(),
            [](const RawEntry& a, const RawEntry& b) { return a.name < b.name; });
  return out;
}

class LocalFS final : public Source,
                      public BoundedReader,
                      public DirWalker,
                      public DirReader,
                      public DirHolder,
                      public RegularFilesReader,
                      public RegularFileChecker,
                      public ModeReader {
 public:
  LocalFS(std::string root, const struct stat& st)
      : root_(std::move(root)), root_dev_(st.st_dev), root_ino_(st.st_ino) {}

  Result<bool> Exists(const ctx::Context& ctx, const KitID& kit,
                      std::string_view rel_path) const override {
    if (Error e = ctx.Err()) return e;
    struct stat st;
    bool have = false;
    ZV_ASSIGN_OR_RETURN(std::string p, SafePath(kit, rel_path, &st, &have));
    // The resolution already found the last name there, and no link: a
    // stat of it would answer the same.
    if (have) return true;
    if (::stat(p.c_str(), &st) == 0) return true;
    int err = errno;
    if (err == ENOENT) return false;
    return Errorf("kitsource: stat {} in kit {}: {}", strutil::Quote(rel_path),
                  strutil::Quote(kit.str()), fsutil::NewPathError("stat", p, fsutil::Errno(err)));
  }

  Result<std::vector<KitID>> List(const ctx::Context& ctx) const override {
    if (Error e = ctx.Err()) return e;
    auto entries = ReadDirSorted(root_);
    if (!entries.ok())
      return Errorf("kitsource: listing kits in {}: {}", strutil::Quote(root_), entries.error());
    std::vector<KitID> out;
    for (const RawEntry& e : *entries)
      if (e.type == DT_DIR && IsValidKitID(e.name)) out.emplace_back(e.name);
    return out;
  }

  // A skill's SKILL.md is text for an agent to read, like kit.yaml: a NUL
  // byte in it is refused as the YAML reader refuses one there.
  // Whether the last name of the path (trailing slashes aside) is SKILL.md.
  static bool NamesSkillText(std::string_view p) {
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    constexpr std::string_view kName = "SKILL.md";
    if (p.size() < kName.size() || p.substr(p.size() - kName.size()) != kName) return false;
    return p.size() == kName.size() || p[p.size() - kName.size() - 1] == '/';
  }

  static Error RefuseNulInSkillText(std::string_view rel_path, const std::string& data) {
    if (!NamesSkillText(rel_path)) return {};
    const size_t at = data.find('\0');
    if (at == std::string::npos) return {};
    const size_t line = 1 + static_cast<size_t>(std::count(data.begin(), data.begin() + at, '\n'));
    return Error::New(fmt::format("line {}: NUL character in a SKILL.md", line));
  }

  Result<std::string> Read(const ctx::Context& ctx, const KitID& kit,
                           std::string_view rel_path) const override {
    if (Error e = ctx.Err()) return e;
    auto fail = [&](const Error& cause) {
      return Errorf("kitsource: reading {} in kit {}: {}", strutil::Quote(rel_path),
                    strutil::Quote(kit.str()), cause);
    };
    if (std::optional<fsutil::File> quick = OpenQuick(kit, rel_path, true)) {
      auto data = quick->ReadAll();
      if (!data.ok()) return fail(data.error());
      if (Error e = RefuseNulInSkillText(rel_path, *data)) return fail(e);
      return std::move(data).value();
    }
    ZV_ASSIGN_OR_RETURN(std::string p, SafePath(kit, rel_path));
    auto rel = pathx::Rel(root_, p);
    if (!rel.ok()) return Errorf("kitsource: computing relative path: {}", rel.error());
    if (Error e = CheckViewName(*rel)) return fail(e);
    auto f = OpenRead(pathx::Join({root_, *rel}));
    if (!f.ok()) return fail(f.error());
    auto data = f->ReadAll();
    if (!data.ok()) return fail(data.error());
    if (Error e = RefuseNulInSkillText(rel_path, *data)) return fail(e);
    return std::move(data).value();
  }

  Result<std::string> ReadBounded(const ctx::Context& ctx, const KitID& kit,
                                  std::string_view rel_path, int64_t limit) const override {
    if (Error e = ctx.Err()) return e;
    if (limit < 0) return Error::New("kitsource: bounded read limit must be non-negative");
    std::optional<fsutil::File> quick = OpenQuick(kit, rel_path, false);
    std::string p;
    if (!quick) {
      ZV_ASSIGN_OR_RETURN(p, SafePath(kit, rel_path));
    }
    std::string qp = strutil::Quote(rel_path);
    std::string qk = strutil::Quote(kit.str());
    Result<fsutil::File> f = quick ? Result<fsutil::File>(std::move(*quick)) : OpenRead(p);
    if (!f.ok()) return Errorf("kitsource: opening {} in kit {}: {}", qp, qk, f.error());
    auto info = f->Stat();
    if (!info.ok()) return Errorf("kitsource: stat {} in kit {}: {}", qp, qk, info.error());
    if (!info->IsRegular())
      return Error::New(fmt::format("kitsource: {} in kit {} is not a regular file", qp, qk));
    auto exceeds = [&] {
      return Error::Wrapping(
          fmt::format("kitsource: {} in kit {} exceeds {}-byte read limit", qp, qk, limit),
          {ErrReadLimit()});
    };
    if (info->size > limit) return exceeds();
    auto data = f->ReadAll(static_cast<size_t>(limit) + 1);
    if (!data.ok()) return Errorf("kitsource: reading {} in kit {}: {}", qp, qk, data.error());
    if (static_cast<int64_t>(data->size()) > limit) return exceeds();
    if (Error e = RefuseNulInSkillText(rel_path, *data))
      return Errorf("kitsource: reading {} in kit {}: {}", qp, qk, e);
    if (Error e = ctx.Err()) return e;
    return std::move(data).value();
  }

  Result<bool> IsRegularFile(const ctx::Context& ctx, const KitID& kit,
                             std::string_view rel_path) const override {
    if (Error e = ctx.Err()) return e;
    struct stat st;
    bool have = false;
    ZV_ASSIGN_OR_RETURN(std::string p, SafePath(kit, rel_path, &st, &have));
    if (!have && ::stat(p.c_str(), &st) != 0)
      return Errorf("kitsource: stat {} in kit {}: {}", strutil::Quote(rel_path),
                    strutil::Quote(kit.str()),
                    fsutil::NewPathError("stat", p, fsutil::Errno(errno)));
    return S_ISREG(st.st_mode);
  }

  Result<bool> IsOwnerExecutable(const ctx::Context& ctx, const KitID& kit,
                                 std::string_view rel_path) const override {
    if (Error e = ctx.Err()) return e;
    ZV_ASSIGN_OR_RETURN(std::string p, SafePath(kit, rel_path));
    struct stat st;
    if (::stat(p.c_str(), &st) != 0)
      return Errorf("kitsource: stat {} in kit {}: {}", strutil::Quote(rel_path),
                    strutil::Quote(kit.str()),
                    fsutil::NewPathError("stat", p, fsutil::Errno(errno)));
    return S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
  }

  Error WalkDir(const ctx::Context& ctx, const KitID& kit, std::string_view dir,
                const WalkFunc& fn) const override {
    return WalkDirWith(ctx, kit, dir, &fn, nullptr);
  }

  Error WalkDirRead(const ctx::Context& ctx, const KitID& kit, std::string_view dir,
                    const ReadWalkFunc& fn) const override {
    return WalkDirWith(ctx, kit, dir, nullptr, &fn);
  }

  // The folder is resolved as the walk of a folder in it resolves its
  // parent, opened, and checked by device and inode to be the folder that
  // resolution found (a folder the rooted view's names refuse is not held:
  // its walks take the path). A folder swapped for another while held is
  // not followed: the folders in it still come from the one held.
  std::unique_ptr<HeldDir> HoldDir(const ctx::Context& ctx, const KitID& kit,
                                   std::string_view dir) const override {
#if defined(__linux__) && defined(__GLIBC__)
    if (ctx.Err() || !IsValidKitID(kit.str()) || ValidateRelPath(dir)) return nullptr;
    std::string rel = pathx::Clean(dir);
    if (rel == ".") return nullptr;
    std::string real;
    const int fd = OpenFolder(pathx::Join({root_, kit.str(), rel}), &real);
    if (fd < 0) return nullptr;
    return std::make_unique<Held>(*this, kit.str(), std::move(rel), std::move(real), fd);
#else
    (void)ctx;
    (void)kit;
    (void)dir;
    return nullptr;
#endif
  }

  // Each folder is resolved once, as Read's one-step open resolves it, and
  // opened: its descriptor, checked to be the folder that resolution found,
  // serves every file of the folder, so the folder is neither looked up by
  // path nor resolved again per file (a folder swapped meanwhile is not
  // followed: the files still come from the folder the kit had). The rooted
  // view's name checks are those of the folder, once, and of each name.
  std::vector<std::optional<std::string>> ReadRegularFiles(
      const ctx::Context& ctx, const KitID& kit,
      const std::vector<std::string>& rel_paths) const override {
    std::vector<std::optional<std::string>> out(rel_paths.size());
    if (ctx.Err() || !IsValidKitID(kit.str())) return out;
    // Each folder's descriptor by its joined path; -1 for a folder that
    // cannot be opened in one step.
    std::map<std::string, int, std::less<>> folders;
    struct Closer {
      std::map<std::string, int, std::less<>>& folders;
      ~Closer() {
        for (auto& [dir, fd] : folders)
          if (fd >= 0) ::close(fd);
      }
    } closer{folders};
    for (size_t i = 0; i < rel_paths.size(); ++i) {
      if (ctx.Err()) break;
      const std::string& rel = rel_paths[i];
      if (ValidateRelPath(rel)) continue;
      const std::string joined = pathx::Join({root_, kit.str(), rel});
      // The joined path is clean: its folder and last name are the two
      // sides of its last slash (but for a path with one slash or none).
      const size_t slash = joined.rfind('/');
      std::string dir_own, leaf_own;
      std::string_view dir, leaf;
      if (slash == std::string::npos || slash == 0) {
        dir = dir_own = pathx::Dir(joined);
        leaf = leaf_own = pathx::Base(joined);
      } else {
        dir = std::string_view(joined).substr(0, slash);
        leaf = std::string_view(joined).substr(slash + 1);
      }
      if (dir == joined || leaf.empty() || leaf == "." || leaf == ".." || leaf == "/") continue;
      auto at = folders.find(dir);
      if (at == folders.end()) {
        std::string folder(dir);
        const int fd = OpenFolder(folder);
        at = folders.emplace(std::move(folder), fd).first;
      }
      if (at->second < 0 || CheckViewName(leaf)) continue;
      out[i] = ReadRegularAt(at->second, std::string(leaf), rel);
    }
    return out;
  }

 private:
  // A folder held by HoldDir: kit and rel as asked, real its resolution,
  // fd its descriptor.
  class Held final : public HeldDir {
   public:
    Held(const LocalFS& fs, std::string kit, std::string rel, std::string real, int fd)
        : fs_(fs), kit_(std::move(kit)), rel_(std::move(rel)), real_(std::move(real)), fd_(fd) {}
    ~Held() override { ::close(fd_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    // A folder named directly inside the held one is opened through it as
    // a folder, not through a link: that open is the look the walk's own
    // resolution would make (the folder is there, is one, and is no link),
    // so it is walked from that descriptor. Anything else (another kit or
    // folder, a name the walk refuses, a link, a file, a missing name, a
    // resolution outside the source) is walked as WalkDirRead walks it,
    // which gives the same files or the same error.
    Error WalkDirRead(const ctx::Context& ctx, const KitID& kit, std::string_view dir,
                      const ReadWalkFunc& fn) const override {
      if (Error e = ctx.Err()) return e;
      std::string_view d = dir;
      if (!d.empty() && d.back() == '/') d.remove_suffix(1);
      std::string_view name;
      if (kit.str() == kit_ && d.size() > rel_.size() + 1 && d.compare(0, rel_.size(), rel_) == 0 &&
          d[rel_.size()] == '/')
        name = d.substr(rel_.size() + 1);
      if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
          ValidateRelPath(d))
        return fs_.WalkDirWith(ctx, kit, dir, nullptr, &fn);
      const std::string leaf(name);
      int fd = ::openat(fd_, leaf.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return fs_.WalkDirWith(ctx, kit, dir, nullptr, &fn);
      std::string full = real_ == "/" ? "/" + leaf : real_ + "/" + leaf;
      if (!fs_.InsideRoot(full)) {
        ::close(fd);
        return fs_.WalkDirWith(ctx, kit, dir, nullptr, &fn);
      }
      if (leaf == "__pycache__") {
        ::close(fd);
        return {};
      }
      return fs_.Walk(ctx, kit, pathx::Join({fs_.root_, kit_}), full, nullptr, &fn, nullptr, fd);
    }

   private:
    const LocalFS& fs_;
    std::string kit_;
    std::string rel_;
    std::string real_;
    int fd_;
  };

  // The descriptor of a kit folder resolved as openQuick resolves it,
  // inside the root and under the rooted view's name checks, and opened;
  // -1 when any of that fails or the folder opened is not the one resolved.
  // real_out, when given, gets the resolution.
  int OpenFolder(const std::string& dir, std::string* real_out = nullptr) const {
    struct stat lex;
    std::optional<std::string> real = ResolveDir(dir, &lex);
    if (!real || !InsideRoot(*real)) return -1;
    if (*real != root_) {
      auto view = pathx::Rel(root_, *real);
      if (!view.ok() || CheckViewName(*view)) return -1;
    }
    int fd = ::open(real->c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_dev != lex.st_dev || st.st_ino != lex.st_ino) {
      ::close(fd);
      return -1;
    }
    if (real_out) *real_out = std::move(*real);
    return fd;
  }

  // The regular file leaf of the folder dir_fd, not through a link, read
  // whole as fsutil::File::ReadAll reads it; nothing when it is anything
  // else, when a step fails, or when Read would refuse its bytes.
  static std::optional<std::string> ReadRegularAt(int dir_fd, const std::string& leaf,
                                                  const std::string& rel) {
    int fd =
        ::openat(dir_fd, leaf.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    fsutil::File file(fd, leaf);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
    auto data = file.ReadAllSized(st.st_size);
    if (!data.ok() || RefuseNulInSkillText(rel, *data)) return std::nullopt;
    return std::move(data).value();
  }

  // WalkDir with either fn (paths) or read (paths and their bytes).
  // Formerly `walkDir`.
  Error WalkDirWith(const ctx::Context& ctx, const KitID& kit, std::string_view dir,
                    const WalkFunc* fn, const ReadWalkFunc* read) const {
    if (Error e = ctx.Err()) return e;
    if (Error e = kit.Validate()) return Errorf("kitsource: WalkDir: {}", e);
    std::string qk = strutil::Quote(kit.str());
    std::string_view d = dir;
    if (!d.empty() && d.back() == '/') d.remove_suffix(1);
    std::string kit_dir = pathx::Join({root_, kit.str()});
    std::string start;
    struct stat st;
    bool have_st = false;
    if (d.empty()) {
      start = kit_dir;
    } else {
      auto p = SafePath(kit, d, &st, &have_st);
      if (!p.ok())
        return Errorf("kitsource: WalkDir: resolving {} in kit {}: {}", strutil::Quote(dir), qk,
                      p.error());
      start = *p;
    }
    // A folder found by its own name, no link, needs no second look.
    if (!have_st && ::stat(start.c_str(), &st) != 0)
      return Errorf("kitsource: WalkDir: stat {} in kit {}: {}", strutil::Quote(dir), qk,
                    fsutil::NewPathError("stat", start, fsutil::Errno(errno)));
    if (!S_ISDIR(st.st_mode))
      return Error::New(fmt::format("kitsource: WalkDir: {} in kit {} is not a directory",
                                    strutil::Quote(dir), qk));
    if (pathx::Base(start) == "__pycache__") return {};
    // The files found are most often read next: the resolution of a folder
    // below the kit folder is carried from here rather than looked up
    // again. The kit folder itself is walked as named, unresolved, so it is
    // not remembered.
    if (!d.empty()) Remember(pathx::Join({kit_dir, d}), start, st);
    return Walk(ctx, kit, kit_dir, start, fn, read, have_st ? &st : nullptr);
  }

  // A file of a folder being walked, read through the folder's descriptor
  // (dir_fd, which the walk's listing came from): the folder is the one
  // listed, so neither its path nor its resolution needs another look. It
  // is opened as Read opens a file found by its folder's resolution (not
  // through a link, under the rooted view's name checks); in every other
  // case it is read by Read itself, which gives the same bytes or error.
  Result<std::string> ReadListed(const ctx::Context& ctx, const KitID& kit, int dir_fd,
                                 const std::string& full, const RawEntry& e,
                                 const std::string& rel) const {
    if (dir_fd < 0 || e.type != DT_REG) return Read(ctx, kit, rel);
    auto view = pathx::Rel(root_, full);
    if (!view.ok() || CheckViewName(*view)) return Read(ctx, kit, rel);
    int fd = ::openat(dir_fd, e.name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) return Read(ctx, kit, rel);
    fsutil::File f(fd, full);
    auto data = f.ReadAll();
    Error e2 = data.ok() ? RefuseNulInSkillText(rel, *data) : data.error();
    if (e2)
      return Errorf("kitsource: reading {} in kit {}: {}", strutil::Quote(rel),
                    strutil::Quote(kit.str()), e2);
    return std::move(data).value();
  }

  Error Walk(const ctx::Context& ctx, const KitID& kit, const std::string& kit_dir,
             const std::string& dir, const WalkFunc* fn, const ReadWalkFunc* read,
             const struct stat* dir_st = nullptr, int held_fd = -1) const {
    // held_fd: the folder dir already open (and handed over), listed from
    // there.
    int dir_fd = held_fd;
    struct Closer {
      int& fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } closer{dir_fd};
    auto entries = held_fd >= 0 ? ListHeld(dir, held_fd)
                                : ListDir(dir, dir_st, read ? &dir_fd : nullptr);
    if (!entries.ok()) return entries.error();
    // dir is clean and a listed name is one plain element, so joining them
    // is writing them with a slash between (but below "." and "/"), and
    // the path of an entry relative to the kit folder is the folder's
    // relative path with the name added. Where the folder's own relative
    // path cannot be had, each entry's is computed (and fails) as it was.
    const bool plain_dir = dir != "." && dir != "/";
    auto dir_rel = pathx::Rel(kit_dir, dir);
    for (const RawEntry& e : *entries) {
      if (Error err = ctx.Err()) return err;
      std::string full = plain_dir ? dir + "/" + e.name : pathx::Join({dir, e.name});
      if (e.type == DT_DIR) {
        if (e.name == "__pycache__") continue;
        if (Error err = Walk(ctx, kit, kit_dir, full, fn, read)) return err;
        continue;
      }
      Result<std::string> rel = !dir_rel.ok()     ? pathx::Rel(kit_dir, full)
                                : *dir_rel == "." ? Result<std::string>(e.name)
                                                  : Result<std::string>(*dir_rel + "/" + e.name);
      if (!rel.ok())
        return Errorf("kitsource: WalkDir: computing rel path for {}: {}", strutil::Quote(full),
                      rel.error());
      if (ShouldSkipGeneratedRelPath(*rel)) continue;
      if (e.type != DT_REG) {
        auto reg = IsRegularFile(ctx, kit, *rel);
        if (!reg.ok())
          return Errorf("kitsource: WalkDir: checking file type for {}: {}", strutil::Quote(*rel),
                        reg.error());
        if (!*reg)
          return Error::New(fmt::format("kitsource: WalkDir: {} in kit {} is not a regular file",
                                        strutil::Quote(*rel), strutil::Quote(kit.str())));
      }
      if (fn) {
        if (Error err = (*fn)(*rel)) return err;
      } else if (Error err = (*read)(*rel, ReadListed(ctx, kit, dir_fd, full, e, *rel))) {
        return err;
      }
    }
    return {};
  }

  // The entries of the open folder fd (at dir), listed now.
  static Result<std::vector<RawEntry>> ListHeld(const std::string& dir, int fd) {
    std::vector<RawEntry> raw;
    const int err = fsutil::ListDirFd(fd, &raw);
    return FinishListing(dir, std::move(raw), err);
  }

  // A folder's entries as read once, with what its look (dir_st, made
  // before the read, no link followed) found. A later walk of the same
  // folder reuses them while that look finds the same folder unchanged:
  // any entry made, removed or renamed in it moves its change times on.
  struct Listing {
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec mtime {};
    struct timespec ctime {};
    std::vector<RawEntry> entries;
  };

  static bool SameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  }

  // The entries of the resolved folder dir. With dir_st, those of an
  // earlier read are reused while the folder is unchanged, and a read is
  // kept only when the folder's entries last changed over a second before
  // the look: a change in the same clock tick as the one the look saw
  // would leave its modification time as it was. Setting that time back
  // by hand still moves the change time on.
  // With dir_fd, a folder read now (not taken from an earlier read) hands
  // its descriptor over there, as readDirSorted does.
  Result<std::vector<RawEntry>> ListDir(const std::string& dir, const struct stat* dir_st,
                                        int* dir_fd = nullptr) const {
    if (dir_fd) *dir_fd = -1;
    if (dir_st != nullptr) {
      std::lock_guard<std::mutex> lock(dirs_mu_);
      auto it = listings_.find(dir);
      if (it != listings_.end() && it->second.dev == dir_st->st_dev &&
          it->second.ino == dir_st->st_ino && SameTime(it->second.mtime, dir_st->st_mtim) &&
          SameTime(it->second.ctime, dir_st->st_ctim))
        return it->second.entries;
    }
    auto entries = ReadDirSorted(dir, dir_fd);
    if (!entries.ok() || dir_st == nullptr) return entries;
    struct timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return entries;
    if (dir_st->st_mtim.tv_sec + 1 >= now.tv_sec) return entries;
    std::lock_guard<std::mutex> lock(dirs_mu_);
    listings_[dir] =
        Listing{dir_st->st_dev, dir_st->st_ino, dir_st->st_mtim, dir_st->st_ctim, *entries};
    return entries;
  }

  // A folder of the kit as last resolved: where it leads once every link
  // is followed, and the device and inode found there.
  struct ResolvedDir {
    std::string real;
    dev_t dev = 0;
    ino_t ino = 0;
  };

  // The remembered resolution of the folder at the cleaned path dir while
  // both dir (whose stat, following links, is lex) and the resolved path
  // still name the folder that was resolved.
  std::optional<std::string> LookupDir(const std::string& dir, const struct stat& lex) const {
    std::lock_guard<std::mutex> lock(dirs_mu_);
    auto it = dirs_.find(dir);
    if (it == dirs_.end() || it->second.dev != lex.st_dev || it->second.ino != lex.st_ino)
      return std::nullopt;
    // A folder reached through no link was just looked at by that name.
    if (it->second.real == dir) return it->second.real;
    struct stat real;
    if (::stat(it->second.real.c_str(), &real) == 0 && S_ISDIR(real.st_mode) &&
        real.st_dev == lex.st_dev && real.st_ino == lex.st_ino)
      return it->second.real;
    return std::nullopt;
  }

  // The resolved form of the folder at the cleaned path dir, from the cache
  // while both the path as given and the resolved path still name, by
  // device and inode, the folder that was resolved; otherwise resolved again
  // and remembered. Empty when dir does not resolve to a folder.
  // With found, the folder's stat (links followed) is left there.
  std::optional<std::string> ResolveDir(const std::string& dir,
                                        struct stat* found = nullptr) const {
    struct stat own;
    struct stat& lex = found ? *found : own;
    if (::stat(dir.c_str(), &lex) != 0 || !S_ISDIR(lex.st_mode)) return std::nullopt;
    if (std::optional<std::string> known = LookupDir(dir, lex)) return known;
    if (std::optional<std::string> below = ResolveBelowParent(dir, lex)) return below;
    auto resolved = EvalSymlinks(dir);
    if (!resolved.ok()) return std::nullopt;
    struct stat real;
    if (::stat(resolved->c_str(), &real) != 0 || !S_ISDIR(real.st_mode)) return std::nullopt;
    Remember(dir, *resolved, real);
    return std::move(resolved).value();
  }

  void Remember(const std::string& dir, const std::string& real, const struct stat& st) const {
    std::lock_guard<std::mutex> lock(dirs_mu_);
    dirs_[dir] = ResolvedDir{real, st.st_dev, st.st_ino};
  }

  // A folder below the root whose parent resolves (from the cache or in
  // turn through its own parent) and whose own name there is a folder, not
  // a link, that is the one lex describes: resolved without walking the
  // whole path again. Empty in every other case (a link, the root itself,
  // a path outside the root, a mismatch), and the caller resolves in full.
  std::optional<std::string> ResolveBelowParent(const std::string& dir,
                                                const struct stat& lex) const {
    if (root_.empty() || dir.size() <= root_.size() || !strutil::HasPrefix(dir, root_) ||
        (root_.back() != '/' && dir[root_.size()] != '/'))
      return std::nullopt;
    std::string parent = pathx::Dir(dir);
    std::string leaf = pathx::Base(dir);
    if (parent == dir || leaf.empty() || leaf == "." || leaf == "..") return std::nullopt;
    std::optional<std::string> real_parent;
    if (parent == root_) {
      real_parent = ResolveRoot();
    } else {
      struct stat plex;
      if (::stat(parent.c_str(), &plex) != 0 || !S_ISDIR(plex.st_mode)) return std::nullopt;
      real_parent = LookupDir(parent, plex);
      if (!real_parent) real_parent = ResolveBelowParent(parent, plex);
    }
    if (!real_parent) return std::nullopt;
    std::string full = pathx::Join({*real_parent, leaf});
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != lex.st_dev ||
        st.st_ino != lex.st_ino)
      return std::nullopt;
    Remember(dir, full, st);
    return full;
  }

  // The root, which was resolved when the source was made, while it is
  // still that folder reached through no link.
  std::optional<std::string> ResolveRoot() const {
    struct stat st;
    if (::lstat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != root_dev_ ||
        st.st_ino != root_ino_)
      return std::nullopt;
    return root_;
  }

  // The kit file opened, in one step, through its folder's resolution (see
  // resolveDir) when that lies inside the root and the file is there and is
  // no link; empty in every other case, and the caller takes the full path,
  // which gives the same result or the same error. view_names applies the
  // rooted view's name checks first.
  std::optional<fsutil::File> OpenQuick(const KitID& kit, std::string_view rel_path,
                                        bool view_names) const {
    if (!IsValidKitID(kit.str()) || ValidateRelPath(rel_path)) return std::nullopt;
    std::string joined = pathx::Join({root_, kit.str(), rel_path});
    std::string dir = pathx::Dir(joined);
    std::string leaf = pathx::Base(joined);
    if (dir == joined || leaf.empty() || leaf == "." || leaf == ".." || leaf == "/")
      return std::nullopt;
    std::optional<std::string> real_dir = ResolveDir(dir);
    if (!real_dir || !InsideRoot(*real_dir)) return std::nullopt;
    std::string full = pathx::Join({*real_dir, leaf});
    if (view_names) {
      auto rel = pathx::Rel(root_, full);
      if (!rel.ok() || CheckViewName(*rel)) return std::nullopt;
    }
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    return fsutil::File(fd, full);
  }

  // The resolved path of the cleaned path joined when its folder resolves
  // (see resolveDir) and its last component is there and is not a link;
  // empty otherwise, and the caller resolves the whole path.
  std::optional<std::string> ResolveQuick(const std::string& joined,
                                          struct stat* leaf_st = nullptr) const {
    std::string dir = pathx::Dir(joined);
    std::string leaf = pathx::Base(joined);
    if (dir == joined || leaf.empty() || leaf == "." || leaf == ".." || leaf == "/")
      return std::nullopt;
    std::optional<std::string> real_dir = ResolveDir(dir);
    if (!real_dir) return std::nullopt;
    std::string full = pathx::Join({*real_dir, leaf});
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
    if (leaf_st) *leaf_st = st;
    return full;
  }

  // Resolves a kit-relative path to a path on disk inside the root. When
  // leaf_st is given and the last component was looked at without following
  // it (and is no link), *leaf_st holds what was found and *have_leaf is set.
  // Formerly `safePath`.
  Result<std::string> SafePath(const KitID& kit, std::string_view rel_path,
                               struct stat* leaf_st = nullptr,
                               bool* have_leaf = nullptr) const {
    if (Error e = kit.Validate()) return e;
    if (Error e = ValidateRelPath(rel_path)) return e;
    std::string joined = pathx::Join({root_, kit.str(), rel_path});
    Result<std::string> resolved = Error::New("unresolved");
    if (std::optional<std::string> quick = ResolveQuick(joined, leaf_st)) {
      resolved = std::move(*quick);
      if (have_leaf) *have_leaf = leaf_st != nullptr;
    }
    else
      resolved = EvalSymlinks(joined);
    if (!resolved.ok()) {
      resolved = EvalSymlinksLenient(joined);
      if (!resolved.ok()) return Errorf("kitsource: resolving path: {}", resolved.error());
    }
    const std::string& r = *resolved;
    if (!InsideRoot(r)) return Errorf("{}: {}", ErrPathEscape(), strutil::Quote(r));
    return r;
  }

  bool InsideRoot(const std::string& r) const {
    if (r == root_) return true;
    if (!root_.empty() && root_.back() == '/') return strutil::HasPrefix(r, root_);
    // r begins with the root and a slash.
    return r.size() > root_.size() && r[root_.size()] == '/' &&
           r.compare(0, root_.size(), root_) == 0;
  }

  std::string root_;
  // The root folder found when the source was made.
  dev_t root_dev_ = 0;
  ino_t root_ino_ = 0;
  // Resolved folders by their cleaned path; shared by the const readers.
  mutable std::mutex dirs_mu_;
  mutable std::map<std::string, ResolvedDir> dirs_;
  // Entries of walked folders by their resolved path; under dirs_mu_.
  mutable std::map<std::string, Listing> listings_;
};

}  // namespace

Result<std::shared_ptr<const Source>> NewLocalFS(const std::string& root) {
  if (root.empty()) return Error::New("kitsource: root path must not be empty");
  auto resolved = EvalSymlinks(root);
  if (!resolved.ok())
    return Errorf("kitsource: resolving root {}: {}", strutil::Quote(root), resolved.error());
  struct stat st;
  if (::stat(resolved->c_str(), &st) != 0)
    return Errorf("kitsource: stat root {}: {}", strutil::Quote(*resolved),
                  fsutil::NewPathError("stat", *resolved, fsutil::Errno(errno)));
  if (!S_ISDIR(st.st_mode))
    return Error::New(
        fmt::format("kitsource: root {} is not a directory", strutil::Quote(*resolved)));
  return std::shared_ptr<const Source>(std::make_shared<LocalFS>(*resolved, st));
}

}  // namespace zv::kitsource
