/*
 * Keeps an on-disk journal around the file changes of one install, so that a failure or a killed
 * process can be undone. BeginEmitTransaction captures folder copies and exact-file entries, and
 * the first Persist writes them as journal.json; later changes go as lines to a numbered log,
 * which Persist folds into a new journal. Copies are flushed before the records that name them.
 * CommitValidated flushes the written files and then records the commit, Rollback puts the
 * captured state back, and Cleanup removes the journal folder. Recover rebuilds the object from a
 * journal so that the same Rollback works after a crash.
 */
#include "install/installtxn/emittxn.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/backups/store.h"
#include "state/backups/util.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "install/installtxn/cleanup.h"
#include "install/installtxn/paths.h"

namespace zv::installtxn {
namespace {

// Recover refuses a journal whose schema differs from this text, so changing it cuts this code off
// from the journals already on disk.
constexpr const char* kSchema = "zolvane.emit-transaction/v1";
constexpr const char* kJournalFile = "journal.json";
// Locked by HoldJournalDir and kept locked through owner_fd_ until Cleanup or the destructor
// closes the descriptor.
constexpr const char* kOwnerLock = "owner.lock";
constexpr const char* kDirPrefix = "zv-kit-emit-rollback-";
constexpr const char* kLogPrefix = "journal-";
constexpr const char* kLogSuffix = ".log";
// The log is folded into journal.json once it outgrows four journals by
// this much: the rewrites then cost no more than the appends.
constexpr uint64_t kLogSlack = 256 * 1024;

// Generation 3 is "journal-3.log". Persist raises the generation by one for each new log, so
// generation 0 stands for no log at all.
std::string LogName(uint64_t gen) { return fmt::format("{}{}{}", kLogPrefix, gen, kLogSuffix); }

// The number of a log named by LogName; 0 for another name.
uint64_t LogGeneration(const std::string& name) {
  // The prefix contains no dot and the suffix starts with one, so the two cannot overlap in a name
  // and both cuts below stay in range.
  std::string_view v = name;
  if (!strutil::HasPrefix(v, kLogPrefix) || !strutil::HasSuffix(v, kLogSuffix)) return 0;
  v = v.substr(std::string_view(kLogPrefix).size());
  v = v.substr(0, v.size() - std::string_view(kLogSuffix).size());
  uint64_t gen = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), gen);
  // from_chars stops quietly at the first character that is no digit, so the end has to be
  // compared too: "journal-12x.log" would otherwise count as 12. An empty or overflowing number
  // shows in ec. Both cases give 0.
  return ec == std::errc() && end == v.data() + v.size() ? gen : 0;
}

// 0, or the errno of the write that failed.
int WriteFully(int fd, std::string_view data) {
  // One write may take only part of the data. The rest is then tried again, and a call interrupted
  // by a signal is repeated without losing its place.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  const int err = WriteFully(fd, data);
  return err == 0 ? Error() : fsutil::NewPathError("write", path, fsutil::Errno(err));
}


// A pre-image copy written whole under a temporary name and renamed into
// place, without a flush: the caller flushes many at once. The rename
// replaces whatever has the name, a link included, and follows nothing.
Error WriteCopy(const std::string& path, std::string_view data) {
  // A temporary file left by an earlier attempt is unlinked first, since O_EXCL below refuses a
  // name that is already taken.
  const std::string tmp = path + ".tmp";
  (void)::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fsutil::NewPathError("open", tmp, fsutil::Errno(errno));
  Error e = WriteAll(fd, data, tmp);
  // A write error may show only at close, so its result counts, but it does not replace an error
  // found earlier.
  if (::close(fd) != 0 && !e) e = fsutil::NewPathError("close", tmp, fsutil::Errno(errno));
  if (!e && ::rename(tmp.c_str(), path.c_str()) != 0)
    e = fsutil::NewPathError("rename", path, fsutil::Errno(errno));
  // After a failed rename, or any failure before it, the temporary name is given back and path
  // keeps what it had.
  if (e) (void)::unlink(tmp.c_str());
  return e;
}

// Special entries (devices, pipes, sockets) are neither copied nor restored.
bool IsSkippableEmitPreimageEntry(const fsutil::FileInfo& fi) {
  return !fi.IsRegular() && !fi.IsDir() && !fi.IsSymlink();
}

// A folder and the mode it is to end up with. Folders are created with 0700 and get their own mode
// only after they are filled, because a mode without write permission would keep the entries out.
// CopyEmitPreimage stores the path of the copy here, CopyEmitPreimageRoot a path relative to the
// anchored root.
struct DirMode {
  std::string path;
  uint32_t mode;
};

// The file at path still holds the bytes of its snapshot copy: then the
// copy is linked at dst instead of the file copied there. False (and
// nothing made) when there is no such copy, the bytes differ or the link
// cannot be made (another file system). The caller's digest of the file
// answers for its bytes while the file still looks as it did when that
// digest was taken (fi is the look just made); otherwise the file is read.
bool LinkSnapshotCopy(const std::map<std::string, SnapshotCopy>& held, const std::string& path,
                      const fsutil::FileInfo& fi, const std::string& dst) {
  // A different size already proves different bytes, so most changed files are ruled out here
  // without being opened or hashed.
  auto it = held.find(path);
  if (it == held.end() || it->second.size != fi.size) return false;
  const SnapshotCopy& copy = it->second;
  if (copy.known && digest::StillHolds(*copy.known, fi)) {
    if (copy.known->sha256 != copy.sha256) return false;
  } else {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    auto h = backups::HashFd(fd);
    ::close(fd);
    if (!h.ok() || h->hex != copy.sha256) return false;
  }
  // A hard link shares the copy's inode and with it the copy's permission bits. That is why
  // CopyTree notes the file's own bits in linked whenever this succeeds.
  return ::link(copy.path.c_str(), dst.c_str()) == 0;
}

// Copies everything below src into dst, which must exist. Links are not recreated in the copy;
// their relative path and target go into links. Folders are entered recursively, and regular files
// are linked to a snapshot copy if possible and copied otherwise. The first error ends the walk
// and leaves a partial copy, which CaptureTarget removes.
Error CopyTree(const std::string& src, const std::string& dst, std::vector<EmitPreimageLink>* links,
               std::vector<DirMode>* modes, const std::string& rel,
               const std::map<std::string, SnapshotCopy>* held,
               std::map<std::string, uint32_t>* linked) {
  auto names = backups::SortedDirNames(src);
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    std::string s = pathx::Join({src, name});
    std::string d = pathx::Join({dst, name});
    // The path below the captured target, joined with "/": the file a.md in the folder agents is
    // "agents/a.md". The journal uses this name as the key in links and linked, and the restore
    // looks it up under the same spelling.
    std::string r = rel.empty() ? name : rel + "/" + name;
    auto fi = fsutil::Lstat(s);
    if (!fi.ok()) return fi.error();
    if (fsutil::IsLink(s, fi->mode)) {
      auto l = CaptureEmitLink(s, r);
      if (!l.ok()) return l.error();
      links->push_back(std::move(l).value());
    } else if (IsSkippableEmitPreimageEntry(*fi)) {
      continue;
    } else if (fi->IsDir()) {
      if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST)
        return fsutil::NewPathError("mkdir", d, fsutil::Errno(errno));
      // A folder is noted before those inside it. The reverse pass in CopyEmitPreimage therefore
      // sets the deepest modes first, and a folder that loses its search permission cannot shut
      // out one below it.
      modes->push_back({d, fi->Perm() & 07777});
      if (Error e = CopyTree(s, d, links, modes, r, held, linked)) return e;
    } else if (held != nullptr && LinkSnapshotCopy(*held, s, *fi, d)) {
      (*linked)[r] = fi->Perm();
    } else {
      if (Error e = CopyEmitFile(s, d, fi->Perm())) return e;
    }
  }
  return {};
}

Error CopyFd(int in, int out, const std::string& src, const std::string& dst) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fsutil::NewPathError("read", src, fsutil::Errno(errno));
    }
    if (n == 0) return {};
    // If 65536 bytes were read and a write takes 40000, off moves to 40000 and the next round
    // writes the remaining 25536 before anything more is read.
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fsutil::NewPathError("write", dst, fsutil::Errno(errno));
      }
      off += w;
    }
  }
}

// A missing entry counts as removed. Rollback relies on this for targets the run prepared but had
// not written yet.
Error RemoveAllRel(const fsutil::Root& root, const std::string& rel) {
  Error e = backups::RemoveAllInRoot(root, rel);
  if (e && fsutil::IsNotExist(e)) return {};
  return e;
}

json::Value LinksJSON(const std::vector<EmitPreimageLink>& links) {
  json::Array a;
  for (const auto& l : links)
    a.push_back(json::Object{{"rel", l.rel}, {"target", l.target}, {"dir", l.dir}});
  return json::Value(std::move(a));
}

// The form of a captured target both in journal.json and in a "target" log record; Recover reads
// it back. The backup is stored by its base name only and joined to the journal folder again
// there, so an entry does not depend on where that folder stands.
json::Value TargetJSON(const EmitTargetPreimage& p) {
  json::Object o{{"target", p.target},
                 {"backup", pathx::Base(p.backup)},
                 {"exists", p.exists},
                 {"shared", p.shared},
                 {"anchor", p.anchor.ToJSON()},
                 {"links", LinksJSON(p.links)}};
  // Present only when files were linked to snapshot copies. Modes are stored as plain numbers, so
  // 0644 appears as 420.
  if (!p.linked.empty()) {
    json::Object linked;
    for (const auto& [rel, mode] : p.linked)
      linked.Append(rel, json::Value(static_cast<unsigned long long>(mode)));
    o.Set("linked", json::Value(std::move(linked)));
  }
  return json::Value(std::move(o));
}

json::Value StringsJSON(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.push_back(s);
  return json::Value(std::move(a));
}

// One shape for two uses: it is the log record of a clean-up and also the element of the
// "cleanups" list in a journal written whole.
json::Value CleanupJSON(const DeferredCleanup& c) {
  return json::Object{{"kind", "cleanup"},
                      {"tree", c.tree},
                      {"removed", StringsJSON(c.nativeRemovable)},
                      {"roots", StringsJSON(c.nativeRoots)}};
}

// Tolerant on purpose of the type: a missing value or one that is no array gives an empty list,
// and elements that are not strings are dropped without an error.
std::vector<std::string> StringsFrom(const json::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const json::Value& s : v->as_array())
    if (s.is_string()) out.push_back(s.as_string());
  return out;
}

}  // namespace

// Read once per process and then kept; initialization of a static local is safe between threads.
// The result is empty when the file cannot be opened or read, for instance on a system without
// /proc.
std::string MachineBootID() {
  // Read with a buffer of its own size: the file says it is empty, so a
  // general read would take blocks of 64 KiB for its 37 bytes.
  static const std::string id = [] {
    int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    char buf[128];
    ssize_t n;
    do {
      n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return std::string();
    return std::string(strutil::TrimSpace(std::string_view(buf, static_cast<size_t>(n))));
  }();
  return id;
}

std::string EmitJournalsDir(const std::string& home) {
  return pathx::Join({home, "state", "emit-journals"});
}

std::string EmitBatchesDir(const std::string& home) {
  return pathx::Join({home, "state", "emit-batches"});
}

// ---- Path-set helpers ---------------------------------------------------------

std::vector<std::string> UniqueEmitPaths(const std::vector<std::string>& paths) {
  // Keeps the order in which paths first appear and compares them after cleaning: "/a/b",
  // "/a/./b", "/a/c" give "/a/b", "/a/c".
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& p : paths) {
    std::string c = pathx::Clean(p);
    if (seen.insert(c).second) out.push_back(c);
  }
  return out;
}

// Keeps only the outermost paths. Sorting by length puts a folder ahead of whatever lies below it,
// so one pass is enough: "/a/b" is kept first and "/a/b/c" is then found covered. Equal lengths
// are ordered by text, which makes the result independent of the input order.
std::vector<std::string> MinimalEmitPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> sorted = UniqueEmitPaths(paths);
  std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
  });
  std::vector<std::string> kept;
  for (const std::string& p : sorted) {
    bool covered = false;
    for (const std::string& k : kept) {
      auto rel = pathx::Rel(k, p);
      // Compared as path elements, not as text: from "/a/b" the path "/a/bc" is "../bc", so it is
      // not covered although it starts with the same letters.
      if (rel.ok() && *rel != ".." && rel->rfind("../", 0) != 0) {
        covered = true;
        break;
      }
    }
    if (!covered) kept.push_back(p);
  }
  return kept;
}

// ---- Pre-image copies -----------------------------------------------------------

Result<EmitPreimageLink> CaptureEmitLink(const std::string& path, const std::string& rel) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return fsutil::NewPathError("readlink", path, fsutil::Errno(errno));
  EmitPreimageLink l;
  l.rel = rel;
  // readlink adds no terminating zero, so the length has to come from its return value.
  l.target.assign(buf, static_cast<size_t>(n));
  // Stat follows the link here. A dangling link has no type to look at and is recorded as not
  // being a folder.
  auto st = fsutil::Stat(path);
  l.dir = st.ok() && st->IsDir();
  return l;
}

Error CopyEmitFile(const std::string& source, const std::string& destination, uint32_t mode) {
  if (Error e = fsutil::MkdirAll(pathx::Dir(destination), 0700)) return e;
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return fsutil::NewPathError("open", source, fsutil::Errno(errno));
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                   mode & 07777);
  if (out < 0) {
    // Kept aside because the close that follows may change errno.
    int err = errno;
    ::close(in);
    return fsutil::NewPathError("open", destination, fsutil::Errno(err));
  }
  Error e = CopyFd(in, out, source, destination);
  // The mode given to open is narrowed by the umask and ignored for a file that exists already, so
  // it is set again on the open file.
  if (!e && ::fchmod(out, mode & 07777) != 0)
    e = fsutil::NewPathError("chmod", destination, fsutil::Errno(errno));
  if (::close(out) != 0 && !e) e = fsutil::NewPathError("close", destination, fsutil::Errno(errno));
  ::close(in);
  return e;
}

// What is captured depends on the type of the source. A link leaves nothing at backup, just one
// entry with rel "."; IsIntactRootLink and Rollback recognize a captured link by exactly that. A
// single file is copied, even when a snapshot copy of it is held. A folder is copied as a tree,
// and any other type is an error.
Result<std::vector<EmitPreimageLink>> CopyEmitPreimage(
    const std::string& source, const std::string& backup, const fsutil::FileInfo& info,
    const std::map<std::string, SnapshotCopy>* held, std::map<std::string, uint32_t>* linked) {
  std::vector<EmitPreimageLink> links;
  if (fsutil::IsLink(source, info.mode)) {
    auto l = CaptureEmitLink(source, ".");
    if (!l.ok()) return l.error();
    links.push_back(std::move(l).value());
    return links;
  }
  if (info.IsRegular()) {
    if (Error e = CopyEmitFile(source, backup, info.Perm())) return e;
    return links;
  }
  if (info.IsDir()) {
    if (Error e = fsutil::MkdirAll(backup, 0700)) return e;
    std::vector<DirMode> modes{{backup, info.Perm()}};
    if (Error e = CopyTree(source, backup, &links, &modes, "", held, linked)) return e;
    // Runs after the whole tree is copied, from the last folder noted back to the first, which is
    // the root of the copy.
    for (auto it = modes.rbegin(); it != modes.rend(); ++it) {
      if (::chmod(it->path.c_str(), it->mode) != 0)
        return fsutil::NewPathError("chmod", it->path, fsutil::Errno(errno));
    }
    return links;
  }
  return Error::New(fmt::format("unsupported preimage type {}", backups::ModeText(info.mode)));
}

namespace {

// The permission bits to restore the copy of the file at rel (below the
// target) with: a link to a snapshot copy has the snapshot's own.
uint32_t LinkedPerm(const std::map<std::string, uint32_t>* linked, const std::string& rel,
                    const fsutil::FileInfo& copy) {
  if (linked != nullptr)
    if (auto it = linked->find(rel); it != linked->end()) return it->second;
  return copy.Perm();
}

}  // namespace

// The restoring counterpart of CopyEmitFile: the destination is opened relative to root instead of
// by its absolute path. Rollback has no common flush for the files it restores, so each is synced
// here, before the rolled-back state is recorded.
Error CopyEmitFileRoot(const std::string& source, const fsutil::Root& root, const std::string& rel,
                       uint32_t mode) {
  std::string dir = pathx::Dir(rel);
  if (dir != ".") {
    if (Error e = root.MkdirAll(dir, 0700)) return e;
  }
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return fsutil::NewPathError("open", source, fsutil::Errno(errno));
  auto out = root.OpenFile(rel, O_WRONLY | O_CREAT | O_TRUNC, mode & 07777);
  if (!out.ok()) {
    ::close(in);
    return out.error();
  }
  Error e = CopyFd(in, out->fd(), source, rel);
  if (!e) e = out->Chmod(mode & 07777);
  if (!e) e = out->Sync();
  Error c = out->Close();
  // The first error is the one reported, yet the file is closed in either case.
  if (!e) e = c;
  ::close(in);
  return e;
}

Error RestoreEmitPreimageLinks(const fsutil::Root& root, const std::string& rel,
                               const std::string& abs_target,
                               const std::vector<EmitPreimageLink>& links,
                               std::vector<fsutil::LinkRestoreWarning>* warnings) {
  // One link that cannot be restored does not keep the others from being tried; the first error is
  // returned at the end. A link that needs the user's help is no error here but is added to
  // warnings.
  Error first;
  for (const EmitPreimageLink& l : links) {
    // Two spellings of the same place: r is relative to root and full is absolute. With rel "kit"
    // and a link "a/b", r is "kit/a/b"; the entry "." stands for the target itself.
    std::string r = l.rel == "." ? rel : pathx::Join({rel, l.rel});
    std::string full = l.rel == "." ? abs_target : pathx::Join({abs_target, l.rel});
    std::string dir = pathx::Dir(r);
    if (dir != ".") {
      if (Error e = root.MkdirAll(dir, 0700)) {
        if (!first) first = e;
        continue;
      }
    }
    auto w = fsutil::RestoreLink(root, r, full, l.target, l.dir);
    if (!w.ok()) {
      if (!first) first = w.error();
      continue;
    }
    if (w->has_value()) warnings->push_back(**w);
  }
  return first;
}

// Restores in a fixed order: folders and files first, then the links, and the folder modes last. A
// restrictive mode set earlier would block the creation of what belongs inside. A backup that is
// neither a file nor a folder is refused.
Error CopyEmitPreimageRoot(const std::string& backup, const fsutil::Root& root,
                           const std::string& rel, const std::string& abs_target,
                           const fsutil::FileInfo& backup_info,
                           const std::vector<EmitPreimageLink>& links,
                           std::vector<fsutil::LinkRestoreWarning>* warnings,
                           const std::map<std::string, uint32_t>* linked) {
  if (backup_info.IsRegular()) return CopyEmitFileRoot(backup, root, rel, backup_info.Perm());
  if (!backup_info.IsDir())
    return Error::New(
        fmt::format("unsupported preimage type {}", backups::ModeText(backup_info.mode)));
  if (Error e = root.MkdirAll(rel, 0700)) return e;
  std::vector<DirMode> modes{{rel, backup_info.Perm()}};
  // under: the entry's path below the target, as linked names it.
  std::function<Error(const std::string&, const std::string&, const std::string&)> walk =
      [&](const std::string& src, const std::string& dst_rel, const std::string& under) -> Error {
    auto names = backups::SortedDirNames(src);
    if (!names.ok()) return names.error();
    for (const std::string& name : *names) {
      std::string s = pathx::Join({src, name});
      std::string d = dst_rel + "/" + name;
      std::string u = under.empty() ? name : under + "/" + name;
      auto fi = fsutil::Lstat(s);
      if (!fi.ok()) return fi.error();
      // CopyTree never puts a link into a copy but records it in links, so one found here was not
      // part of the capture and is not followed.
      if (fi->IsSymlink()) return Error::New(fmt::format("unexpected link in rollback backup {}", s));
      if (IsSkippableEmitPreimageEntry(*fi)) continue;
      if (fi->IsDir()) {
        if (Error e = root.MkdirAll(d, 0700)) return e;
        modes.push_back({d, fi->Perm()});
        if (Error e = walk(s, d, u)) return e;
      } else if (Error e = CopyEmitFileRoot(s, root, d, LinkedPerm(linked, u, *fi))) {
        return e;
      }
    }
    return {};
  };
  if (Error e = walk(backup, rel, "")) return e;
  // Its error is only held back, so that the folders get their modes even when a link could not be
  // restored; both errors are joined at the end.
  Error link_err = RestoreEmitPreimageLinks(root, rel, abs_target, links, warnings);
  Error mode_err;
  for (auto it = modes.rbegin(); it != modes.rend(); ++it) {
    // The folder is opened through root and changed by its descriptor, so the mode goes to the
    // folder reached below the anchor and not to whatever an absolute path leads to.
    auto dir = root.OpenRoot(it->path);
    Error e = dir.ok() ? Error() : dir.error();
    if (!e && ::fchmod(dir->fd(), it->mode) != 0)
      e = fsutil::NewPathError("chmod", it->path, fsutil::Errno(errno));
    if (e) {
      // The first folder that fails ends the loop, so the folders above it keep the 0700 they were
      // created with, unless they existed before with another mode.
      mode_err = e;
      break;
    }
  }
  return backups::JoinErrors({link_err, mode_err});
}

// True when the target was captured as a link and still is one with the same target text. Rollback
// then leaves it alone instead of removing and recreating it. The text alone is compared; whether
// the link leads anywhere does not matter.
bool EmitTargetPreimage::IsIntactRootLink() const {
  if (!exists || links.size() != 1 || links[0].rel != ".") return false;
  char buf[4096];
  ssize_t n = ::readlink(target.c_str(), buf, sizeof buf);
  return n >= 0 && std::string(buf, static_cast<size_t>(n)) == links[0].target;
}

// ---- The transaction --------------------------------------------------------------

void EmitTransaction::AdoptFlushingHelper(std::thread helper) {
  // The transaction takes over the thread and joins it before it commits, rolls back or is
  // destroyed.
  flushing_helpers_.push_back(std::move(helper));
}

// Destroying a std::thread that is still joinable terminates the process, so the list may only be
// cleared after the joins. A second call finds an empty list and does nothing.
void EmitTransaction::JoinFlushingHelpers() {
  for (std::thread& t : flushing_helpers_)
    if (t.joinable()) t.join();
  flushing_helpers_.clear();
}

EmitTransaction::~EmitTransaction() {
  JoinFlushingHelpers();
  // A transaction dropped without Cleanup keeps its journal on disk: the
  // next taker of the lifecycle lock rolls it back.
  if (exact_mutations_) exact_mutations_->Close();
  if (shared_file_journal_) shared_file_journal_->Close();
  for (auto& p : preimages_) p->anchor.Close();
  for (Anchor& w : watched_) w.Close();
  CloseLog();
  if (owner_fd_ >= 0) ::close(owner_fd_);
}

// Sets the descriptor to -1, so repeated calls are harmless and AppendLine sees that there is no
// log to append to.
void EmitTransaction::CloseLog() {
  if (log_fd_ >= 0) ::close(log_fd_);
  log_fd_ = -1;
}

std::string EmitTransaction::ID() const { return pathx::Base(root_); }

// Marks the journal folder as belonging to a live process. The lock hangs on the open descriptor,
// so the system drops it when the process ends, however it ends. On failure no descriptor is kept.
Error EmitTransaction::HoldJournalDir() {
  std::string lock = pathx::Join({root_, kOwnerLock});
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fsutil::NewPathError("open", lock, fsutil::Errno(errno));
  if (!backups::TryLockFd(fd)) {
    int err = errno;
    ::close(fd);
    return fsutil::NewPathError("flock", lock, fsutil::Errno(err));
  }
  owner_fd_ = fd;
  // FlushWrites compares this device number with those it has flushed, to see whether the log
  // needs a flush of its own. If fstat fails, the number stays unknown and the log is flushed
  // separately.
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    journal_dev_ = static_cast<uint64_t>(st.st_dev);
    journal_dev_known_ = true;
  }
  return {};
}

std::string EmitTransaction::JournalText(const std::string& log) const {
  // Written out entry by entry: the journal of a large install is never
  // held as one document besides its text.
  std::string out = "{";
  // Only the opening brace is there before the first key, so a length above 1 means that a comma
  // is due.
  auto field = [&out](std::string_view key) {
    if (out.size() > 1) out += ",\n";
    out += json::Compact(json::Value(std::string(key)));
    out += ":";
  };
  auto value = [&](std::string_view key, const json::Value& v) {
    field(key);
    out += json::Compact(v);
  };
  auto list = [&](std::string_view key, size_t n, const std::function<json::Value(size_t)>& at) {
    field(key);
    out += "[";
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out += ",\n";
      out += json::Compact(at(i));
    }
    out += "]";
  };
  auto journal = [&](std::string_view key, const std::unique_ptr<ExactFileMutationJournal>& j,
                     const char* prefix) {
    if (!j) return value(key, json::Value());
    field(key);
    out += "[";
    Anchor::JSONMemo memo;
    for (size_t i = 0; i < j->Preimages().size(); ++i) {
      if (i > 0) out += ",\n";
      // The name built here, such as "native-4", is also the file name under which SaveCopy stores
      // the bytes, and read_copy in Recover opens it again. The three places have to agree.
      j->AppendEntryJSON(i, fmt::format("{}-{}", prefix, i), &out, &memo);
    }
    out += "]";
  };
  std::vector<std::string> removals(recursive_removals_.begin(), recursive_removals_.end());
  value("schema", json::Value(kSchema));
  value("pid", json::Value(static_cast<long long>(::getpid())));
  value("bootId", json::Value(MachineBootID()));
  value("state", json::Value(state_));
  list("targets", preimages_.size(), [&](size_t i) { return TargetJSON(*preimages_[i]); });
  value("recursiveRemovals", StringsJSON(removals));
  value("sharedFileMutationPaths", StringsJSON(shared_file_mutation_paths_));
  value("nativeFileMutationPaths", StringsJSON(native_file_mutation_paths_));
  journal("shared", shared_file_journal_, "shared");
  journal("native", exact_mutations_, "native");
  if (!batch_commit_record_.empty()) value("batchCommitRecord", json::Value(batch_commit_record_));
  if (!after_commit_cleanups_.empty())
    list("cleanups", after_commit_cleanups_.size(),
         [&](size_t i) { return CleanupJSON(after_commit_cleanups_[i]); });
  value("log", json::Value(log));
  out += "}\n";
  return out;
}

// Stores the earlier bytes of one exact-file entry in the journal folder. With durable set the
// copy is on disk on return; without it the caller owes a SyncFileSystem before any record naming
// the copy is flushed. wrote is set only when a file was really written and is otherwise left as
// it was.
Error EmitTransaction::SaveCopy(const ExactFileMutationJournal& j, const char* prefix,
                                 size_t index, bool durable, bool* wrote) {
  const FileImage& img = j.Preimages()[index]->image;
  if (!img.existed) return {};
  std::string name = fmt::format("{}-{}", prefix, index);
  // The digest tells whether the saved copy is still the right one. An unchanged image is not
  // written twice, while an entry whose image has changed is written again under the same name.
  auto it = saved_copies_.find(name);
  if (it != saved_copies_.end() && it->second == img.sha256) return {};
  const std::string path = pathx::Join({root_, name});
  if (Error e = durable ? fsutil::WriteFileAtomicDurable(path, img.data, 0600)
                        : WriteCopy(path, img.data))
    return Errorf("init: save emit rollback journal: {}", e);
  // Noted only after the write succeeded, so a failed copy is tried again the next time.
  saved_copies_[name] = img.sha256;
  if (wrote != nullptr) *wrote = true;
  return {};
}

// Writes the whole state as a new journal.json and, while the transaction is open, starts an empty
// log beside it. After Cleanup it does nothing and reports success. Each failure leaves the old
// journal's log in place, since that log is unlinked only after the new journal has been written.
Error EmitTransaction::Persist() {
  if (cleaned_) return {};
  // The copies not yet saved are written first and flushed together, all
  // before the journal that names them.
  bool wrote = false;
  auto save = [&](const std::unique_ptr<ExactFileMutationJournal>& j, const char* prefix) -> Error {
    // A recovered transaction only changes its state: its copies are on disk.
    if (!j || recovering_) return {};
    for (size_t i = 0; i < j->Preimages().size(); ++i)
      if (Error e = SaveCopy(*j, prefix, i, false, &wrote)) return e;
    return {};
  };
  if (Error e = save(shared_file_journal_, "shared")) return e;
  if (Error e = save(exact_mutations_, "native")) return e;
  // copies_unflushed_ also covers copies written earlier without a flush, by BeginEmitTransaction
  // or inside a batch, even when this call wrote none itself.
  if (wrote || copies_unflushed_) {
    if (Error e = fsutil::SyncFileSystem(root_))
      return Errorf("init: save emit rollback journal: {}", e);
    copies_unflushed_ = false;
  }
  if (Error e = fault::Hit("installtxn.journal.before-write")) return e;
  if (state_ != "open") return PersistFinished();
  // The journal written whole holds the announcements still waiting for
  // the log.
  batch_lines_.clear();
  // The new log gets a name of its own: the journal on disk keeps naming
  // the old one, whole, until the new journal replaces it. It is created
  // before the journal, whose durable write then also makes it last.
  const uint64_t gen = log_gen_ + 1;
  const std::string log_path = pathx::Join({root_, LogName(gen)});
  int fd = ::open(log_path.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return Errorf("init: save emit rollback journal: {}",
                  fsutil::NewPathError("open", log_path, fsutil::Errno(errno)));
  const std::string text = JournalText(LogName(gen));
  const std::string journal = pathx::Join({root_, kJournalFile});
  // A failed durable write does not tell which journal now stands on disk. log_broken_ therefore
  // sends the next record back to Persist instead of letting it be appended to the old log.
  if (Error e = fsutil::WriteFileAtomicDurable(journal, text, 0600)) {
    ::close(fd);
    log_broken_ = true;
    return Errorf("init: save emit rollback journal: {}", e);
  }
  // Only now does no journal name the old log any more. Unlinked earlier, it would take its
  // records with it if the process died before the replacement.
  if (log_gen_ > 0) (void)::unlink(pathx::Join({root_, LogName(log_gen_)}).c_str());
  CloseLog();
  flush_pending_ = false;
  log_fd_ = fd;
  log_gen_ = gen;
  log_bytes_ = 0;
  // AppendLine measures the growth of the log against this size to decide when to fold it in
  // again.
  base_bytes_ = text.size();
  log_broken_ = false;
  return fault::Hit("installtxn.journal.written");
}

// Writes the short final form of the journal, for any state other than "open". The log is unlinked
// only after this journal is in place, because until then the older one still needs it.
Error EmitTransaction::PersistFinished() {
  // A committed or rolled-back transaction needs nothing but its state (and
  // the commit record of its batch): the next lifecycle lock taker only
  // removes it. The journal then names no log either.
  json::Object doc{{"schema", kSchema},
                   {"pid", json::Value(static_cast<long long>(::getpid()))},
                   {"bootId", MachineBootID()},
                   {"state", state_}};
  if (!batch_commit_record_.empty()) doc.Append("batchCommitRecord", batch_commit_record_);
  const std::string text = json::Indented(json::Value(std::move(doc))) + "\n";
  if (Error e = fsutil::WriteFileAtomicDurable(pathx::Join({root_, kJournalFile}), text, 0600)) {
    log_broken_ = true;
    return Errorf("init: save emit rollback journal: {}", e);
  }
  if (log_gen_ > 0) (void)::unlink(pathx::Join({root_, LogName(log_gen_)}).c_str());
  CloseLog();
  flush_pending_ = false;
  log_bytes_ = 0;
  base_bytes_ = text.size();
  log_broken_ = false;
  return fault::Hit("installtxn.journal.written");
}

// The new value has to be in the member before Persist, which writes from the members. If the
// write fails the old value returns, so memory does not claim a record that was not confirmed.
Error EmitTransaction::SetBatchCommitRecord(const std::string& path) {
  std::string old = batch_commit_record_;
  batch_commit_record_ = path;
  Error e = Persist();
  if (e) batch_commit_record_ = old;
  return e;
}

// Without a usable log the record itself is not written; Persist writes the members instead. A
// caller must therefore have put the change into the transaction before this call, as RecordState
// does with state_ and PrepareRecursiveMutations with preimages_.
Error EmitTransaction::AppendRecord(const json::Value& record, bool flush) {
  if (cleaned_) return {};
  if (log_fd_ < 0 || log_broken_) return Persist();
  return AppendLine(json::Compact(record) + "\n", flush);
}

Error EmitTransaction::WriteLogPart(std::string_view part) {
  const int err = WriteFully(log_fd_, part);
  // The log's path is only spelled out for an error.
  return err == 0 ? Error()
                  : fsutil::NewPathError("write", pathx::Join({root_, LogName(log_gen_)}),
                                         fsutil::Errno(err));
}

Error EmitTransaction::WriteBatchLines() {
  if (batch_lines_.empty()) return {};
  if (log_fd_ < 0 || log_broken_) {
    batch_lines_.clear();
    return {};
  }
  // The copies the waiting lines name reach the disk before the lines.
  if (copies_unflushed_) {
    if (Error e = fsutil::SyncFileSystem(root_))
      return Errorf("init: save emit rollback journal: {}", e);
    copies_unflushed_ = false;
  }
  // The buffer is emptied before the write, so a failure cannot make the same lines go out a
  // second time. log_bytes_ counts complete lines only and is the length to which the log is cut
  // back on an error.
  const std::string lines = std::exchange(batch_lines_, std::string());
  if (Error e = WriteLogPart(lines)) {
    // The announcements kept in memory are not all in the log: the next
    // change writes the journal whole.
    (void)::ftruncate(log_fd_, static_cast<off_t>(log_bytes_));
    log_broken_ = true;
    return Errorf("init: save emit rollback journal: {}", e);
  }
  log_bytes_ += lines.size();
  return {};
}

// Appends one finished line, newline included. With flush the line is on disk on return, unless a
// batch is open; then it is up to the end of the batch. Without flush it may stay in the system's
// cache until a later flush.
Error EmitTransaction::AppendLine(const std::string& line, bool flush) {
  if (cleaned_) return {};
  if (log_fd_ < 0 || log_broken_) return Persist();
  if (Error e = fault::Hit("installtxn.journal.before-write")) return e;
  // Inside a batch of announcements the lines wait for its one flush and
  // go to the log together right before it; not while a fault hook may stop
  // the process between two of them.
  if (flush && batch_depth_ > 0 && !fault::Armed()) {
    batch_lines_ += line;
    flush_pending_ = true;
    return {};
  }
  // Lines still waiting from a batch go first, so the log keeps the order in which the changes
  // were made.
  if (Error e = WriteBatchLines()) return e;
  // Written in two parts around a fault point while one can be hit, so that
  // the crash tests can leave a line cut off as a kill inside the write
  // would; in one write otherwise.
  const size_t half = fault::Armed() ? line.size() / 2 : line.size();
  Error e = WriteLogPart(std::string_view(line).substr(0, half));
  if (!e && half < line.size()) {
    e = fault::Hit("installtxn.journal.append");
    if (!e) e = WriteLogPart(std::string_view(line).substr(half));
  }
  // A record of a write already made needs no flush of its own: the next
  // announcement's flush or the commit carries it to the disk. Inside a
  // batch of announcements one flush at its end covers them all.
  if (!e && flush) {
    if (batch_depth_ > 0) flush_pending_ = true;
    else e = FlushLog();
  }
  if (e) {
    // A part of a line left in the log would spoil the line after it.
    if (::ftruncate(log_fd_, static_cast<off_t>(log_bytes_)) != 0) log_broken_ = true;
    return Errorf("init: save emit rollback journal: {}", e);
  }
  log_bytes_ += line.size();
  if (Error w = fault::Hit("installtxn.journal.written")) return w;
  // With a journal of 10000 bytes the limit is 4 * 10000 + 262144 = 302144 bytes; the first line
  // that takes the log beyond it has everything rewritten as a new journal with an empty log.
  if (log_bytes_ > 4 * base_bytes_ + kLogSlack) return Persist();
  return {};
}

// Ends the wait of a batch: the copies are flushed, then the lines naming them are written, and
// then the log is flushed. Without an open log there is nothing left to do and it succeeds.
Error EmitTransaction::FlushLog() {
  if (Error e = WriteBatchLines()) return e;
  flush_pending_ = false;
  // fdatasync skips timestamps but does write the new file size, without which the appended lines
  // could not be read back.
  if (log_fd_ < 0 || ::fdatasync(log_fd_) == 0) return {};
  return fsutil::NewPathError("fdatasync", pathx::Join({root_, LogName(log_gen_)}),
                              fsutil::Errno(errno));
}

// Called by the two exact-file journals through the sinks set in BeginEmitTransaction, once an
// entry has changed. announce means a write is about to happen, so its copy and its line must be
// flushed first; otherwise the write is done and only its result is noted, without a flush.
Error EmitTransaction::PersistExact(bool shared, size_t index, bool announce) {
  if (cleaned_) return {};
  const ExactFileMutationJournal* j = shared ? shared_file_journal_.get() : exact_mutations_.get();
  // A journal still opening, or a transaction whose first journal is not
  // written yet, is written whole once it is open.
  if (j == nullptr || opening_) return {};
  const char* prefix = shared ? "shared" : "native";
  // Put together as text, in the form {"kind":"native","index":3,"entry":...} or with "post" in
  // place of "entry". The index is the entry's position in its journal, so entries must keep their
  // places while the transaction is open.
  std::string line = fmt::format("{{\"kind\":\"{}\",\"index\":{},", prefix, index);
  // A post-image changes only what AppendPostJSON writes: the record carries
  // just that, over the entry its announcement recorded.
  if (!announce) {
    line += "\"post\":";
    j->AppendPostJSON(index, &line);
    line += "}\n";
    return AppendLine(line, false);
  }
  // Inside a batch of announcements the lines wait for its one flush
  // (appendLine), and so can the copies they name: written plainly here,
  // they are flushed together by that flush before any line reaches the log.
  const bool batched = batch_depth_ > 0 && !fault::Armed();
  bool copied = false;
  // Outside a batch the copy is made durable at once, because the line below names it and is
  // flushed in this same call.
  if (Error e = SaveCopy(*j, prefix, index, !batched, &copied)) return e;
  if (batched && copied) copies_unflushed_ = true;
  line += "\"entry\":";
  j->AppendEntryJSON(index, fmt::format("{}-{}", prefix, index), &line);
  line += "}\n";
  return AppendLine(line, true);
}

// The cheap way to change the state, used for the commit: one flushed line in place of a whole
// journal. Without a usable log it falls back to PersistState. On failure the old state returns in
// memory.
Error EmitTransaction::RecordState(const std::string& state) {
  // A log in good order takes the new state as one line, flushed; the
  // journal on disk keeps the rest of the transaction until it is removed.
  if (cleaned_ || log_fd_ < 0 || log_broken_) return PersistState(state);
  std::string old = state_;
  state_ = state;
  Error e = AppendRecord(json::Object{{"kind", "state"}, {"state", state}});
  if (e) state_ = old;
  return e;
}

// Changes the state by rewriting the journal. For a finished state this gives the short form of
// PersistFinished, so nothing of the log has to be read again to know the outcome.
Error EmitTransaction::PersistState(const std::string& state) {
  std::string old = state_;
  state_ = state;
  Error e = Persist();
  if (e) state_ = old;
  return e;
}

// Opens a transaction in a fixed order: create and lock the journal folder, read the exact files,
// capture the folders, announce the planned writes, and only then write the first journal. From
// the lock on, each failure goes through Cleanup, which closes the handles and removes the journal
// folder. The caller may start changing the captured paths once this has returned a transaction.
Result<std::unique_ptr<EmitTransaction>> BeginEmitTransaction(const EmitBeginOptions& opts) {
  std::string home = opts.home;
  if (home.empty()) {
    auto h = backups::ZolvaneHome();
    if (!h.ok()) return Errorf("init: create emit rollback journal: {}", h.error());
    home = *h;
  }
  const std::string dir = EmitJournalsDir(home);
  if (Error e = fsutil::MkdirAll(dir, 0700)) return Errorf("init: create emit rollback journal: {}", e);
  std::unique_ptr<EmitTransaction> txn(new EmitTransaction());
  txn->home_ = home;
  txn->out_ = RecoveryOutput{home, opts.os};
  for (int i = 0;; ++i) {
    auto r = backups::RandomU64();
    if (!r.ok()) return Errorf("init: create emit rollback journal: {}", r.error());
    std::string path = pathx::Join({dir, kDirPrefix + std::to_string(*r % 10000000000000ULL)});
    if (::mkdir(path.c_str(), 0700) == 0) {
      txn->root_ = path;
      break;
    }
    // A taken name leads to another draw; any other error, or too many collisions, ends the
    // attempt.
    if (errno != EEXIST || i > 100)
      return Errorf("init: create emit rollback journal: {}",
                    fsutil::NewPathError("mkdir", path, fsutil::Errno(errno)));
  }
  // No journal yet: until the first one is written below, nothing has been
  // captured and a directory without one is removed by recovery.
  Error e = txn->HoldJournalDir();
  if (!e) e = fault::Hit("installtxn.txn.opened");
  if (e) {
    txn->Cleanup();
    return Errorf("init: create emit rollback journal: {}", e);
  }
  EmitTransaction* t = txn.get();
  if (!opts.shared_files.empty() || opts.exact_journals) {
    // The sink keeps the plain pointer t. It stays right when the caller moves the unique_ptr,
    // since the object itself does not move, and the journal that holds the sink is owned by that
    // object.
    auto sink = [t](size_t i, bool announce) { return t->PersistExact(true, i, announce); };
    auto j = ExactFileMutationJournal::Begin(opts.shared_files, sink, txn->out_);
    if (!j.ok()) {
      txn->Cleanup();
      return j.error();
    }
    txn->shared_file_journal_ = std::move(j).value();
    txn->shared_file_mutation_paths_ = UniqueEmitPaths(opts.shared_files);
  }
  // exact_journals opens the journal even for an empty list, so that files can be prepared later.
  // Without this journal, calls such as PrepareExactMutation return success and record nothing.
  if (!opts.native_files.empty() || opts.exact_journals) {
    auto sink = [t](size_t i, bool announce) { return t->PersistExact(false, i, announce); };
    auto j = ExactFileMutationJournal::Begin(opts.native_files, sink, txn->out_);
    if (!j.ok()) {
      txn->Cleanup();
      return j.error();
    }
    txn->exact_mutations_ = std::move(j).value();
    txn->native_file_mutation_paths_ = UniqueEmitPaths(opts.native_files);
  }
  // A folder restored whole would undo the conflict rules of the single
  // files inside it: such a capture is refused, one that is such a file is
  // dropped.
  std::vector<std::string> exact = opts.shared_files;
  exact.insert(exact.end(), opts.native_files.begin(), opts.native_files.end());
  auto folders = ExcludeSharedFilesFromRecursiveCapture(opts.folders, UniqueEmitPaths(exact));
  if (!folders.ok()) {
    txn->Cleanup();
    return folders.error();
  }
  // The shared folders this operation leaves as they are, where they stand
  // as real folders, are only watched; what lies below one of them and is
  // listed too is captured on its own.
  std::set<std::string> unchanged;
  for (const std::string& u : opts.unchanged_shared_folders) unchanged.insert(pathx::Clean(u));
  std::vector<std::string> to_capture;
  for (const std::string& p : UniqueEmitPaths(*folders)) {
    // Both lists must name the folder: one that is listed as unchanged but not as shared is
    // captured like any other.
    bool watch = unchanged.count(p) > 0 &&
                 std::any_of(opts.shared_folders.begin(), opts.shared_folders.end(),
                             [&p](const std::string& s) { return pathx::Clean(s) == p; });
    if (watch) {
      auto fi = fsutil::Lstat(p);
      // A missing folder, a file or a link is captured after all, because only a real folder can
      // be watched by its identity.
      watch = fi.ok() && fi->IsDir() && !fsutil::IsLink(p, fi->mode);
    }
    if (!watch) {
      to_capture.push_back(p);
      continue;
    }
    // No copy is made of a watched folder. Its anchor is only validated before the commit, and
    // PrepareRecursiveMutations later refuses captures at, above or below it.
    Anchor a;
    a.target = p;
    if (Error e = a.Open()) {
      txn->Cleanup();
      return Errorf("init: anchor emit target {}: {}", p, e);
    }
    txn->watched_.push_back(std::move(a));
  }
  // A snapshot that cannot be read only means its files are copied.
  for (const std::string& id : opts.snapshot_copies) {
    auto sdir = backups::FindSnapshotDir(id);
    if (!sdir.ok()) continue;
    auto rec = backups::ReadManifest(*sdir);
    if (!rec.ok()) continue;
    for (const backups::FileEntry& f : rec->Files) {
      const std::string src = pathx::Clean(f.SrcAbs);
      SnapshotCopy c{pathx::Join({*sdir, "data", f.RelPath}), f.SHA256, f.Size, std::nullopt};
      // A digest the caller already has spares LinkSnapshotCopy from reading the file, as long as
      // the file still looks as it did then. When two snapshots hold the same source, the later
      // one in the list is used.
      if (auto k = opts.known_digests.find(src); k != opts.known_digests.end()) c.known = k->second;
      txn->snapshot_copies_[src] = std::move(c);
    }
  }
  // The folder targets are captured before the first journal, which names
  // them: their copies are flushed with the exact-file ones right before it,
  // and no record of them has to be flushed on its own.
  bool copied = false;
  // Only the outermost paths are captured, so no file is copied twice and no two targets overlap
  // during a rollback.
  for (const std::string& p : MinimalEmitPaths(to_capture)) {
    const std::string clean = pathx::Clean(p);
    if (txn->CapturedTarget(clean)) continue;
    auto pre = txn->CaptureTarget(clean, txn->preimages_.size(), &copied);
    if (!pre.ok()) {
      txn->Cleanup();
      return pre.error();
    }
    // The flag changes what happens after a crash: Rollback then leaves the folder standing and
    // hands it to RestoreSharedTarget instead of replacing it whole.
    for (const std::string& s : opts.shared_folders)
      if (pathx::Clean(s) == (*pre)->target) (*pre)->shared = true;
    txn->preimages_.push_back(std::move(pre).value());
  }
  txn->copies_unflushed_ = copied;
  // The planned writes are announced before the first journal, which then
  // holds their entries: the one durable write that opens the transaction
  // makes them last too, and nothing is written before it.
  Error pe;
  if (!opts.intents.empty()) {
    // While opening_ is set PersistExact returns at once, so the entries gather in memory and
    // reach the disk together with the first journal.
    txn->opening_ = true;
    for (ExactFileMutationJournal* j : {txn->shared_file_journal_.get(), txn->exact_mutations_.get()}) {
      if (j == nullptr) continue;
      j->ExpectIntents(opts.intents);
      for (const auto& [path, img] : opts.intents) {
        auto n = NormalizeExactFilePath(path);
        // Once pe is set the remaining intents are skipped, so the first error is the one
        // returned. Intents for paths the journal does not hold stay with ExpectIntents.
        if (!pe && n.ok() && j->Holds(*n)) pe = j->AnnounceIntent(*n, img);
      }
    }
    txn->opening_ = false;
  }
  if (!pe && !opts.announce.empty()) {
    txn->opening_ = true;
    pe = txn->PrepareObservedMutations(opts.announce);
    txn->opening_ = false;
  }
  // This write makes the transaction recoverable: the folder copies, the exact-file copies and the
  // journal naming them are all on disk when it succeeds.
  if (!pe) pe = txn->Persist();
  if (pe) {
    txn->Cleanup();
    return pe;
  }
  return txn;
}

Result<std::unique_ptr<EmitTransaction>> BeginPathMutationTransaction(
    const std::vector<std::string>& paths, const std::string& home) {
  EmitBeginOptions opts;
  opts.home = home;
  opts.folders = paths;
  return BeginEmitTransaction(opts);
}

// Anchors one path and copies what stands there to "target-<index>" in the journal folder. The
// index must not be in use by another target, or the two would share a backup. copied is set when
// the path existed, which tells the caller that a flush is due; on an error the partial backup is
// removed.
Result<std::unique_ptr<EmitTargetPreimage>> EmitTransaction::CaptureTarget(
    const std::string& clean, size_t index, bool* copied) {
  auto pre = std::make_unique<EmitTargetPreimage>();
  pre->backup = pathx::Join({root_, fmt::format("target-{}", index)});
  pre->anchor.target = clean;
  if (Error e = pre->anchor.Open()) return Errorf("init: anchor emit target {}: {}", clean, e);
  pre->target = pre->anchor.target;
  auto fi = fsutil::Lstat(pre->target);
  if (!fi.ok()) {
    // Nothing at the path is a valid state to come back to: the target is kept with exists false,
    // and a rollback then only removes what the run made. Any other error means the state is
    // unknown and ends the capture.
    if (!fsutil::IsNotExist(fi.error())) {
      pre->anchor.Close();
      return Errorf("init: rollback preimage capture for {}: {}", clean, fi.error());
    }
    return pre;
  }
  pre->exists = true;
  auto links = CopyEmitPreimage(pre->target, pre->backup, *fi,
                                snapshot_copies_.empty() ? nullptr : &snapshot_copies_,
                                &pre->linked);
  if (!links.ok()) {
    pre->anchor.Close();
    (void)backups::RemoveAll(pre->backup);
    return Errorf("init: rollback preimage capture for {}: {}", clean, links.error());
  }
  pre->links = std::move(links).value();
  *copied = true;
  return pre;
}

// A path below a captured folder is covered too, since the folder's copy already contains what was
// there.
bool EmitTransaction::CapturedTarget(const std::string& clean) const {
  for (const auto& p : preimages_)
    if (p->target == clean || PathWithinRoot(clean, p->target)) return true;
  return false;
}

Error EmitTransaction::PrepareRecursiveMutation(const std::string& path) {
  CheckCaller("PrepareRecursiveMutation");
  if (committed_) return {};
  return PrepareRecursiveMutations({path});
}

// Captures further folders while the transaction is running. It may be called only before the run
// changes them, because what it copies is what a rollback brings back. Paths that are covered
// already are skipped. A failed copy or flush records none of the new targets; a failed record
// drops that target and those after it.
Error EmitTransaction::PrepareRecursiveMutations(const std::vector<std::string>& paths) {
  if (committed_) return {};
  // Every copy first, flushed together; then their records, flushed
  // together: a record never reaches the disk before the copy it names.
  // A folder copied now, at or around a watched one, would hold what this
  // run wrote there and put that back on a rollback.
  for (const std::string& path : paths) {
    const std::string clean = pathx::Clean(path);
    if (CapturedTarget(clean)) continue;
    for (const Anchor& w : watched_)
      if (clean == w.target || PathWithinRoot(clean, w.target) || PathWithinRoot(w.target, clean))
        return Error::New(fmt::format(
            "init: rollback preimage capture for {}: {} was opened as left unchanged", clean,
            w.target));
  }
  std::vector<std::unique_ptr<EmitTargetPreimage>> captured;
  auto drop = [&captured] {
    for (auto& p : captured) {
      p->anchor.Close();
      if (p->exists) (void)backups::RemoveAll(p->backup);
    }
  };
  bool copied = false;
  for (const std::string& path : paths) {
    std::string clean = pathx::Clean(path);
    if (CapturedTarget(clean)) continue;
    bool inside = false;
    for (const auto& p : captured)
      if (p->target == clean || PathWithinRoot(clean, p->target)) inside = true;
    if (inside) continue;
    // Both lists count toward the number: with two targets recorded and one captured in this call,
    // the next copy is "target-3".
    auto pre = CaptureTarget(clean, preimages_.size() + captured.size(), &copied);
    if (!pre.ok()) {
      drop();
      return pre.error();
    }
    captured.push_back(std::move(pre).value());
  }
  if (copied) {
    if (Error e = fsutil::SyncFileSystem(root_)) {
      auto first = std::find_if(captured.begin(), captured.end(),
                                [](const auto& p) { return p->exists; });
      // copied is set only for a target that existed, and that target is in captured by now, so
      // the search finds one and first can be dereferenced.
      Error err = Errorf("init: rollback preimage capture for {}: {}", (*first)->target, e);
      drop();
      return err;
    }
  }
  ++batch_depth_;
  Error err;
  size_t next = 0;
  for (; next < captured.size(); ++next) {
    // The target joins preimages_ before its record is written, because AppendRecord may write the
    // whole journal instead and would otherwise leave it out.
    preimages_.push_back(std::move(captured[next]));
    json::Value record = json::Object{
        {"kind", "target"},
        {"index", json::Value(static_cast<unsigned long long>(preimages_.size() - 1))},
        {"entry", TargetJSON(*preimages_.back())}};
    if ((err = AppendRecord(record))) {
      // Taken back out of preimages_, so that the transaction does not count a target as captured
      // whose record failed, and drop below can close it and remove its copy.
      captured[next] = std::move(preimages_.back());
      preimages_.pop_back();
      break;
    }
  }
  --batch_depth_;
  // Also after a failure: the targets recorded so far stand.
  Error f = flush_pending_ && batch_depth_ == 0 ? FlushLog() : Error();
  if (err) {
    // The entries before next were moved into preimages_ and are null here. They are erased first
    // because drop dereferences each pointer it finds.
    captured.erase(captured.begin(), captured.begin() + static_cast<std::ptrdiff_t>(next));
    drop();
    return err;
  }
  if (f) return Errorf("init: save emit rollback journal: {}", f);
  return {};
}

// Notes that a whole tree was removed, which tells Rollback to expect nothing at this path. The
// path must lie in a captured target, since otherwise there would be no copy to bring back.
Error EmitTransaction::RegisterRecursiveRemoval(const std::string& path) {
  CheckCaller("RegisterRecursiveRemoval");
  if (committed_) return {};
  std::string clean = pathx::Clean(path);
  bool prepared = false;
  for (const auto& p : preimages_)
    if (p->target == clean || PathWithinRoot(clean, p->target)) prepared = true;
  if (!prepared) return Error::New(fmt::format("init: recursive removal was not prepared: {}", clean));
  // A path registered twice gets one record only, as the second insert changes nothing.
  if (recursive_removals_.insert(clean).second)
    return AppendRecord(json::Object{{"kind", "removal"}, {"path", clean}});
  return {};
}

// Tells the journal that path is about to be written. With an intent the planned content is
// recorded as well, either added to the entry held already or handed over before the entry is
// made. Without an exact-file journal it does nothing.
Error EmitTransaction::PrepareExactMutation(const std::string& path, const FileImage* intent) {
  CheckCaller("PrepareExactMutation");
  if (!exact_mutations_) return {};
  if (intent == nullptr) return exact_mutations_->PrepareMutation(path);
  auto n = NormalizeExactFilePath(path);
  if (!n.ok()) return n.error();
  // Announced with its entry: one record, flushed once.
  if (exact_mutations_->Holds(*n)) return exact_mutations_->AnnounceIntent(*n, *intent);
  exact_mutations_->ExpectIntents({{*n, *intent}});
  return exact_mutations_->PrepareMutation(*n);
}

Error EmitTransaction::PrepareExactLinkedMutation(const std::string& alias,
                                                  const std::string& target) {
  if (!exact_mutations_) return {};
  return exact_mutations_->PrepareLinkedConfigMutation(alias, target);
}

Error EmitTransaction::WriteExactLinkedConfig(const std::string& path, const std::string& data,
                                              uint32_t mode) {
  if (!exact_mutations_) return {};
  return exact_mutations_->WriteLinkedConfig(path, data, mode);
}

Error EmitTransaction::RegisterExactWrite(const std::string& path, const std::string& data,
                                          uint32_t mode, const std::string& sha256) {
  CheckCaller("RegisterExactWrite");
  if (!exact_mutations_) return {};
  return exact_mutations_->RegisterWrittenPostimage(path, data, mode, sha256);
}

Error EmitTransaction::RegisterExactRemoval(const std::string& path) {
  CheckCaller("RegisterExactRemoval");
  if (!exact_mutations_) return {};
  if (Error e = exact_mutations_->RegisterRemovedPostimage(path)) return e;
  // Added only after the journal has accepted the removal, so a failed registration leaves no
  // trace in the list.
  removed_paths_.push_back(pathx::Clean(path));
  return {};
}

// Adds a path to the removed ones without a journal entry, for a file that was gone already and so
// has nothing to bring back.
void EmitTransaction::NoteMissingRemoval(const std::string& path) {
  removed_paths_.push_back(pathx::Clean(path));
}

namespace {
bool Holds(const std::unique_ptr<ExactFileMutationJournal>& j, const std::string& n) {
  return j && j->Holds(n);
}
}  // namespace

// Guards the members, which have no lock of their own here, against a second thread while the
// registrar works; the registrar's own thread may pass. Misuse ends the process instead of
// returning an error. abort runs no destructors, so the journal folder stays on disk as it would
// after a crash.
void EmitTransaction::CheckCaller(const char* call) const {
  if (!registrar_working_.load(std::memory_order_acquire)) return;
  if (std::this_thread::get_id() == registrar_thread_.load(std::memory_order_acquire)) return;
  std::fprintf(stderr,
               "installtxn: EmitTransaction::%s called while its registrar still registers "
               "writes; drain the registrar first\n",
               call);
  std::fflush(stderr);
  std::abort();
}

bool EmitTransaction::ObservedMutationPrepared(const std::string& path) const {
  auto n = NormalizeExactFilePath(path);
  // A path that cannot be normalized counts as not prepared, so the caller meets the real error
  // when it tries to prepare it.
  if (!n.ok() || n->empty()) return false;
  return Holds(shared_file_journal_, *n) || Holds(exact_mutations_, *n);
}

bool EmitTransaction::ObservedIntentKnown(const std::string& path) const {
  auto n = NormalizeExactFilePath(path);
  if (!n.ok() || n->empty()) return false;
  for (const ExactFileMutationJournal* j : {shared_file_journal_.get(), exact_mutations_.get()})
    if (j != nullptr && j->IntentKnown(*n)) return true;
  return false;
}

// Chooses the journal for a path: the shared one if it holds the path, the native one in all other
// cases. A shared file was captured when the transaction opened, so without an intent there is
// nothing more to record.
Error EmitTransaction::PrepareObservedMutation(const std::string& path, const FileImage* intent) {
  CheckCaller("PrepareObservedMutation");
  auto n = NormalizeExactFilePath(path);
  if (!n.ok()) return n.error();
  if (Holds(shared_file_journal_, *n))
    return intent ? shared_file_journal_->AnnounceIntent(*n, *intent) : Error();
  return PrepareExactMutation(*n, intent);
}

// Announces many files with one flush at the end, where single calls would flush once for each.
// The caller may write the files only after this has returned without an error.
Error EmitTransaction::PrepareObservedMutations(const std::vector<std::string>& paths,
                                                const std::map<std::string, FileImage>* intents) {
  CheckCaller("PrepareObservedMutations");
  if (intents != nullptr && !intents->empty()) {
    // Paths held already get their intents as records of this batch; the
    // others with their announcements.
    ++batch_depth_;
    Error held;
    for (ExactFileMutationJournal* j : {shared_file_journal_.get(), exact_mutations_.get()}) {
      if (j == nullptr) continue;
      for (const auto& [path, img] : *intents) {
        auto n = NormalizeExactFilePath(path);
        if (!held && n.ok() && j->Holds(*n)) held = j->AnnounceIntent(*n, img);
      }
    }
    if (exact_mutations_) exact_mutations_->ExpectIntents(*intents);
    --batch_depth_;
    if (held) return held;
  }
  // The paths the shared journal does not hold go to the native one, as
  // PrepareObservedMutation sends them.
  std::vector<std::string> native;
  Error err;
  // A path that cannot be normalized ends the loop, and none of the list is then prepared.
  for (const std::string& p : paths) {
    auto n = NormalizeExactFilePath(p);
    if (!n.ok()) {
      err = n.error();
      break;
    }
    if (!Holds(shared_file_journal_, *n)) native.push_back(*n);
  }
  // A depth and not a flag, so that batches may nest: only the call that brings it back to 0 does
  // the flush.
  ++batch_depth_;
  if (!err && exact_mutations_) err = exact_mutations_->PrepareMutations(native);
  --batch_depth_;
  // Also after a failure: the announcements made so far stand.
  Error f = flush_pending_ && batch_depth_ == 0 ? FlushLog() : Error();
  if (err) return err;
  if (f) return Errorf("init: save emit rollback journal: {}", f);
  return {};
}

// Replaces the earlier state held for a file by the one given. For a path no journal holds, the
// given state is not used; the file is prepared as it stands instead.
Error EmitTransaction::RebaseObservedMutation(const std::string& path, bool existed,
                                              const std::string& data, uint32_t mode) {
  CheckCaller("RebaseObservedMutation");
  auto n = NormalizeExactFilePath(path);
  if (!n.ok()) return n.error();
  if (Holds(shared_file_journal_, *n))
    return shared_file_journal_->RebaseMutation(*n, existed, data, mode);
  if (Holds(exact_mutations_, *n)) return exact_mutations_->RebaseMutation(*n, existed, data, mode);
  return PrepareExactMutation(*n);
}

void EmitTransaction::ShareAncestorLooksWithJournals(AncestorLooks* looks) {
  if (exact_mutations_) exact_mutations_->ShareAncestorLooks(looks);
  if (shared_file_journal_) shared_file_journal_->ShareAncestorLooks(looks);
}

// Remembers folders to clean up once the commit stands, so that another process can still do it if
// this one dies in between. A request with neither a tree nor removed files is dropped.
Error EmitTransaction::RecordAfterCommitCleanup(const std::string& tree,
                                               const std::vector<std::string>& native_removable,
                                               const std::vector<std::string>& native_roots) {
  if (committed_) return {};
  DeferredCleanup c{tree.empty() ? std::string() : pathx::Clean(tree), native_removable,
                    native_roots};
  if (c.tree.empty() && c.nativeRemovable.empty()) return {};
  after_commit_cleanups_.push_back(c);
  // Flushed with the commit line, which needs it to mean anything.
  return AppendRecord(CleanupJSON(c), false);
}

// Runs the clean-ups a journal lists and returns their warnings. The journal comes from the disk,
// so its content is checked: entries of the wrong type and paths that are not absolute are passed
// over without a message. For each clean-up the parents of removed files come first and the tree
// second.
std::vector<std::string> RunRecordedCleanups(const json::Value& journal) {
  std::vector<std::string> out;
  const json::Value* list = journal.Get("cleanups");
  if (list == nullptr || !list->is_array()) return out;
  auto strings = [](const json::Value* v) {
    std::vector<std::string> r;
    if (v == nullptr || !v->is_array()) return r;
    for (const json::Value& s : v->as_array())
      if (s.is_string() && pathx::IsAbs(s.as_string())) r.push_back(pathx::Clean(s.as_string()));
    return r;
  };
  for (const json::Value& c : list->as_array()) {
    if (!c.is_object()) continue;
    // Both lists are needed: without a root nothing authorizes the removal of a parent folder, so
    // the removed paths alone lead to no action.
    std::vector<std::string> removed = strings(c.Get("removed"));
    std::vector<std::string> roots = strings(c.Get("roots"));
    if (!removed.empty() && !roots.empty())
      for (std::string& w : CleanupEmptyNativeParents(removed, roots)) out.push_back(std::move(w));
    const std::string tree = c.GetString("tree");
    if (!tree.empty() && pathx::IsAbs(tree))
      for (std::string& w : CleanupEmptyTree(pathx::Clean(tree))) out.push_back(std::move(w));
  }
  return out;
}

// Unlike PrepareObservedMutation this does not prepare a file that is missing from both journals
// but reports it, as an intent without a captured earlier state could not be undone.
Error EmitTransaction::AnnounceIntent(const std::string& path, const FileImage& intent) {
  CheckCaller("AnnounceIntent");
  auto n = NormalizeExactFilePath(path);
  if (!n.ok()) return n.error();
  if (Holds(shared_file_journal_, *n)) return shared_file_journal_->AnnounceIntent(*n, intent);
  if (Holds(exact_mutations_, *n)) return exact_mutations_->AnnounceIntent(*n, intent);
  return Error::New(fmt::format("init: intent for {} announced before its preparation", *n));
}

Error EmitTransaction::RegisterObservedWrite(const std::string& path, const std::string& data,
                                             uint32_t mode, const std::string& sha256) {
  CheckCaller("RegisterObservedWrite");
  auto n = NormalizeExactFilePath(path);
  if (!n.ok()) return n.error();
  if (Holds(shared_file_journal_, *n))
    return shared_file_journal_->RegisterWrittenPostimage(*n, data, mode, sha256);
  return RegisterExactWrite(*n, data, mode, sha256);
}

// Each accepted removal enters removed_paths_ once: here for the shared journal, and inside
// RegisterExactRemoval for the native one.
Error EmitTransaction::RegisterObservedRemoval(const std::string& path) {
  CheckCaller("RegisterObservedRemoval");
  auto n = NormalizeExactFilePath(path);
  if (!n.ok()) return n.error();
  if (Holds(shared_file_journal_, *n)) {
    if (Error e = shared_file_journal_->RegisterRemovedPostimage(*n)) return e;
    removed_paths_.push_back(*n);
    return {};
  }
  return RegisterExactRemoval(*n);
}

// Looks at the files on disk for changes that were not registered one by one. Only the shared
// journal is asked, and the first failure ends the pass.
Error EmitTransaction::CaptureExactPostimagesOf(const std::vector<std::string>& paths) {
  if (!shared_file_journal_) return {};
  for (const std::string& p : paths) {
    if (Error e = shared_file_journal_->CapturePostimageIfChanged(p))
      return Errorf("capture exact transaction postimage {}: {}", p, e);
  }
  return {};
}

Error EmitTransaction::CaptureSharedProviderPostimages() {
  return CaptureExactPostimagesOf(shared_file_mutation_paths_);
}

Error EmitTransaction::CaptureExactPostimages() {
  if (Error e = CaptureExactPostimagesOf(shared_file_mutation_paths_)) return e;
  if (!exact_mutations_) return {};
  for (const std::string& p : native_file_mutation_paths_) {
    if (Error e = exact_mutations_->CapturePostimageIfChanged(p))
      return Errorf("capture exact transaction postimage {}: {}", p, e);
  }
  return {};
}

// One image for each path, sorted by path. The shared journal is merged second, so its image is
// the one kept if both have the same path.
std::vector<FileImage> EmitTransaction::Postimages() const {
  std::map<std::string, FileImage> merged;
  if (exact_mutations_)
    for (FileImage& img : exact_mutations_->Postimages()) merged[img.path] = std::move(img);
  if (shared_file_journal_)
    for (FileImage& img : shared_file_journal_->Postimages()) merged[img.path] = std::move(img);
  std::vector<FileImage> out;
  for (auto& [path, img] : merged) out.push_back(std::move(img));
  return out;
}

std::vector<FileImage> EmitTransaction::TakeCommittedPostimages() {
  return std::move(committed_postimages_);
}

std::vector<std::string> EmitTransaction::PostimagePaths() const {
  std::vector<std::string> all;
  if (exact_mutations_)
    for (const std::string& p : exact_mutations_->PostimagePaths()) all.push_back(p);
  if (shared_file_journal_)
    for (const std::string& p : shared_file_journal_->PostimagePaths()) all.push_back(p);
  return UniqueEmitPaths(all);
}

// Takes over the results of writes made elsewhere. A path goes to the journal that holds it,
// shared before native; one inside a captured folder needs no record, since the folder's copy
// covers it; any other is an error. All images are tried, and the errors are joined at the end.
Error EmitTransaction::CaptureAtomicPostimages(const std::vector<FileImage>& images) {
  std::vector<Error> errs;
  // The images carry their digests (the bytes when they have them): each
  // file must still be what the install left.
  auto reg = [](ExactFileMutationJournal& j, const FileImage& img) {
    if (!img.existed) return j.RegisterRemovedPostimage(img.path);
    if (img.has_data) return j.RegisterWrittenPostimage(img.path, img.data, img.mode, img.sha256);
    return j.RegisterPostimageOf(img);
  };
  for (const FileImage& img : images) {
    auto n = NormalizeExactFilePath(img.path);
    if (!n.ok()) {
      errs.push_back(n.error());
      continue;
    }
    if (Holds(shared_file_journal_, *n)) {
      if (Error e = reg(*shared_file_journal_, img))
        errs.push_back(Errorf("capture atomic shared postimage {}: {}", img.path, e));
      continue;
    }
    if (Holds(exact_mutations_, *n)) {
      if (Error e = reg(*exact_mutations_, img))
        errs.push_back(Errorf("capture atomic native postimage {}: {}", img.path, e));
      continue;
    }
    bool covered = false;
    for (const auto& p : preimages_)
      if (p->target == *n || PathWithinRoot(*n, p->target)) covered = true;
    if (!covered)
      errs.push_back(
          Error::New(fmt::format("capture atomic postimage {}: path was not prepared", img.path)));
  }
  return backups::JoinErrors(std::move(errs));
}

// Checks that each captured or watched folder is still reached through the same ancestors as at
// the start. It changes no files and stops at the first folder that fails.
Error EmitTransaction::Validate() {
  CheckCaller("Validate");
  // Cleared first, so a failing check cannot leave the result of an earlier one standing.
  validated_ = false;
  AncestorLooks looks;
  for (const auto& p : preimages_) {
    Error e = p->anchor.Validate(&looks);
    if (!e) e = p->anchor.ValidateTargetParents();
    if (e) return Errorf("emit target boundary changed for {}: {}", p->target, e);
  }
  for (const Anchor& w : watched_) {
    Error e = w.Validate(&looks);
    if (!e) e = w.ValidateTargetParents();
    if (e) return Errorf("emit target boundary changed for {}: {}", w.target, e);
  }
  validated_ = true;
  return {};
}

Error EmitTransaction::Commit() {
  if (Error e = Validate()) return e;
  return CommitValidated();
}

// Commits without checking the anchors again, so Validate has to come first, as in Commit. The
// order carries the guarantee: helpers joined, written files flushed, commit recorded, and only
// then the means of undoing let go. A failure up to the record leaves committed_ false, so
// Rollback still works.
Error EmitTransaction::CommitValidated() {
  CheckCaller("commitValidated");
  if (committed_) return {};
  JoinFlushingHelpers();
  if (Error e = fault::Hit("installtxn.commit.before")) return e;
  // Flushed before the state is recorded. The other way round, a power cut could leave a journal
  // that says committed beside files whose bytes never reached the disk.
  if (Error e = FlushWrites()) return Errorf("init: commit emit transaction: {}", e);
  // The commit point: once this record is on disk the install stands, also
  // when the process dies before its clean-up.
  if (Error e = RecordState("committed")) return Errorf("init: commit emit transaction: {}", e);
  // Flushed above: the replaced files free without waiting now.
  replaced_hold_.reset();
  // The post-images (digests, not bytes) outlive the journals that held
  // them, moved rather than copied.
  std::map<std::string, FileImage> merged;
  // Collected before the journals are told to commit below. The shared journal comes second and so
  // wins for a path that both hold, as in Postimages.
  for (ExactFileMutationJournal* j : {exact_mutations_.get(), shared_file_journal_.get()})
    if (j != nullptr)
      for (FileImage& img : j->TakePostimages()) merged[img.path] = std::move(img);
  committed_postimages_.clear();
  for (auto& [path, img] : merged) committed_postimages_.push_back(std::move(img));
  if (exact_mutations_) exact_mutations_->Commit();
  if (shared_file_journal_) shared_file_journal_->Commit();
  // From here on Rollback returns without doing anything, even if the fault point below reports an
  // error.
  committed_ = true;
  return fault::Hit("installtxn.commit.after");
}

Error EmitTransaction::FlushWrites() {
  // The runtime files are written without a flush each: one flush of every
  // file system they are on takes them all to the disk, with the record log
  // and the pre-image copies.
  std::set<uint64_t> done;
  auto flush = [&done](const fsutil::Root& root, uint64_t dev, const std::string& path) -> Error {
    // The set holds device numbers, so three targets on one file system cost one syncfs. A root
    // that is not open is passed over, without marking its device as done.
    if (!root.Valid() || !done.insert(dev).second) return {};
    if (::syncfs(root.fd()) != 0) return fsutil::NewPathError("syncfs", path, fsutil::Errno(errno));
    return {};
  };
  for (const auto& p : preimages_)
    if (Error e = flush(p->anchor.root, p->anchor.anchor_info.dev, p->anchor.anchor_path)) return e;
  for (const Anchor& w : watched_)
    if (Error e = flush(w.root, w.anchor_info.dev, w.anchor_path)) return e;
  for (const ExactFileMutationJournal* j : {exact_mutations_.get(), shared_file_journal_.get()}) {
    if (j == nullptr) continue;
    for (const auto& p : j->Preimages()) {
      // Only files the run has written or removed count; an entry that was merely prepared has
      // nothing to flush.
      if (j->PostimagesByPath().count(p->ImagePath()) == 0) continue;
      if (Error e = flush(p->anchor.root, p->anchor.anchor_info.dev, p->anchor.anchor_path))
        return e;
    }
  }
  // The log is on one of the file systems just flushed, or needs its own.
  if (journal_dev_known_ && done.count(journal_dev_) > 0) {
    flush_pending_ = false;
    return {};
  }
  return FlushLog();
}

// Restores in three stages: the native exact files, the folder targets, then the shared files. A
// failure in one does not stop the next, so as much as possible comes back, and the errors are
// joined. What someone created after a registered removal is kept and reported. After a commit
// this does nothing.
Error EmitTransaction::Rollback() {
  CheckCaller("Rollback");
  JoinFlushingHelpers();
  if (committed_) return {};
  rollback_warnings_.clear();
  Error a, b, c;
  if (exact_mutations_) {
    if (Error e = exact_mutations_->Rollback()) a = Errorf("restore exact emitter files: {}", e);
  }
  std::vector<std::string> conflicts;
  // Keeps the first folder error only; later ones are dropped while the loop goes on with the
  // other targets.
  auto set_b = [&](Error e) {
    if (!b) b = std::move(e);
  };
  for (const std::string& path : recursive_removals_) {
    // Below a shared folder after a crash, what stands at a removed path now
    // is kept and the rest comes back around it (restoreSharedTarget).
    bool shared = false;
    for (const auto& p : preimages_)
      shared = shared || (recovering_ && p->shared &&
                          (path == p->target || PathWithinRoot(path, p->target)));
    if (shared) continue;
    auto fi = fsutil::Lstat(path);
    if (!fi.ok()) {
      // The path is still empty, as the run left it, so the copy can go back there without
      // covering anything.
      if (fsutil::IsNotExist(fi.error())) continue;
      conflicts.push_back(path);
      set_b(Errorf("inspect recursive removal postimage {}: {}", path, fi.error()));
      continue;
    }
    conflicts.push_back(path);
    set_b(Error::New(fmt::format(
        "rollback conflict: {} was recreated after Zolvane removed it; preserving concurrent state",
        path)));
  }
  // Goes from the last target to the first. The decrement sits in the condition because size_t has
  // no value below 0; an empty list ends at once.
  for (size_t i = preimages_.size(); i-- > 0;) {
    EmitTargetPreimage& p = *preimages_[i];
    bool conflicted = false;
    // A conflict at the target or anywhere below it leaves the whole target as it is, because
    // restoring starts by removing everything there.
    for (const std::string& cpath : conflicts)
      if (cpath == p.target || PathWithinRoot(cpath, p.target)) conflicted = true;
    if (conflicted || p.IsIntactRootLink()) continue;
    // After a crash the user may have worked in a shared folder since: the
    // files the dead run announced were put back by the exact-file journals
    // above, and nothing else in the folder is touched.
    if (recovering_ && p.shared) {
      if (Error e = RestoreSharedTarget(p)) set_b(Errorf("restore target preimage {}: {}", p.target, e));
      continue;
    }
    // Recover keeps a target whose anchor could not be opened again. It is reported here, before
    // the anchor is used.
    if (!p.anchor.root.Valid() && recovering_) {
      set_b(Errorf("validate target boundary for {}: {}", p.target,
                   Error::New("path or ancestor identity changed")));
      continue;
    }
    if (Error e = p.anchor.Validate()) {
      set_b(Errorf("validate target boundary for {}: {}", p.target, e));
      continue;
    }
    if (Error e = p.anchor.ValidateTargetParents()) {
      set_b(Errorf("validate target parents for {}: {}", p.target, e));
      continue;
    }
    // The run may have written only a part, so the place is cleared before the copy goes in. For a
    // target that did not exist before, this removal is the whole restore.
    if (Error e = RemoveAllRel(p.anchor.root, p.anchor.rel))
      set_b(Errorf("remove partial target {}: {}", p.target, e));
    if (p.exists) {
      std::vector<fsutil::LinkRestoreWarning> warnings;
      Error e;
      // A captured link has no backup file to look at, so it is recreated from its recorded target
      // text alone.
      if (p.links.size() == 1 && p.links[0].rel == ".") {
        e = RestoreEmitPreimageLinks(p.anchor.root, p.anchor.rel, p.target, p.links, &warnings);
      } else {
        auto bi = fsutil::Lstat(p.backup);
        if (!bi.ok()) {
          set_b(Errorf("stat target preimage {}: {}", p.target, bi.error()));
          continue;
        }
        e = CopyEmitPreimageRoot(p.backup, p.anchor.root, p.anchor.rel, p.target, *bi, p.links,
                                 &warnings, &p.linked);
      }
      if (e) set_b(Errorf("restore target preimage {}: {}", p.target, e));
      for (const auto& w : warnings)
        rollback_warnings_.push_back(fmt::format(
            "could not recreate symbolic link {} -> {} without symlink privilege; from an "
            "elevated prompt or with Developer Mode enabled, run: {}",
            w.Path, w.Target, w.Command));
    }
    if (Error e = fault::Hit("installtxn.rollback.after-target")) set_b(e);
  }
  if (shared_file_journal_) {
    if (Error e = shared_file_journal_->Rollback())
      c = Errorf(
          "restore shared provider files: {}; concurrent Claude state was preserved, inspect "
          "Claude plugin state before retrying",
          e);
  }
  // Marks the rollback as done, so that a restart does not run it again over
  // what the user may change from now on.
  (void)PersistState("rolled-back");
  std::vector<Error> parts;
  for (Error* e : {&a, &b, &c})
    if (*e) parts.push_back(*e);
  // A single error is returned as it is and not wrapped in a joined one.
  if (parts.size() == 1) return parts[0];
  return backups::JoinErrors(std::move(parts));
}

// The careful restore for a shared folder after a crash. Nothing is removed: only what lay below a
// registered removal is filled in again from the copy, and only where nothing stands now. Files
// the run changed elsewhere in the folder are left to the exact-file journals.
Error EmitTransaction::RestoreSharedTarget(const EmitTargetPreimage& p) {
  if (!p.exists) return {};
  if (!p.anchor.root.Valid())
    return Errorf("validate target boundary for {}: {}", p.target,
                  Error::New("path or ancestor identity changed"));
  if (Error e = p.anchor.Validate()) return e;
  if (Error e = p.anchor.ValidateTargetParents()) return e;
  auto bi = fsutil::Lstat(p.backup);
  if (!bi.ok()) return bi.error();
  // The filling works below a folder; a target captured as a single file has nothing that could be
  // merged.
  if (!bi->IsDir()) return {};
  // What lies below a removal made whole, as the copy has it, put back
  // wherever the place is empty now: whatever is there was made after the
  // removal, by the run (its announced files are settled already) or by
  // the user, and stays.
  std::function<Error(const std::string&, const std::string&)> fill =
      [&](const std::string& src, const std::string& dst_rel) -> Error {
    auto here = p.anchor.root.Lstat(dst_rel);
    auto fi = fsutil::Lstat(src);
    if (!fi.ok()) return fi.error();
    // Neither links nor special entries are put back by this walk.
    if (fi->IsSymlink() || IsSkippableEmitPreimageEntry(*fi)) return {};
    if (here.ok()) {
      // Only where both sides are real folders does the walk go deeper. A file present now stays
      // even if the copy has another version, and so does a link or an entry of another type.
      if (!here->IsDir() || here->IsSymlink() || !fi->IsDir()) return {};
    } else if (!fsutil::IsNotExist(here.error())) {
      return here.error();
    } else if (!fi->IsDir()) {
      auto under = pathx::Rel(p.backup, src);
      return CopyEmitFileRoot(src, p.anchor.root, dst_rel,
                              LinkedPerm(&p.linked, under.ok() ? *under : src, *fi));
    } else if (Error e = p.anchor.root.get().MkdirAll(dst_rel, fi->Perm() & 0777)) {
      return e;
    }
    auto names = backups::SortedDirNames(src);
    if (!names.ok()) return names.error();
    for (const std::string& name : *names)
      if (Error e = fill(pathx::Join({src, name}), dst_rel + "/" + name)) return e;
    return {};
  };
  for (const std::string& removed : recursive_removals_) {
    // The removals of all targets share one set, so those of other folders are skipped here.
    if (removed != p.target && !PathWithinRoot(removed, p.target)) continue;
    auto rel = pathx::Rel(p.target, removed);
    if (!rel.ok()) continue;
    // For the target /h/x and the removal /h/x/kit, rel is "kit": the copy is read from "kit"
    // below the backup and written to "kit" below the anchored folder. "." means the target itself
    // was removed.
    const std::string sub = *rel == "." ? p.backup : pathx::Join({p.backup, *rel});
    // The removed path was not in the copy, so it did not exist before the run and nothing has to
    // come back.
    if (!fsutil::Lstat(sub).ok()) continue;
    const std::string dst = *rel == "." ? p.anchor.rel : p.anchor.rel + "/" + *rel;
    if (Error e = fill(sub, dst)) return e;
  }
  return {};
}

// Ends the transaction on disk and can be called repeatedly. After it Persist and the append calls
// do nothing and report success. It does not undo anything: called without a commit or a rollback,
// it also gives up the means to restore.
void EmitTransaction::Cleanup() {
  CheckCaller("Cleanup");
  if (cleaned_) return;
  replaced_hold_.reset();
  if (exact_mutations_) exact_mutations_->Close();
  if (shared_file_journal_) shared_file_journal_->Close();
  for (auto& p : preimages_) p->anchor.Close();
  for (Anchor& w : watched_) w.Close();
  CloseLog();
  cleaned_ = true;
  if (!root_.empty()) {
    (void)fault::Hit("installtxn.cleanup.before-remove");
    (void)backups::RemoveAll(root_);
    // The folder of all journals goes too once it is empty; every opener
    // holds the lifecycle lock, so no other one is creating a journal now.
    (void)::rmdir(pathx::Dir(root_).c_str());
  }
  // Closed last, so the lock is held for as long as the journal folder is being removed.
  if (owner_fd_ >= 0) {
    ::close(owner_fd_);
    owner_fd_ = -1;
  }
}

// Rollback only warns about links it could not recreate. Here those warnings become an error with
// the commands to run, so a rollback that is not complete is not taken for a full success. A null
// transaction has nothing to undo.
Error RollbackWithRecovery(EmitTransaction* txn) {
  if (txn == nullptr) return {};
  Error err = txn->Rollback();
  std::vector<std::string> warnings = txn->RollbackWarnings();
  if (warnings.empty()) return err;
  Error links = Error::New(
      fmt::format("rollback restored everything except {} symbolic link(s); manual recovery: {}",
                  warnings.size(), strutil::Join(warnings, "; ")));
  return backups::JoinErrors({err, links});
}

// ---- Recovery -------------------------------------------------------------------

Result<std::unique_ptr<EmitTransaction>> EmitTransaction::Recover(const std::string& dir,
                                                                  const json::Value& journal,
                                                                  const std::string& home) {
  // Builds a transaction that can be rolled back from a parsed journal. A journal that is
  // malformed in its targets or its exact files is refused as a whole, so no rollback starts from
  // half of it. No lock is taken and no log is opened here.
  if (journal.GetString("schema") != kSchema)
    return Error::New(fmt::format("installtxn: journal {} has an unknown schema", dir));
  std::unique_ptr<EmitTransaction> txn(new EmitTransaction());
  txn->root_ = dir;
  txn->home_ = home;
  // Changes how the later calls behave: Persist does not save copies again, and Rollback treats
  // shared folders through RestoreSharedTarget.
  txn->recovering_ = true;
  txn->out_ = RecoveryOutput{home, ""};
  txn->state_ = journal.GetString("state");
  txn->batch_commit_record_ = journal.GetString("batchCommitRecord");
  // Only the number is kept, so that PersistFinished can unlink this log once the final state is
  // written. A journal that names no log gives 0, and nothing is unlinked.
  txn->log_gen_ = LogGeneration(journal.GetString("log"));
  if (const json::Value* t = journal.Get("targets"); t && t->is_array()) {
    for (const json::Value& v : t->as_array()) {
      auto pre = std::make_unique<EmitTargetPreimage>();
      auto anchor = v.Get("anchor") ? Anchor::FromJSON(*v.Get("anchor"))
                                    : Result<Anchor>(Error::New("missing anchor"));
      std::string backup = v.GetString("backup");
      const json::Value* exists = v.Get("exists");
      // The backup must be a plain name directly inside the journal folder, so that joining it to
      // dir cannot lead elsewhere. A missing exists is refused as well, because guessing it could
      // delete a target that was there before.
      if (!anchor.ok() || !fsutil::DirectRootChildName(backup) || exists == nullptr ||
          !exists->is_bool())
        return Error::New(fmt::format("installtxn: journal {} has a malformed target", dir));
      pre->anchor = std::move(anchor).value();
      pre->target = pre->anchor.target;
      pre->backup = pathx::Join({dir, backup});
      pre->exists = exists->as_bool();
      const json::Value* shared = v.Get("shared");
      pre->shared = shared != nullptr && shared->is_bool() && shared->as_bool();
      if (const json::Value* linked = v.Get("linked"); linked && linked->is_object()) {
        for (const auto& [rel, mode] : linked->as_object()) {
          uint64_t bits = 0;
          // Only permission bits are accepted, at most 07777, since the value is later used as the
          // mode of a restored file.
          if (!mode.GetUint64(&bits) || bits > 07777)
            return Error::New(fmt::format("installtxn: journal {} has a malformed target", dir));
          pre->linked[rel] = static_cast<uint32_t>(bits);
        }
      }
      if (const json::Value* links = v.Get("links"); links && links->is_array()) {
        for (const json::Value& l : links->as_array()) {
          const json::Value* d = l.Get("dir");
          pre->links.push_back({l.GetString("rel"), l.GetString("target"),
                                d != nullptr && d->is_bool() && d->as_bool()});
        }
      }
      (void)pre->anchor.Reopen();
      // Kept even when Reopen could not find the old folder again. Rollback then reports that
      // target alone and still restores the others.
      txn->preimages_.push_back(std::move(pre));
    }
  }
  for (const std::string& r : StringsFrom(journal.Get("recursiveRemovals")))
    txn->recursive_removals_.insert(r);
  txn->shared_file_mutation_paths_ = StringsFrom(journal.Get("sharedFileMutationPaths"));
  txn->native_file_mutation_paths_ = StringsFrom(journal.Get("nativeFileMutationPaths"));
  // Loads the saved bytes of an exact file when its journal asks for them. The name comes from the
  // journal text, so it is held to the same rule as the backup of a target.
  auto read_copy = [&dir](const std::string& name) -> Result<std::string> {
    if (!fsutil::DirectRootChildName(name))
      return Error::New(fmt::format("installtxn: journal {} names a malformed copy", dir));
    return fsutil::ReadFile(pathx::Join({dir, name}));
  };
  // The keys must match those JournalText writes, each paired with the member that receives its
  // journal. A key that is absent or null means the transaction had no such journal, and the
  // member stays empty.
  for (auto [key, slot] : {std::pair{"shared", &txn->shared_file_journal_},
                           std::pair{"native", &txn->exact_mutations_}}) {
    const json::Value* v = journal.Get(key);
    if (v == nullptr || v->is_null()) continue;
    auto j = ExactFileMutationJournal::FromJSON(*v, read_copy, txn->out_);
    if (!j.ok()) return j.error();
    (*j)->SetRecovering(true);
    *slot = std::move(j).value();
  }
  return txn;
}

// Gathers the notes of both journals, the native ones first.
std::vector<std::string> EmitTransaction::RecoveryNotes() const {
  std::vector<std::string> out;
  for (const auto* j : {exact_mutations_.get(), shared_file_journal_.get()})
    if (j) out.insert(out.end(), j->RecoveryNotes().begin(), j->RecoveryNotes().end());
  return out;
}

}  // namespace zv::installtxn
