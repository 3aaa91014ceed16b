/*
 * Implements the checks, reads, writes and removals the store builds on. Names and identities are
 * validated as plain strings, while paths are opened through OpenDir and OpenSub, which turn a
 * path-traversal error into the link-refused code. Observe depends on that code to tell a blocked
 * path from a missing one. Writing goes through WriteTemp, which leaves no partial file in normal
 * failure handling, and removal goes through RemoveFile and RemoveTree, which count a missing name
 * as done so that an interrupted pass can be repeated.
 */
#include "install/skillstore/primitives.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "install/skillstate/document.h"
#include "install/skillstore/errors.h"

namespace zv::skillstore {
namespace {

bool AllOf(std::string_view s, bool (*pred)(char)) { return std::all_of(s.begin(), s.end(), pred); }
bool LowerHexChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool DecimalChar(char c) { return c >= '0' && c <= '9'; }
bool IsLowerHex(std::string_view s, size_t n) { return s.size() == n && AllOf(s, LowerHexChar); }

constexpr std::string_view kTempPrefix = ".zv-tmp.";

// Sockets, pipes and devices count as links too: whatever is neither a regular file nor a folder
// is never opened for its content.
bool LinkLike(const fsutil::FileInfo& fi) { return !fi.IsRegular() && !fi.IsDir(); }

}  // namespace

// Each byte gives two digits, high half first, so 16 bytes make the 32 digits that IsTxId and
// IsTempName require.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what it already has. Any other failure aborts the process, because an
    // identifier built from the zeroed buffer would repeat.
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "skillstore: read random bytes: %s\n", std::strerror(errno));
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

std::string NewTxId() { return RandomHex(16); }
std::string NewTempName() { return std::string(kTempPrefix) + RandomHex(16); }

Result<std::string> DigestHex(std::string_view digest) {
  if (!IsDigest(digest))
    return zv::Error::New(fmt::format("skillstore: digest {} is not sha256:<64 lowercase hex>",
                                      strutil::Quote(digest)));
  // The prefix "sha256:" is 7 characters long, and IsDigest has already proved that 64 digits
  // follow it.
  return std::string(digest.substr(7));
}

// Splits at the last slash: "a/b/c" gives ("a/b", "c"), and "c" alone gives (".", "c"), a parent
// that OpenSub can open as the root itself.
std::pair<std::string, std::string> SplitRel(std::string_view rel) {
  size_t i = rel.rfind('/');
  if (i == std::string_view::npos) return {".", std::string(rel)};
  return {std::string(rel.substr(0, i)), std::string(rel.substr(i + 1))};
}

bool IsTxId(std::string_view s) { return IsLowerHex(s, 32); }
bool IsHex64(std::string_view s) { return IsLowerHex(s, 64); }
bool IsDigest(std::string_view s) { return s.starts_with("sha256:") && IsHex64(s.substr(7)); }
bool IsTempName(std::string_view s) {
  return s.starts_with(kTempPrefix) && IsLowerHex(s.substr(kTempPrefix.size()), 32);
}
bool IsPerm(std::string_view s) {
  return s.size() == 4 && AllOf(s, [](char c) { return c >= '0' && c <= '7'; });
}

// Accepts the strings built by the identity functions below and also the uuid- and fsid- forms.
// "posix:dev-0000000000000801:42" passes; a last number of "042" or an empty one does not, so each
// number has a single spelling.
bool IsRootIdentity(std::string_view s) {
  auto decimal = [](std::string_view d) {
    return !d.empty() && AllOf(d, DecimalChar) && (d == "0" || d[0] != '0');
  };
  if (s.starts_with("posix:")) {
    std::string_view rest = s.substr(6);
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view fs = rest.substr(0, colon), num = rest.substr(colon + 1);
    bool fsOK = (fs.starts_with("uuid-") && IsLowerHex(fs.substr(5), 32)) ||
                (fs.starts_with("fsid-") && IsLowerHex(fs.substr(5), 16)) ||
                (fs.starts_with("dev-") && IsLowerHex(fs.substr(4), 16));
    return fsOK && decimal(num);
  }
  std::string_view rest;
  if (s.starts_with("win32:"))
    rest = s.substr(6);
  else if (s.starts_with("win:"))
    rest = s.substr(4);
  else
    return false;
  // Both Windows forms have the same body, 16 digits, a colon and 32 digits, 49 characters in all.
  // The length test comes first so that the index and substr calls stay in range.
  return rest.size() == 16 + 1 + 32 && IsLowerHex(rest.substr(0, 16), 16) && rest[16] == ':' &&
         IsLowerHex(rest.substr(17), 32);
}

zv::Error LinkRefused(const std::string& path, const zv::Error& err) {
  if (err && errors::Is(err, fsutil::ErrPathTraversal()))
    return WrapError(kCodeLinkRefused, path, err,
                     "a link or non-directory component is on the path");
  return err;
}

Result<Root> OpenDir(const std::string& home, std::string_view rel, bool create) {
  auto r = fsutil::OpenRootNoFollow(home, rel, create, 0755);
  // A rel of "." is passed as empty, so the error names the home folder itself.
  if (!r.ok()) return LinkRefused(skillstate::FullPath(home, rel == "." ? "" : rel), r.error());
  return r;
}

Result<Root> OpenSub(const Root& root, std::string_view rel, bool create) {
  auto r = fsutil::OpenDescendantRootNoFollow(root, rel, create, 0755);
  if (!r.ok()) return LinkRefused(std::string(rel), r.error());
  return r;
}

// Finds out why a folder path was refused by walking it from the root and looking at one component
// at a time. For "a/b/c" with a regular file at a/b, the first step passes the folder a, the
// second opens a, sees b and returns FileInTheWay.
ObsKind BlockingKind(const Root& root, std::string_view dir) {
  std::vector<std::string> parts = pathx::Elements(dir);
  std::string prefix = ".";
  for (const std::string& part : parts) {
    auto folder = OpenSub(root, prefix, false);
    if (!folder.ok()) return ObsKind::Link;
    auto st = folder->Lstat(part);
    (void)folder->Close();
    if (!st.ok() || LinkLike(*st)) return ObsKind::Link;
    if (st->IsRegular()) return ObsKind::FileInTheWay;
    prefix = prefix == "." ? part : prefix + "/" + part;
  }
  // Reached when every component now looks like a folder, for instance because the path changed
  // after the refusal. Link is the cautious answer, since the caller was in fact refused.
  return ObsKind::Link;
}

Result<Regular> ReadRegular(const Root& dir, std::string_view name) {
  ZV_ASSIGN_OR_RETURN(fsutil::OpenedFile opened, fsutil::OpenFileNoFollow(dir, name));
  ZV_ASSIGN_OR_RETURN(std::string content, opened.file.ReadAll());
  (void)opened.file.Close();
  return Regular{std::move(content), opened.info.Perm() & 0777};
}

Result<std::string> ReadContent(const Root& root, std::string_view rel) {
  ZV_ASSIGN_OR_RETURN(fsutil::OpenedFile opened, fsutil::OpenFileNoFollow(root, rel));
  ZV_ASSIGN_OR_RETURN(std::string content, opened.file.ReadAll());
  (void)opened.file.Close();
  return content;
}

std::string Sha256Hex(std::string_view data) { return skillstate::SHA256Hex(data); }

// Describes one name without following it. A missing name is a normal result, the default Absent,
// and not an error; content and hash are filled in only for a regular file.
Result<Observation> ObserveLeaf(const Root& dir, std::string_view name) {
  Observation obs;
  auto st = dir.Lstat(name);
  if (!st.ok()) {
    if (fsutil::IsNotExist(st.error())) return obs;
    return st.error();
  }
  if (LinkLike(*st)) {
    obs.kind = ObsKind::Link;
    return obs;
  }
  if (st->IsDir()) {
    obs.kind = ObsKind::Directory;
    obs.perm = st->Perm() & 0777;
    return obs;
  }
  auto reg = ReadRegular(dir, name);
  if (!reg.ok()) {
    // The name can be swapped for a link after the Lstat above. The open then refuses it, and the
    // result is Link, just as if Lstat had seen it.
    if (errors::Is(reg.error(), fsutil::ErrPathTraversal())) {
      obs.kind = ObsKind::Link;
      return obs;
    }
    return reg.error();
  }
  obs.kind = ObsKind::File;
  obs.sha256 = Sha256Hex(reg->content);
  obs.content = std::move(reg->content);
  obs.perm = reg->perm;
  return obs;
}

// Opens the parent first, then leaves the last component to ObserveLeaf. A missing parent means
// the leaf is Absent; a refused parent yields the kind of the obstacle, so Link or FileInTheWay
// may describe a component above rel and not rel itself.
Result<Observation> Observe(const Root& root, std::string_view rel) {
  auto [parent, name] = SplitRel(rel);
  auto dir = OpenSub(root, parent, false);
  if (!dir.ok()) {
    if (fsutil::IsNotExist(dir.error())) return Observation{};
    if (HasCode(dir.error(), kCodeLinkRefused)) {
      Observation obs;
      obs.kind = BlockingKind(root, parent);
      return obs;
    }
    return dir.error();
  }
  auto obs = ObserveLeaf(*dir, name);
  (void)dir->Close();
  return obs;
}

zv::Error SyncFile(int fd, const std::string& name) {
  if (::fsync(fd) != 0) return fsutil::NewPathError("sync", name, fsutil::Errno(errno));
  return {};
}

zv::Error WriteExclusive(const Root& dir, std::string_view name, std::string_view content,
                         uint32_t perm) {
  return WriteTemp(dir, name, content, perm, true);
}

bool FileSystemSyncAvailable() {
#ifdef __linux__
  return true;
#else
  return false;
#endif
}

zv::Error SyncFileSystem(int fd, const std::string& name) {
#ifdef __linux__
  if (::syncfs(fd) != 0) return fsutil::NewPathError("syncfs", name, fsutil::Errno(errno));
  return {};
#else
  return syncFile(fd, name);
#endif
}

// With perm 0755 and a umask of 077 the file starts as 0700 and needs the chmod; with 0644 and a
// umask of 022 nothing was lost and it is skipped. A failed fstat also leads to the chmod, so the
// bits are never just assumed.
zv::Error SetCreatedPerm(fsutil::File& f, uint32_t perm) {
  struct stat st;
  if (::fstat(f.fd(), &st) == 0 && (st.st_mode & 07777) == (perm & 07777)) return {};
  return f.Chmod(perm);
}

// A read-only perm such as 0444 does not hinder the write, since the mode given at creation limits
// later opens and not the descriptor that created the file.
zv::Error WriteTemp(const Root& dir, std::string_view name, std::string_view content,
                    uint32_t perm, bool sync) {
  // Made with its final permission bits (nobody reads a temporary name), so
  // only a umask that took some of them costs a chmod.
  auto f = dir.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm & 0777);
  // Must return before the cleanup below: when the name already exists, that file belongs to
  // someone else and must not be removed.
  if (!f.ok()) return f.error();
  zv::Error step = f->Write(content);
  if (!step) step = SetCreatedPerm(*f, perm);
  // The flush comes after the chmod so that it covers the permission bits as well as the content.
  if (!step && sync) step = SyncFile(f->fd(), f->name());
  zv::Error closed = f->Close();
  if (!step && !closed) return {};
  // Close runs even after a failed step, and its own error also counts as a failed write. The
  // failure of the removal is dropped so that the caller sees the original cause.
  zv::Error joined = JoinErrors({step, closed});
  (void)RemoveFile(dir, name);
  return joined;
}

// Best effort: it adds only the owner's write bit, so 0444 becomes 0644, and reports nothing. If
// it fails, the caller learns of trouble from the removal or rename that follows.
void ClearReadOnly(const Root& dir, std::string_view name) {
  auto st = dir.Lstat(name);
  if (!st.ok() || !st->IsRegular() || (st->mode & 0200)) return;
  auto f = dir.OpenFile(name, O_RDONLY | O_CLOEXEC, 0);
  if (!f.ok()) return;
  (void)f->Chmod((st->Perm() & 0777) | 0200);
  (void)f->Close();
}

zv::Error RemoveFile(const Root& dir, std::string_view name) {
  ClearReadOnly(dir, name);
  zv::Error err = dir.Remove(name);
  if (err && !fsutil::IsNotExist(err)) return err;
  return {};
}

Result<std::vector<std::string>> ListNamesIn(const Root& dir) {
  ZV_ASSIGN_OR_RETURN(std::vector<fsutil::DirEntry> entries, dir.ReadDir("."));
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (fsutil::DirEntry& e : entries) names.push_back(std::move(e.name));
  return names;
}

Result<std::vector<std::string>> SortedNames(const Root& dir) {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> names, ListNamesIn(dir));
  std::sort(names.begin(), names.end());
  return names;
}

// Works depth first, each level through its own opened folder. A link is not a folder to Lstat, so
// it is removed itself and its target is left alone. The first child that fails stops the pass
// with the rest in place; a second call carries on from there.
zv::Error RemoveTree(const Root& dir, std::string_view name) {
  auto st = dir.Lstat(name);
  if (!st.ok()) return fsutil::IsNotExist(st.error()) ? zv::Error() : st.error();
  if (!st->IsDir()) return RemoveFile(dir, name);
  {
    auto sub = OpenSub(dir, name, false);
    if (!sub.ok()) return fsutil::IsNotExist(sub.error()) ? zv::Error() : sub.error();
    auto names = ListNamesIn(*sub);
    if (!names.ok()) return names.error();
    for (const std::string& n : *names) ZV_TRY_STATUS(RemoveTree(*sub, n));
    (void)sub->Close();
  }
  zv::Error err = dir.Remove(name);
  if (err && !fsutil::IsNotExist(err)) return err;
  return {};
}

// False also covers a name that is not a folder, so callers cannot read it as "not empty" alone.
Result<bool> RemoveEmptyDir(const Root& dir, std::string_view name) {
  auto st = dir.Lstat(name);
  if (!st.ok()) {
    if (fsutil::IsNotExist(st.error())) return true;
    return st.error();
  }
  if (!st->IsDir()) return false;
  {
    auto sub = OpenSub(dir, name, false);
    if (!sub.ok()) return sub.error();
    auto names = ListNamesIn(*sub);
    (void)sub->Close();
    if (!names.ok()) return names.error();
    if (!names->empty()) return false;
  }
  zv::Error err = fsutil::RemoveRootDir(dir, name);
  if (err && !fsutil::IsNotExist(err)) return err;
  return true;
}

// Flushing a file does not by itself make its name durable; a create, rename or removal needs its
// parent folder flushed as well.
zv::Error SyncDirOf(const Root& root, std::string_view rel) {
  auto dir = OpenSub(root, rel, false);
  if (!dir.ok()) return fsutil::IsNotExist(dir.error()) ? zv::Error() : dir.error();
  zv::Error err = SyncFile(dir->fd(), dir->Name());
  (void)dir->Close();
  return err;
}

// Every path is tried even after a failure, and the errors are returned together. A folder that
// does not exist is skipped.
zv::Error FullBarrier(const std::vector<std::string>& paths) {
  std::vector<zv::Error> errs;
  for (const std::string& p : paths) {
    int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) errs.push_back(fsutil::NewPathError("open", p, fsutil::Errno(errno)));
      continue;
    }
    if (::fsync(fd) != 0) errs.push_back(fsutil::NewPathError("sync", p, fsutil::Errno(errno)));
    ::close(fd);
  }
  return JoinErrors(std::move(errs));
}

// Device 0x801 and inode 42 give "posix:dev-0000000000000801:42", the dev- form that
// IsRootIdentity accepts.
Result<std::string> ReadRootIdentity(const Root& root) {
  struct stat st;
  if (::fstat(root.fd(), &st) != 0)
    return Errorf("read root file identity: {}",
                  fsutil::NewPathError("fstat", root.Name(), fsutil::Errno(errno)));
  return fmt::format("posix:dev-{:016x}:{}", static_cast<uint64_t>(st.st_dev),
                     static_cast<uint64_t>(st.st_ino));
}

std::string WindowsRootIdentity(uint64_t volume_serial, const std::array<uint8_t, 16>& file_id) {
  std::string id = fmt::format("win:{:016x}:", volume_serial);
  // Runs from the last byte to the first: an id stored as 01 02 ... 0f 10 is written
  // "100f...0201".
  for (auto it = file_id.rbegin(); it != file_id.rend(); ++it) id += fmt::format("{:02x}", *it);
  return id;
}

// The 64-bit index is padded to 32 digits to match the length of the other form; the prefix alone
// keeps the two apart.
std::string Windows32RootIdentity(uint32_t volume_serial, uint64_t file_index) {
  return fmt::format("win32:{:016x}:{:032x}", volume_serial, file_index);
}

}  // namespace zv::skillstore
