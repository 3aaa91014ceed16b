/*
 * Saves the state of files or of a whole folder before a caller changes them, and puts that state
 * back on rollback. A file journal holds bytes and modes in memory; a tree journal copies the
 * folder elsewhere and keeps its links as a list. Given a store, both also leave a locked folder
 * there whose record is written last, so a record means the saved state is complete.
 * RecoverJournals looks for such folders with a free lock, rebuilds the journal objects and runs
 * the same Rollback on them. Commit and a successful rollback both drop the record, which prevents
 * a later replay.
 */
#include "adapters/hookrefs/journal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "base/fault/fault.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/links.h"
#include "platform/fsutil/listing.h"
#include "platform/fsutil/modetext.h"
#include "platform/fsutil/root.h"
#include "platform/fsutil/walk.h"

namespace zv::hookrefs {

namespace {

using strutil::Quote;

// The prefix tells RecoverJournals which kind of journal a folder holds, and the record's "kind"
// must agree with it.
constexpr std::string_view kTreePrefix = "zv-direct-emit-rollback-";
constexpr std::string_view kFilePrefix = "zv-file-journal-";
constexpr std::string_view kRecordName = "journal.json";
constexpr std::string_view kLockName = "lock";
// Recovery replays a record only if its schema equals this text; a folder with any other is kept
// and reported.
constexpr std::string_view kSchema = "zolvane.rollback-journal/v1";

// Must directly follow the failed call, since anything in between may overwrite errno.
Error SysErr(const char* op, const std::string& path) {
  return fsutil::NewPathError(op, path, fsutil::Errno(errno));
}

// Does not resolve links, so the link check in CheckLeafBoundary still sees them.
Result<std::string> Absolute(const std::string& path) {
  if (pathx::IsAbs(path)) return pathx::Clean(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return SysErr("getwd", ".");
  return pathx::Join({buf, path});
}

// Removes a tree without following links. Folders whose entries cannot be
// removed for lack of write permission are made writable first, since the
// whole tree is going.
Error RemoveAll(const std::string& path) {
  // The error_code overload reports failures in ec, and a path that does not exist is no failure,
  // so removing a folder twice does no harm.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (!ec) return {};
  if (ec != std::errc::permission_denied) {
    return fsutil::NewPathError("remove", path, fsutil::Errno(ec.value()));
  }
  // Each folder is opened up just before it is read, so its own folders
  // are reached too; what still cannot be read is left to the removal.
  (void)fsutil::Walk(path, {.skip_denied = true, .keep_partial = true,
                            .enter = [](const fsutil::WalkEntry& e) {
                              ::chmod(e.path.c_str(), 0700);
                              return true;
                            }});
  ::chmod(path.c_str(), 0700);
  ec.clear();
  std::filesystem::remove_all(path, ec);
  if (ec) return fsutil::NewPathError("remove", path, fsutil::Errno(ec.value()));
  return {};
}

// A new private folder dir/<prefix><random>.
Result<std::string> MakePrivateDir(const std::string& dir, std::string_view prefix) {
  std::string tmpl = pathx::Join({dir, std::string(prefix) + "XXXXXX"});
  // mkdtemp writes the random letters over the six X's in place, so it needs a writable buffer
  // with a closing NUL. It creates the folder with mode 0700.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return SysErr("mkdir", tmpl);
  return std::string(buf.data());
}

// Flushes everything written under path's file system to disk.
Error SyncFS(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysErr("open", path);
  int rc = ::syncfs(fd);
  // close may change errno, so the result of syncfs is saved before it.
  int saved = errno;
  ::close(fd);
  if (rc != 0) return fsutil::NewPathError("syncfs", path, fsutil::Errno(saved));
  return {};
}

// The wait is zero: a folder whose owner is still running is reported as ErrLocked at once, and
// RecoverJournals passes over it.
Result<lockhome::Lock> LockFolder(const std::string& folder) {
  return lockhome::AcquirePath(ctx::Context::Background(),
                               pathx::Join({folder, std::string(kLockName)}),
                               std::chrono::nanoseconds(0));
}

// Records of the durable form must read back exactly; JSON text carries
// only valid UTF-8.
Error RequireRecordable(const std::string& path) {
  if (strutil::ValidUTF8(path)) return {};
  return Error::New(fmt::format("hook journal: path {} cannot be recorded", Quote(path)));
}

// Call this after the saved copies are on disk, because recovery takes a record as proof that they
// are complete. The atomic write means a crash leaves either no record or a whole one.
Error WriteRecord(const std::string& folder, json::Object record) {
  record.Set("schema", json::Value(kSchema));
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return fsutil::WriteFileAtomicDurable(pathx::Join({folder, std::string(kRecordName)}),
                                        json::Encode(json::Value(std::move(record)), opts), 0600);
}

// Ends the durable form: the record goes first, so a crash afterwards leaves
// a folder that recovery only removes.
void DiscardDurable(std::string* folder, lockhome::Lock* lock) {
  // The folder is empty for a journal held in memory alone and after an earlier discard, so a
  // Commit following a Rollback does nothing here.
  if (folder->empty()) return;
  ::unlink(pathx::Join({*folder, std::string(kRecordName)}).c_str());
  (void)RemoveAll(*folder);
  (void)lock->Unlock();
  folder->clear();
}

// --- Tree copies. ---

struct DirMode {
  // The mode a copied folder gets in the end, held back until its contents are in place.
  std::string path;
  uint32_t mode;
};

Error CopyFile(const std::string& src, const std::string& dst, uint32_t perm) {
  if (Error e = fsutil::MkdirAll(pathx::Dir(dst), 0700)) return e;
  // O_NOFOLLOW makes the open fail if the file was replaced by a link after the caller looked at
  // it.
  int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return SysErr("open", src);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm);
  if (out < 0) {
    Error e = SysErr("open", dst);
    ::close(in);
    return e;
  }
  Error first;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data was read; this is no failure, so the read is repeated.
      if (errno == EINTR) continue;
      first = SysErr("read", src);
      break;
    }
    if (n == 0) break;
    // write may take less than it was given. With n at 65536 and a first write of 40000, off
    // becomes 40000 and the next call offers the remaining 25536.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        first = SysErr("write", dst);
        break;
      }
      off += w;
    }
    // The break after a failed write leaves just the inner loop; this one ends the copy.
    if (first) break;
  }
  // open cuts the mode by the umask, so 0775 under umask 022 would create 0755; fchmod sets the
  // full value. It also corrects the mode of a file that was already there.
  if (!first && ::fchmod(out, perm) != 0) first = SysErr("chmod", dst);
  // close can report a write error that was delayed until now. Both descriptors are closed
  // whatever happened before, and the earliest error is the one returned.
  if (::close(out) != 0 && !first) first = SysErr("close", dst);
  if (::close(in) != 0 && !first) first = SysErr("close", src);
  return first;
}

// Sorted names of a folder (without "." and "..").
Result<std::vector<std::string>> ReadNames(const std::string& dir) {
  return fsutil::ListDirNames(dir, {.by_name = true, .read_op = "readdirent"});
}

// Copies src to dst, collecting links in a list instead of creating them, and folder modes for Run
// to set last. It serves both directions: for the snapshot, and for the restore, where the
// snapshot holds no links and RestoreLinks adds them from the journal's list.
struct TreeCopier {
  std::string src;
  std::string dst;
  std::vector<TreeJournal::Link> links;
  std::vector<DirMode> dirs;

  // rel is the path below src with slashes, empty for src itself. The first failure ends the whole
  // walk.
  Error Walk(const std::string& rel) {
    std::string dir = rel.empty() ? src : pathx::Join({src, rel});
    Result<std::vector<std::string>> names = ReadNames(dir);
    if (!names.ok()) return names.error();
    for (const std::string& name : names.value()) {
      std::string r = rel.empty() ? name : rel + "/" + name;
      std::string path = pathx::Join({src, r});
      Result<fsutil::FileInfo> info = fsutil::Lstat(path);
      if (!info.ok()) return info.error();
      // Links are handled before files and folders and are not followed, so a linked folder's
      // contents do not enter the copy.
      if (fsutil::IsLink(path, info->mode)) {
        std::string target(PATH_MAX, '\0');
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return SysErr("readlink", path);
        // readlink adds no NUL and returns the length, so the buffer is cut to that.
        target.resize(static_cast<size_t>(n));
        Result<fsutil::FileInfo> resolved = fsutil::Stat(path);
        // Stat follows the link. For a dangling link it fails, and the link is recorded as not
        // pointing to a folder.
        links.push_back({r, target, resolved.ok() && resolved->IsDir()});
        continue;
      }
      if (info->IsRegular()) {
        if (Error e = CopyFile(path, pathx::Join({dst, r}), info->mode & 0777)) return e;
        continue;
      }
      // A socket, pipe or device cannot be copied as bytes, so it fails the snapshot instead of
      // being left out unnoticed.
      if (!info->IsDir()) {
        return Error::New(fmt::format("unsupported lifecycle preimage type {} at {}",
                                      FileModeString(info->mode), Quote(path)));
      }
      std::string out = pathx::Join({dst, r});
      // The copy starts as 0700 even if the original is read-only, such as 0555, because files
      // still have to be created in it.
      if (Error e = fsutil::MkdirAll(out, 0700)) return e;
      dirs.push_back({out, info->mode & 0777});
      if (Error e = Walk(r)) return e;
    }
    return {};
  }

  // Expects src to exist. The top folder is noted first, which makes its mode the last one set.
  Error Run() {
    Result<fsutil::FileInfo> info = fsutil::Lstat(src);
    if (!info.ok()) return info.error();
    if (Error e = fsutil::MkdirAll(dst, 0700)) return e;
    dirs.push_back({dst, info->mode & 0777});
    Error walked = Walk("");
    if (walked) return walked;
    Error first;
    // Goes from the deepest folders up: dst/a/b, then dst/a, then dst. The other way round, a
    // parent set to a mode without search permission, such as 0600, would block the chmod of its
    // children. A failure does not stop the rest.
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
      if (::chmod(it->path.c_str(), it->mode) != 0 && !first) first = SysErr("chmod", it->path);
    }
    return first;
  }
};

Result<std::vector<TreeJournal::Link>> CopyTree(const std::string& src, const std::string& dst) {
  TreeCopier c{src, dst, {}, {}};
  if (Error e = c.Run()) return e;
  return std::move(c.links);
}

// Needs the copied folders in place, since the links are created inside them. Each link is tried
// even after another failed, and the failures are returned together.
Error RestoreLinks(const std::string& target, const std::vector<TreeJournal::Link>& links) {
  if (links.empty()) return {};
  Result<fsutil::Root> root = fsutil::Root::Open(target);
  if (!root.ok()) return root.error();
  std::vector<Error> errs;
  for (const TreeJournal::Link& link : links) {
    auto restored = fsutil::RestoreLink(root.value(), link.rel, pathx::Join({target, link.rel}),
                                        link.target, link.dir);
    if (!restored.ok()) {
      errs.push_back(Errorf("restore link {}: {}", link.rel, restored.error()));
    } else if (restored.value()) {
      // RestoreLink can succeed and still hand back a value describing a problem; that counts as a
      // failure here too.
      errs.push_back(Error::New(restored.value()->String()));
    }
  }
  (void)root->Close();
  if (errs.empty()) return {};
  std::vector<std::string> lines;
  for (const Error& e : errs) lines.push_back(e.Message());
  return Error::Wrapping(strutil::Join(lines, "\n"), errs);
}

// --- Making a file journal. ---

struct FileJournalBuilder {
  // The cleaned bound for all paths; NewFileJournalWithLinkedLeaves also uses it as the folder
  // where rollback stops removing empty parents.
  std::string root;
  // Cleaned paths at which a link is accepted and followed.
  std::set<std::string> leaves;
  // When set, an existing file is saved only if its path is listed here; null saves all. Missing
  // files are recorded either way.
  const std::set<std::string>* kept_preimages = nullptr;
  // Paths already handled, including the targets of followed links, so that one file is not saved
  // twice.
  std::set<std::string> journaled;
  std::vector<FileJournal::Mutation> mutations;
  // Whether each folder a missing file was found in is missing itself: the
  // other files planned into a missing folder (all of a fresh install's
  // scripts) are missing too, without a look each.
  std::map<std::string, bool> folder_missing;

  // A folder not looked at yet gives false, so the first file in it still gets its own lstat.
  bool InMissingFolder(const std::string& path) const {
    auto it = folder_missing.find(pathx::Dir(path));
    return it != folder_missing.end() && it->second;
  }
  void NoteMissing(const std::string& path) {
    std::string dir = pathx::Dir(path);
    if (folder_missing.count(dir) > 0) return;
    struct stat st;
    // Only ENOENT proves the folder missing. If scripts/ is absent, a look at scripts/a.sh settles
    // scripts/b.sh as well; if scripts/ exists without a.sh, b.sh must still be looked at.
    const bool missing = ::lstat(dir.c_str(), &st) != 0 && errno == ENOENT;
    folder_missing.emplace(std::move(dir), missing);
  }

  // Runs before a leaf is followed, so that a link in a folder between the root and the leaf is
  // refused first. Both paths are made absolute because root and path may be relative.
  Error CheckLeafBoundary(const std::string& path) {
    Result<std::string> abs_root = Absolute(root);
    if (!abs_root.ok()) {
      return Errorf("hook journal: resolve root {}: {}", Quote(root), abs_root.error());
    }
    Result<std::string> abs_path = Absolute(path);
    if (!abs_path.ok())
      return Errorf("hook journal: resolve {}: {}", Quote(path), abs_path.error());
    if (Error e = fsutil::ValidateNoLinkPath(abs_root.value(), abs_path.value(), true)) {
      return Errorf("hook journal: linked {}: {}", Quote(path), e);
    }
    return {};
  }

  Result<std::string> ResolveLeaf(const std::string& path) {
    char buf[PATH_MAX];
    // realpath follows the whole chain of links and fails when the end does not exist, so a
    // dangling leaf refuses the journal.
    if (::realpath(path.c_str(), buf) == nullptr) {
      return Errorf("hook journal: resolve linked {}: {}", Quote(path), SysErr("realpath", path));
    }
    std::string target = pathx::Clean(buf);
    Result<fsutil::FileInfo> info = fsutil::Lstat(target);
    if (!info.ok()) {
      return Errorf("hook journal: stat linked target {}: {}", Quote(target), info.error());
    }
    if (!info->IsRegular()) {
      return Error::New(
          fmt::format("hook journal: linked target {} is not a regular file", Quote(target)));
    }
    return target;
  }

  // Records one path as it stands now: missing, or present with its bytes and mode. The bounds are
  // checked before the file system is touched, and a path seen before is passed over.
  Error Add(const std::string& raw) {
    std::string path = pathx::Clean(raw);
    if (path == ".") return {};
    // A clean path that starts with the root and a slash lies below it; any
    // other takes the lexical comparison.
    const bool below = path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
                       path[root.size()] == '/';
    // With root /r/kit, the path /r/kit2/x has "2" where the slash should be, so it comes here;
    // its relative form ../kit2/x is refused.
    if (!below) {
      Result<std::string> rel = pathx::Rel(root, path);
      if (!rel.ok() || rel.value() == ".." || strutil::HasPrefix(rel.value(), "../") ||
          pathx::IsAbs(rel.value())) {
        return Error::New(fmt::format("hook journal: path {} escapes bounded root {}",
                                      Quote(path), Quote(root)));
      }
    }
    // Taken now: a failure below ends the whole journal.
    if (!journaled.insert(path).second) return {};
    Result<fsutil::FileInfo> info = fsutil::FileInfo{};
    {
      if (InMissingFolder(path)) {
        mutations.push_back({path, false, {}, 0});
        return {};
      }
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) {
        const int err = errno;
        // Any other error leaves open whether the file exists. Recording it as missing would let
        // rollback delete a file that was there before.
        if (err != ENOENT) {
          return Errorf("hook journal: stat {}: {}", Quote(path),
                        fsutil::NewPathError("lstat", path, fsutil::Errno(err)));
        }
        NoteMissing(path);
        mutations.push_back({path, false, {}, 0});
        return {};
      }
      info = fsutil::detail::InfoFromStat(&st, "");
    }
    std::string file = path;
    if (leaves.count(path)) {
      if (Error e = CheckLeafBoundary(path)) return e;
      if (info->IsSymlink()) {
        Result<std::string> target = ResolveLeaf(path);
        if (!target.ok()) return target.error();
        // From here on the target is what gets saved, so rollback rewrites the real file and
        // leaves the link as it is.
        file = target.value();
        // Another path or link has already led to this file.
        if (journaled.count(file)) return {};
        info = fsutil::Lstat(file);
        if (!info.ok()) return Errorf("hook journal: stat {}: {}", Quote(file), info.error());
      }
    }
    // lstat describes a link itself, so a link that is not among the accepted leaves ends here, as
    // does a folder.
    if (!info->IsRegular()) {
      return Error::New(fmt::format("hook journal: {} is not a regular file", Quote(file)));
    }
    // A file reached through a link is saved even when it is not listed.
    if (file == path && kept_preimages && !kept_preimages->count(path)) return {};
    Result<std::string> data = fsutil::ReadFile(file);
    if (!data.ok()) return Errorf("hook journal: read {}: {}", Quote(file), data.error());
    journaled.insert(file);
    mutations.push_back({file, true, std::move(data).value(), info->mode & 0777});
    return {};
  }
};

// Undoes the mutations from last to first and goes on after a failure, returning the first error.
// Each step can be repeated with the same result, so a recovery that was cut short can start over.
Status RollbackMutations(const std::string& stop, const std::vector<FileJournal::Mutation>& ms) {
  Error first;
  auto note = [&first](Error e) {
    if (e && !first) first = std::move(e);
  };
  for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
    const FileJournal::Mutation& m = *it;
    if (m.existed) {
      // The caller may have removed the folder since the file was saved.
      if (Error e = fsutil::MkdirAll(pathx::Dir(m.path), 0750)) {
        note(Errorf("hook journal: restore {}: {}", Quote(m.path), e));
        continue;
      }
      if (Error e = fsutil::WriteFileAtomic(m.path, m.data, m.mode)) {
        note(Errorf("hook journal: restore {}: {}", Quote(m.path), e));
      }
    } else {
      // A file that is already gone is the wanted state: the write may not have happened, or an
      // earlier rollback removed it.
      if (::unlink(m.path.c_str()) != 0 && errno != ENOENT) {
        note(Errorf("hook journal: remove {}: {}", Quote(m.path), SysErr("remove", m.path)));
      }
      // Clears folders the removed file leaves empty. With stop at /r and the file /r/a/b/f, it
      // tries /r/a/b and /r/a and ends at /r. rmdir refuses a folder with other entries, which
      // ends the climb sooner.
      for (std::string dir = pathx::Dir(m.path); dir != stop && dir != "." && dir != "/";
           dir = pathx::Dir(dir)) {
        Result<fsutil::FileInfo> info = fsutil::Lstat(dir);
        if (!info.ok() || !info->IsDir()) break;
        if (::rmdir(dir.c_str()) != 0) break;
      }
    }
    if (Error e = fault::Hit(kFileJournalRestoredFault)) note(e);
  }
  return first;
}

}  // namespace

std::string FileModeString(uint32_t m) { return fsutil::ModeText(m); }

// Without a store the journal lives in memory, and a crash leaves nothing for RecoverJournals.
// With one, it returns only after the pre-images and the record are written.
Result<std::unique_ptr<FileJournal>> NewFileJournalWithLinkedLeaves(
    const std::string& root, const std::vector<std::string>& paths,
    const std::set<std::string>& linked_leaves, const JournalOptions& opts) {
  std::string stop = pathx::Clean(root);
  if (stop == ".") return Error::New("hook journal: bounded root is required");
  FileJournalBuilder b;
  b.root = stop;
  b.kept_preimages = opts.kept_preimages;
  // Cleaned in the same way as the paths in Add, or the lookup there would miss them.
  for (const std::string& leaf : linked_leaves) b.leaves.insert(pathx::Clean(leaf));
  for (const std::string& p : paths) {
    if (Error e = b.Add(p)) return e;
  }
  auto j = std::make_unique<FileJournal>();
  j->stop_ = stop;
  j->mutations_ = std::move(b.mutations);
  if (opts.store.empty()) return j;

  // The durable form: pre-images, then the record, all on disk before the
  // caller writes anything.
  for (const FileJournal::Mutation& m : j->mutations_) {
    if (Error e = RequireRecordable(m.path)) return e;
  }
  if (Error e = RequireRecordable(stop)) return e;
  if (Error e = fsutil::MkdirAll(opts.store, 0700)) return Errorf("hook journal: store: {}", e);
  Result<std::string> folder = MakePrivateDir(opts.store, kFilePrefix);
  if (!folder.ok()) return Errorf("hook journal: store: {}", folder.error());
  // Takes the half-made folder away again on each failure after its creation.
  auto fail = [&](Error e) {
    (void)RemoveAll(folder.value());
    return Errorf("hook journal: store: {}", e);
  };
  // Locked before anything is put in the folder: recovery removes a folder it can lock that has no
  // record, and rolls back one that has a record, even while its maker is still working.
  Result<lockhome::Lock> lock = LockFolder(folder.value());
  if (!lock.ok()) return fail(lock.error());
  json::Array records;
  for (size_t i = 0; i < j->mutations_.size(); ++i) {
    const FileJournal::Mutation& m = j->mutations_[i];
    json::Object rec;
    rec.Append("path", json::Value(m.path));
    rec.Append("existed", json::Value(m.existed));
    if (m.existed) {
      // The number is the mutation's index, so names can skip: if the second of three files was
      // missing, the blobs are preimage-0 and preimage-2.
      std::string blob = "preimage-" + std::to_string(i);
      if (Error e =
              fsutil::WriteFileAtomicDurable(pathx::Join({folder.value(), blob}), m.data, 0600)) {
        return fail(e);
      }
      // JSON has no octal numbers, so 0644 appears in the record as 420.
      rec.Append("mode", json::Value(static_cast<unsigned>(m.mode)));
      rec.Append("data", json::Value(blob));
    }
    records.push_back(json::Value(std::move(rec)));
  }
  json::Object record;
  record.Append("kind", json::Value("file"));
  record.Append("root", json::Value(stop));
  record.Append("records", json::Value(std::move(records)));
  if (Error e = WriteRecord(folder.value(), std::move(record))) return fail(e);
  // Now the journal owns the folder, and Commit or a successful Rollback removes it.
  j->store_path_ = folder.value();
  j->lock_ = std::move(lock).value();
  return j;
}

// After a failure the stored folder and its record stay, so the rollback can be tried again, here
// or by a later recovery. After Commit this does nothing and reports success.
Status FileJournal::Rollback() {
  if (committed_) return {};
  Status err = RollbackMutations(stop_, mutations_);
  // Once restored, the durable form must not be replayed over later writes.
  if (!err) DiscardDurable(&store_path_, &lock_);
  return err;
}

// Makes the caller's changes final. Once the record is gone, a crash no longer leads to their
// being undone.
void FileJournal::Commit() {
  committed_ = true;
  mutations_.clear();
  mutations_.shrink_to_fit();
  DiscardDurable(&store_path_, &lock_);
}

// Takes the snapshot at once, into the store or else the temporary folder. A target that does not
// exist is accepted; rollback then just removes whatever was created there.
Result<std::unique_ptr<TreeJournal>> NewTreeJournal(const std::string& target,
                                                    const JournalOptions& opts) {
  std::string parent = opts.store.empty() ? env::TempDir() : opts.store;
  if (!opts.store.empty()) {
    if (Error e = fsutil::MkdirAll(opts.store, 0700)) return Errorf("tree journal: create: {}", e);
  }
  Result<std::string> root = MakePrivateDir(parent, kTreePrefix);
  if (!root.ok()) return Errorf("tree journal: create: {}", root.error());
  auto j = std::make_unique<TreeJournal>();
  j->root_ = root.value();
  j->backup_ = pathx::Join({root.value(), "preimage"});
  j->target_ = pathx::Clean(target);
  // The destructor does not make this unnecessary: with the lock held it leaves the folder in
  // place.
  auto drop = [&](Error e) {
    (void)RemoveAll(root.value());
    return e;
  };
  if (!opts.store.empty()) {
    if (Error e = RequireRecordable(j->target_)) return drop(e);
    Result<lockhome::Lock> lock = LockFolder(root.value());
    if (!lock.ok()) return drop(Errorf("tree journal: create: {}", lock.error()));
    j->lock_ = std::move(lock).value();
  }

  Result<fsutil::FileInfo> info = fsutil::Lstat(j->target_);
  if (!info.ok() && !fsutil::IsNotExist(info.error())) {
    return drop(Errorf("tree journal: stat {}: {}", Quote(j->target_), info.error()));
  }
  if (info.ok()) {
    // The target was looked at without following links, so a link to a folder is refused too.
    if (!info->IsDir()) {
      return drop(
          Error::New(fmt::format("tree journal: target {} is not a directory", Quote(j->target_))));
    }
    j->existed_ = true;
    Result<std::vector<TreeJournal::Link>> links = CopyTree(j->target_, j->backup_);
    if (!links.ok()) {
      return drop(Errorf("tree journal: snapshot {}: {}", Quote(j->target_), links.error()));
    }
    j->links_ = std::move(links).value();
  }
  if (opts.store.empty()) return j;

  // The snapshot contains no links, so the record has to carry them for a recovery in another
  // process.
  json::Array links;
  for (const TreeJournal::Link& l : j->links_) {
    if (Error e = RequireRecordable(l.rel)) return drop(e);
    if (Error e = RequireRecordable(l.target)) return drop(e);
    json::Object o;
    o.Append("rel", json::Value(l.rel));
    o.Append("target", json::Value(l.target));
    o.Append("dir", json::Value(l.dir));
    links.push_back(json::Value(std::move(o)));
  }
  json::Object record;
  record.Append("kind", json::Value("tree"));
  record.Append("target", json::Value(j->target_));
  record.Append("existed", json::Value(j->existed_));
  record.Append("links", json::Value(std::move(links)));
  // CopyFile does not flush what it writes. This one call puts the whole snapshot on disk before
  // the record declares it complete.
  if (Error e = SyncFS(root.value())) return drop(Errorf("tree journal: create: {}", e));
  if (Error e = WriteRecord(root.value(), std::move(record))) {
    return drop(Errorf("tree journal: create: {}", e));
  }
  return j;
}

// Removes the target, copies the snapshot back, recreates the links and then drops the record.
// Between the removal and the end of the copy the snapshot may be the only full copy, so each
// failure on the way keeps it.
Status TreeJournal::Rollback() {
  if (committed_) return {};
  if (Error e = RemoveAll(target_)) {
    // The removal may have been partial, so the snapshot is kept, provided there was a tree to
    // save.
    keep_snapshot_ = existed_;
    if (!existed_) return Errorf("remove partial tree {}: {}", Quote(target_), e);
    return Errorf("remove partial tree {}: {} (the saved copy is kept at {})", Quote(target_), e,
                  backup_);
  }
  Error err = fault::Hit(kTreeJournalRemovedFault);
  // An error from the fault point is reported even when there was no tree to restore.
  if (existed_ || err) {
    if (!err) {
      Result<std::vector<Link>> copied = CopyTree(backup_, target_);
      // Links come after the copy because RestoreLinks opens the target folder and their parent
      // folders must exist.
      err = copied.ok() ? RestoreLinks(target_, links_) : copied.error();
    }
    if (err) {
      keep_snapshot_ = true;
      return Errorf("restore tree {}: {} (the saved copy is kept at {})", Quote(target_), err,
                    backup_);
    }
  }
  // Lifts the hold set by an earlier failed attempt, so that Cleanup can remove the snapshot.
  keep_snapshot_ = false;
  // Restored: the record must not be replayed by a later recovery.
  if (!lock_.held()) return {};
  ::unlink(pathx::Join({root_, std::string(kRecordName)}).c_str());
  // The folder itself stays until Cleanup; a later recovery that finds it without a record just
  // removes it.
  return {};
}

// A journal without a lock is unknown to recovery, so it cleans up after itself. One with a lock
// that was neither committed nor rolled back keeps its record, and the next recovery undoes the
// changes.
TreeJournal::~TreeJournal() {
  if (!lock_.held()) Cleanup();
}

void TreeJournal::Commit() {
  committed_ = true;
  // Even a snapshot held back by a failed rollback is given up, since the caller keeps the tree as
  // it is.
  keep_snapshot_ = false;
  Cleanup();
}

// Does nothing while a snapshot is held back. The record goes before the snapshot, so a crash
// midway cannot lead to a replay from a half-removed copy.
void TreeJournal::Cleanup() {
  if (keep_snapshot_ || root_.empty()) return;
  ::unlink(pathx::Join({root_, std::string(kRecordName)}).c_str());
  (void)RemoveAll(root_);
  (void)lock_.Unlock();
  // Marks the journal as cleaned, which turns later calls and the destructor into no-ops.
  root_.clear();
}

// These free functions accept a null journal, so a caller without one needs no check of its own.
Status Rollback(FileJournal* journal) { return journal ? journal->Rollback() : Status{}; }
void Commit(FileJournal* journal) {
  if (journal) journal->Commit();
}
Status Rollback(TreeJournal* journal) { return journal ? journal->Rollback() : Status{}; }
void Commit(TreeJournal* journal) {
  if (journal) journal->Commit();
}
void Cleanup(TreeJournal* journal) {
  if (journal) journal->Cleanup();
}

// Rebuilds journals from their durable records.
struct JournalRecovery {
  // Checks every entry and reads every saved file before the rollback starts, so a malformed
  // record or an unreadable blob changes no target file.
  static Status RecoverFile(const std::string& folder, const json::Value& rec,
                            lockhome::Lock lock) {
    auto j = std::make_unique<FileJournal>();
    j->stop_ = rec.GetString("root");
    if (j->stop_.empty()) return Error::New("record names no root");
    const json::Value* records = rec.Get("records");
    if (!records || !records->is_array()) return Error::New("record lists no files");
    for (const json::Value& r : records->as_array()) {
      FileJournal::Mutation m;
      m.path = r.GetString("path");
      const json::Value* existed = r.Get("existed");
      if (m.path.empty() || !existed || !existed->is_bool()) {
        return Error::New("malformed file entry");
      }
      m.existed = existed->as_bool();
      if (m.existed) {
        uint64_t mode = 0;
        const json::Value* mv = r.Get("mode");
        std::string blob = r.GetString("data");
        // The mode may not exceed 0777, which is 511 in the record, and the blob must be a plain
        // name directly inside the journal's folder.
        if (!mv || !mv->GetUint64(&mode) || mode > 0777 || blob.empty() ||
            blob.find('/') != std::string::npos) {
          return Error::New("malformed file entry");
        }
        Result<std::string> data = fsutil::ReadFile(pathx::Join({folder, blob}));
        if (!data.ok()) return data.error();
        m.data = std::move(data).value();
        m.mode = static_cast<uint32_t>(mode);
      }
      j->mutations_.push_back(std::move(m));
    }
    // With the folder and lock handed over, a successful Rollback discards the folder itself, and
    // a failed one leaves it for another try.
    j->store_path_ = folder;
    j->lock_ = std::move(lock);
    return j->Rollback();
  }

  static Status RecoverTree(const std::string& folder, const json::Value& rec,
                            lockhome::Lock lock) {
    auto j = std::make_unique<TreeJournal>();
    j->root_ = folder;
    j->backup_ = pathx::Join({folder, "preimage"});
    j->target_ = rec.GetString("target");
    const json::Value* existed = rec.Get("existed");
    if (j->target_.empty() || !existed || !existed->is_bool()) {
      return Error::New("malformed tree record");
    }
    j->existed_ = existed->as_bool();
    if (const json::Value* links = rec.Get("links"); links && links->is_array()) {
      for (const json::Value& l : links->as_array()) {
        const json::Value* dir = l.Get("dir");
        // A "dir" that is absent or not a boolean counts as false.
        j->links_.push_back(
            {l.GetString("rel"), l.GetString("target"), dir && dir->is_bool() && dir->as_bool()});
      }
    }
    // Must be set before Rollback, which drops the record only while the lock is held.
    j->lock_ = std::move(lock);
    Status err = j->Rollback();
    // After a failure the folder stays; the held lock keeps the destructor from removing it as
    // well.
    if (!err) j->Cleanup();
    return err;
  }
};

// Handles the journals one by one, and a failure in one does not stop the others. Those undone are
// listed in rolled_back, those left for a later run in kept, and the errors are joined in err. A
// store that does not exist gives an empty report.
RecoveryReport RecoverJournals(const ctx::Context& ctx, const std::string& store) {
  RecoveryReport report;
  Result<std::vector<std::string>> names = ReadNames(store);
  if (!names.ok()) {
    if (!fsutil::IsNotExist(names.error())) {
      report.err = Errorf("hook journal: recover {}: {}", store, names.error());
    }
    return report;
  }
  std::vector<Error> errs;
  for (const std::string& name : names.value()) {
    // Cancellation is checked between journals, so a rollback that has begun is not cut off by it.
    if (ctx.Done()) {
      errs.push_back(ctx.Err());
      break;
    }
    bool tree = strutil::HasPrefix(name, kTreePrefix);
    if (!tree && !strutil::HasPrefix(name, kFilePrefix)) continue;
    std::string folder = pathx::Join({store, name});
    Result<fsutil::FileInfo> info = fsutil::Lstat(folder);
    if (!info.ok() || !info->IsDir()) continue;
    Result<lockhome::Lock> lock = LockFolder(folder);
    if (!lock.ok()) {
      if (!errors::Is(lock.error(), lockhome::ErrLocked())) {
        errs.push_back(Errorf("hook journal: recover {}: {}", folder, lock.error()));
        report.kept.push_back(folder);
      }
      continue;  // its owner is still running
    }
    Result<std::string> data = fsutil::ReadFile(pathx::Join({folder, std::string(kRecordName)}));
    // No record and an unreadable one are different cases: the first has nothing to undo, while
    // the second may, so its folder is kept.
    if (!data.ok()) {
      if (fsutil::IsNotExist(data.error())) {
        // Made, committed or restored without a record: nothing to undo.
        (void)RemoveAll(folder);
        continue;
      }
      errs.push_back(Errorf("hook journal: recover {}: {}", folder, data.error()));
      report.kept.push_back(folder);
      continue;
    }
    Result<json::Value> rec = json::Decode(data.value());
    Status err;
    if (!rec.ok() || rec->GetString("schema") != kSchema) {
      err = Error::New("unreadable journal record");
    } else if (tree && rec->GetString("kind") == "tree") {
      err = JournalRecovery::RecoverTree(folder, rec.value(), std::move(lock).value());
    } else if (!tree && rec->GetString("kind") == "file") {
      err = JournalRecovery::RecoverFile(folder, rec.value(), std::move(lock).value());
    } else {
      // The folder's prefix and the record's kind disagree, so neither way of recovery is tried.
      err = Error::New("unreadable journal record");
    }
    if (err) {
      errs.push_back(Errorf("hook journal: recover {}: {}; the journal is kept", folder, err));
      report.kept.push_back(folder);
      continue;
    }
    (void)RemoveAll(folder);
    // The recovery has usually removed the folder by now; removing it again covers what may be
    // left.
    report.rolled_back.push_back(folder);
  }
  if (!errs.empty()) {
    std::vector<std::string> lines;
    for (const Error& e : errs) lines.push_back(e.Message());
    report.err = Error::Wrapping(strutil::Join(lines, "\n"), errs);
  }
  return report;
}

}  // namespace zv::hookrefs
