#include "platform/fsutil/atomic.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/fault/fault.h"
#include "base/parallel/parallel.h"
#include "base/pathx/pathx.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/retry.h"
#include "platform/fsutil/winnames.h"

namespace zv::fsutil {
namespace {

using Clock = std::chrono::system_clock;
constexpr auto kStaleAge = std::chrono::hours(1);
constexpr uint32_t kTempMode = 0600;

// ---- process-wide registries ----

struct Registries {
  std::mutex mu;
  std::set<std::string> swept_dirs;
  std::set<std::string> swept_root_dirs;
  std::map<std::string, Error> injected_faults;
  std::function<uint64_t()> random;
};

// Eight bytes from the system's cryptographic source, big-endian.
uint64_t SystemRandom() {
  uint64_t v = 0;
  unsigned char* p = reinterpret_cast<unsigned char*>(&v);
  size_t got = 0;
  while (got < sizeof v) {
    ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  uint64_t be = 0;
  for (size_t i = 0; i < sizeof v; ++i) be = (be << 8) | p[i];
  return be;
}

// SipHash-2-4 of one 64-bit word under a 128-bit key (libsodium's short
// hash): its outputs tell nothing about the key or about other outputs to
// whoever does not hold the key.
uint64_t KeyedHash(uint64_t k0, uint64_t k1, uint64_t m) {
  unsigned char key[crypto_shorthash_KEYBYTES];
  static_assert(sizeof key == 16);
  std::memcpy(key, &k0, 8);
  std::memcpy(key + 8, &k1, 8);
  unsigned char out[crypto_shorthash_BYTES];
  static_assert(sizeof out == 8);
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(&m), sizeof m, key);
  uint64_t v = 0;
  std::memcpy(&v, out, sizeof v);
  return v;
}

// Temporary names need to be unpredictable to other users and distinct
// within the process, not fresh entropy each: one key from the system per
// process (taken again in a forked child) and a counter under it. This saves
// a getrandom call per file.
struct NameRandom {
  std::mutex mu;
  bool keyed = false;
  uint64_t k0 = 0, k1 = 0, counter = 0;
};

NameRandom& Names() {
  static NameRandom* n = [] {
    auto* x = new NameRandom;
    ::pthread_atfork(nullptr, nullptr, [] { Names().keyed = false; });
    return x;
  }();
  return *n;
}

uint64_t KeyedRandom() {
  NameRandom& n = Names();
  std::lock_guard<std::mutex> l(n.mu);
  if (!n.keyed) {
    n.k0 = SystemRandom();
    n.k1 = SystemRandom();
    n.counter = 0;
    n.keyed = true;
  }
  return KeyedHash(n.k0, n.k1, n.counter++);
}

Registries& Reg() {
  static Registries* r = [] {
    auto* x = new Registries;
    x->random = KeyedRandom;
    return x;
  }();
  return *r;
}

// True the first time a key is seen in this process.
bool FirstVisit(std::set<std::string>& set, const std::string& key) {
  std::lock_guard<std::mutex> l(Reg().mu);
  return set.insert(key).second;
}

uint64_t NextRandom() {
  std::function<uint64_t()> f;
  {
    std::lock_guard<std::mutex> l(Reg().mu);
    f = Reg().random;
  }
  return f();
}

Error InjectedFault(const std::string& path) {
  std::lock_guard<std::mutex> l(Reg().mu);
  if (Reg().injected_faults.empty()) return {};
  auto it = Reg().injected_faults.find(pathx::Clean(path));
  return it == Reg().injected_faults.end() ? Error() : it->second;
}

std::string TempStem(std::string_view base) {
  return std::string(kAtomicTempPrefix) + std::string(base) + ".tmp-";
}

struct Temp {
  File file;
  std::string path;
};

// createAtomicTemp: a new temporary sibling for base in dir, created with
// the permission bits of create_mode (less the umask).
Result<Temp> CreateAtomicTemp(const std::string& dir, std::string_view base,
                              uint32_t create_mode = kTempMode) {
  if (FirstVisit(Reg().swept_dirs, dir)) ReclaimStaleAtomicTemps(dir, Clock::now());
  const std::string stem = TempStem(base);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path =
        pathx::Join({dir, stem + std::to_string(static_cast<uint32_t>(NextRandom() >> 32))});
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(create_mode & 0777));
    if (fd >= 0) return Temp{File(fd, path), path};
    if (errno != EEXIST)
      return NewPathError("createtemp", pathx::Join({dir, stem + "*"}), Errno(errno));
  }
  return NewPathError("createtemp", pathx::Join({dir, stem + "*"}), Errno(EEXIST));
}

std::string ResolveLinks(const std::string& path) {
  // Only a link at the leaf moves the write elsewhere; a path without one
  // (or without a leaf yet) is written where it is. A ".." needs the
  // physical resolution to find the folder the rename stays in.
  struct stat st;
  if (path.find("..") == std::string::npos &&
      (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)))
    return path;
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

// The path with its folder resolved physically when it holds a "..", so
// that the rename stays in the folder the path names; the leaf as given.
std::string ResolveParent(const std::string& path) {
  if (path.find("..") == std::string::npos) return path;
  // The folder part as written: cleaning it first would drop the "..".
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return path;
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  char buf[PATH_MAX];
  if (::realpath(dir.c_str(), buf) == nullptr) return path;
  return pathx::Join({buf, path.substr(slash + 1)});
}

Error WriteAtomicTo(const std::string& dest, std::string_view data, uint32_t mode);

// Writes data in two halves so a fault point can sit between them: a crash
// there leaves a torn temporary file, never a torn destination. With no
// fault hook installed the point can do nothing, so the data goes in one
// write.
Error WriteWithMidpoint(File& f, std::string_view data, const char* mid_point) {
  if (!fault::Armed()) return f.Write(data);
  size_t half = data.size() / 2;
  ZV_TRY_STATUS(f.Write(data.substr(0, half)));
  ZV_TRY_STATUS(fault::Hit(mid_point));
  return f.Write(data.substr(half));
}

Error SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return NewPathError("open", dir, Errno(errno));
  File d(fd, dir);
  Error err = d.Sync();
  // Some file systems cannot flush a directory; the rename stands there.
  int e = ErrnoOf(err);
  if (e == EINVAL || e == ENOTSUP || e == EOPNOTSUPP) return {};
  return err;
}

// ---- the host platform ----

Error HostMove(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Errno(errno);
  return {};
}

Error HostRenameInDir(const std::string& dir, const std::string& from, const std::string& to) {
  auto root = Root::Open(dir);
  if (!root.ok()) return root.error();
  return root->Rename(from, to);
}

Result<std::string> HostReadShareAll(const std::string& path) { return ReadFile(path); }

bool IsTopPathError(const Error& err) {
  return err && err.node()->payload_type && *err.node()->payload_type == typeid(PathError);
}

}  // namespace

bool IsAtomicTempName(std::string_view name) {
  return name.size() > kAtomicTempPrefix.size() &&
         name.substr(0, kAtomicTempPrefix.size()) == kAtomicTempPrefix;
}

bool IsUniqueAtomicTempName(std::string_view name) {
  if (name.substr(0, kAtomicTempPrefix.size()) != kAtomicTempPrefix) return false;
  std::string_view rest = name.substr(kAtomicTempPrefix.size());
  size_t at = rest.rfind(".tmp-");
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view digits = rest.substr(at + 5);
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

void ReclaimStaleAtomicTemps(const std::string& dir, Clock::time_point start) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  int dfd = ::dirfd(d);
  while (struct dirent* ent = ::readdir(d)) {
    if (!IsUniqueAtomicTempName(ent->d_name)) continue;
    struct stat st;
    if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    FileInfo fi = detail::InfoFromStat(&st, ent->d_name);
    if (start - fi.mtime >= kStaleAge) ::unlinkat(dfd, ent->d_name, 0);
  }
  ::closedir(d);
}

void ReclaimStaleAtomicTempsInRoot(const Root& root, std::string_view rel_dir,
                                   Clock::time_point start) {
  auto entries = root.ReadDir(rel_dir);
  if (!entries.ok()) return;
  for (const DirEntry& e : *entries) {
    if (!IsUniqueAtomicTempName(e.name)) continue;
    std::string rel = pathx::Join({std::string(rel_dir), e.name});
    auto fi = root.Lstat(rel);
    if (!fi.ok() || !fi->IsRegular()) continue;
    if (start - fi->mtime >= kStaleAge) (void)root.Remove(rel);
  }
}

namespace {

// Calls fn with the name of each regular unique temporary file of dest in
// its folder until fn returns false.
void ForEachAtomicTempOf(const std::string& dest, const std::function<bool(int, const char*)>& fn) {
  const std::string dir = pathx::Dir(dest);
  const std::string stem = TempStem(pathx::Base(dest));
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  int dfd = ::dirfd(d);
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view name(ent->d_name);
    if (name.substr(0, stem.size()) != stem || !IsUniqueAtomicTempName(name)) continue;
    // Only the stem's own digits: "a.tmp-" must not take "a.tmp-1.tmp-2".
    if (name.find_first_not_of("0123456789", stem.size()) != std::string_view::npos) continue;
    struct stat st;
    if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!fn(dfd, ent->d_name)) break;
  }
  ::closedir(d);
}

}  // namespace

bool HasAtomicTempsOf(const std::string& dest) {
  bool found = false;
  ForEachAtomicTempOf(dest, [&](int, const char*) {
    found = true;
    return false;
  });
  return found;
}

void RemoveAtomicTempsOf(const std::string& dest) {
  ForEachAtomicTempOf(dest, [](int dfd, const char* name) {
    (void)::unlinkat(dfd, name, 0);
    return true;
  });
}

void SetInjectedAtomicWriteFault(const std::string& path, Error err) {
  std::lock_guard<std::mutex> l(Reg().mu);
  if (err)
    Reg().injected_faults[pathx::Clean(path)] = err;
  else
    Reg().injected_faults.erase(pathx::Clean(path));
}

std::function<uint64_t()> SwapTempRandom(std::function<uint64_t()> source) {
  std::lock_guard<std::mutex> l(Reg().mu);
  std::function<uint64_t()> old = std::move(Reg().random);
  Reg().random = source ? std::move(source) : std::function<uint64_t()>(KeyedRandom);
  return old;
}

void NoteFreshDirectory(const std::string& dir) {
  std::lock_guard<std::mutex> l(Reg().mu);
  Reg().swept_dirs.insert(dir);
}

Error WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode) {
  ZV_TRY_STATUS(CheckWindowsLeaf(path));
  ZV_TRY_STATUS(InjectedFault(path));
  return WriteAtomicTo(ResolveLinks(path), data, mode);
}

Error WriteFileAtomicNoFollow(const std::string& path, std::string_view data, uint32_t mode) {
  ZV_TRY_STATUS(CheckWindowsLeaf(path));
  ZV_TRY_STATUS(InjectedFault(path));
  return WriteAtomicTo(ResolveParent(path), data, mode);
}

namespace {

// Gives the unnamed file open on fd the name dest. Linking the descriptor
// itself (an empty path) spares the kernel the walk of its /proc name,
// which costs about as much as the link; kernels since 6.10 allow that to
// the process that opened the file, older ones only to a privileged one
// and refuse the rest with ENOENT. The /proc name needs no privilege and
// is the way there, remembered once refused.
bool LinkUnnamed(int fd, const std::string& dest) {
  static std::atomic<bool> empty_path_refused{false};
  const bool injected = static_cast<bool>(fault::Hit(kLinkByDescriptorFaultPoint));
  bool refused = false;
  if (!injected && !empty_path_refused.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", AT_FDCWD, dest.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT && errno != EPERM) return false;
    // ENOENT is also a missing folder, which the /proc name meets too; a
    // refusal is only remembered when the other way then succeeds.
    refused = true;
  }
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, proc, AT_FDCWD, dest.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
  if (refused) empty_path_refused.store(true, std::memory_order_relaxed);
  return true;
}

// The unnamed route of WriteNewFileAtomicNoFollow. Returns whether the file
// is in place; false leaves nothing behind and lets the caller take the
// ordinary route. An injected fault (a test's) is returned as it is, like
// the ordinary route's.
Result<bool> WriteUnnamedAndLink(const std::string& dest, std::string_view data, mode_t want,
                                 FileInfo* written) {
  if (fault::Hit(kUnnamedFileFaultPoint)) return false;
  const std::string dir = pathx::Dir(dest);
  // The sweep of stale temporaries runs on the first write into a folder
  // whichever route it takes.
  if (FirstVisit(Reg().swept_dirs, dir)) ReclaimStaleAtomicTemps(dir, Clock::now());
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, want & 0777);
  if (fd < 0) return false;
  File file(fd, dest);
  struct stat st;
  const bool needs_chmod = (want & ~0777) != 0 || ::fstat(fd, &st) != 0 ||
                           (st.st_mode & 07777) != want;
  ZV_TRY_STATUS(fault::Hit(kAtomicFaultPoints[0]));
  if (WriteWithMidpoint(file, data, kAtomicFaultPoints[1])) return false;
  ZV_TRY_STATUS(fault::Hit(kAtomicFaultPoints[2]));
  if (needs_chmod && ::fchmod(fd, want) != 0) return false;
  ZV_TRY_STATUS(fault::Hit(kAtomicFaultPoints[3]));
  // Neither link replaces or follows anything at dest: a name there since
  // the caller looked sends the write the ordinary way.
  if (!LinkUnnamed(fd, dest)) return false;
  // After the link, which changed the file's link count and so its change
  // time: the look a later check of the name compares with.
  if (written != nullptr && ::fstat(fd, &st) == 0)
    *written = detail::InfoFromStat(&st, pathx::Base(dest));
  // In place: a failed close cannot take the file back. Write errors that
  // show only at close come from network file systems, whose unnamed
  // files this route does not reach.
  (void)file.Close();
  return true;
}

}  // namespace

Error WriteNewFileAtomicNoFollow(const std::string& path, std::string_view data, uint32_t mode,
                                 FileInfo* written) {
  ZV_TRY_STATUS(CheckWindowsLeaf(path));
  ZV_TRY_STATUS(InjectedFault(path));
  const std::string dest = ResolveParent(path);
  ZV_ASSIGN_OR_RETURN(bool linked, WriteUnnamedAndLink(dest, data,
                                                       static_cast<mode_t>(mode & 07777), written));
  if (linked) return fault::Hit(kAtomicFaultPoints[4]);
  return WriteAtomicTo(dest, data, mode);
}

namespace {

Error WriteAtomicTo(const std::string& dest, std::string_view data, uint32_t mode) {
  // The temporary file is made with the wanted permission bits, so it needs
  // no chmod when the umask left them all; the file reveals nothing before
  // the rename that it will not show after it. Special bits, and bits the
  // umask took, are set by the chmod as before.
  const mode_t want = static_cast<mode_t>(mode & 07777);
  ZV_ASSIGN_OR_RETURN(Temp tmp, CreateAtomicTemp(pathx::Dir(dest), pathx::Base(dest), want));
  bool needs_chmod = true;
  if ((want & ~0777) == 0) {
    struct stat st;
    needs_chmod = ::fstat(tmp.file.fd(), &st) != 0 || (st.st_mode & 07777) != want;
  }
  Error err = [&]() -> Error {
    ZV_TRY_STATUS(fault::Hit(kAtomicFaultPoints[0]));
    ZV_TRY_STATUS(WriteWithMidpoint(tmp.file, data, kAtomicFaultPoints[1]));
    ZV_TRY_STATUS(tmp.file.Close());
    ZV_TRY_STATUS(fault::Hit(kAtomicFaultPoints[2]));
    if (needs_chmod && ::chmod(tmp.path.c_str(), want) != 0)
      return NewPathError("chmod", tmp.path, Errno(errno));
    ZV_TRY_STATUS(fault::Hit(kAtomicFaultPoints[3]));
    return RenameReplacing(tmp.path, dest);
  }();
  if (err) {
    if (tmp.file.is_open()) (void)tmp.file.Close();
    ::unlink(tmp.path.c_str());
    return err;
  }
  return fault::Hit(kAtomicFaultPoints[4]);
}

}  // namespace

Error WriteFileAtomicDurable(const std::string& path, std::string_view data, uint32_t mode) {
  ZV_TRY_STATUS(CheckWindowsLeaf(path));
  const std::string dest = pathx::Clean(path);
  auto fi = Lstat(dest);
  if (!fi.ok() && !IsNotExist(fi.error()))
    return Errorf("atomic durable write: inspect destination: {}", fi.error());
  if (fi.ok() && fi->IsSymlink())
    return Error::New("atomic durable write: destination is a symlink");
  const std::string dir = pathx::Dir(dest);
  auto created = CreateAtomicTemp(dir, pathx::Base(dest));
  if (!created.ok()) return Errorf("atomic durable write: create temp: {}", created.error());
  Temp& tmp = *created;
  // The temporary name goes on every way out; after the rename nothing is
  // left to remove.
  struct Remover {
    const std::string& p;
    ~Remover() { ::unlink(p.c_str()); }
  } remover{tmp.path};

  if (Error e = fault::Hit(kDurableFaultPoints[0]))
    return Errorf("atomic durable write: write temp: {}", e);
  if (Error e = tmp.file.Chmod(mode)) {
    (void)tmp.file.Close();
    return Errorf("atomic durable write: chmod temp: {}", e);
  }
  if (Error e = WriteWithMidpoint(tmp.file, data, kDurableFaultPoints[1]))
    return Errorf("atomic durable write: write temp: {}", e);
  if (Error e = tmp.file.Sync()) return Errorf("atomic durable write: sync temp: {}", e);
  if (Error e = fault::Hit(kDurableFaultPoints[2]))
    return Errorf("atomic durable write: sync temp: {}", e);
  if (Error e = tmp.file.Close()) return Errorf("atomic durable write: close temp: {}", e);
  if (Error e = fault::Hit(kDurableFaultPoints[3]))
    return Errorf("atomic durable write: install: {}", e);
  if (Error e = RenameReplacing(tmp.path, dest))
    return Errorf("atomic durable write: install: {}", e);
  if (Error e = fault::Hit(kDurableFaultPoints[4]))
    return Errorf("atomic durable write: sync directory: {}", e);
  if (Error e = SyncDirectory(dir)) return Errorf("atomic durable write: sync directory: {}", e);
  return {};
}

Result<RootTemp> CreateAtomicTempInRoot(const Root& root, std::string_view rel_dir,
                                        std::string_view base) {
  ZV_TRY_STATUS(CheckWindowsRel(base));
  const std::string clean_dir = pathx::Clean(rel_dir);
  std::string key = root.Name();
  key.push_back('\0');
  key += clean_dir;
  if (FirstVisit(Reg().swept_root_dirs, key))
    ReclaimStaleAtomicTempsInRoot(root, clean_dir, Clock::now());
  const std::string stem = TempStem(base);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string rel =
        pathx::Join({std::string(rel_dir), stem + std::to_string(NextRandom() >> 33)});
    auto f = root.OpenFile(rel, O_WRONLY | O_CREAT | O_EXCL, kTempMode);
    if (f.ok()) return RootTemp{std::move(f).value(), rel};
    if (IsExist(f.error())) continue;
    if (root.Lstat(rel).ok()) continue;
    return f.error();
  }
  return NewPathError("createtemp", pathx::Join({std::string(rel_dir), stem + "*"}), Errno(EEXIST));
}

const ReplacePlatform& HostReplacePlatform() {
  static const ReplacePlatform p{
      HostMove,         [](const std::string& path) { return Lstat(path); },
      HostRenameInDir,  [](const std::string& path) { return path; },
      HostReadShareAll,
  };
  return p;
}

Error RenameReplacingPOSIX(const ReplacePlatform& platform, const std::string& old_path,
                           const std::string& new_path) {
  if (pathx::Dir(old_path) != pathx::Dir(new_path))
    return Error::New("fsutil: POSIX replace needs tmp beside dest");
  return platform.rename_in_dir(pathx::Dir(old_path), pathx::Base(old_path), pathx::Base(new_path));
}

Error RenameAtomic(const ReplacePlatform& platform, const std::string& old_path,
                   const std::string& new_path) {
  const std::string from = platform.extended_length(old_path);
  const std::string to = platform.extended_length(new_path);
  Error err = RetryTransientRename([&]() -> Error {
    Error moved = platform.move(from, to);
    if (!moved || !RenameIsTransient(moved)) return moved;
    // A directory or a read-only file in the way can never be replaced:
    // report it at once instead of waiting out the budget.
    auto dest = platform.lstat(to);
    if (dest.ok() && (dest->IsDir() || (dest->IsRegular() && (dest->mode & 0200) == 0)))
      return RenameStop(moved);
    if (!RenameReplacingPOSIX(platform, old_path, new_path)) return {};
    return moved;
  });
  err = UnwrapRenameStop(err);
  if (err) return NewLinkError("rename", old_path, new_path, err);
  return {};
}

namespace {

// The holds alive (read without the lock by every replacing rename), and
// the files they keep.
struct ReplacedHolds {
  std::mutex mu;
  std::atomic<int> holds{0};
  size_t limit = 0;  // the largest limit of the holds alive
  std::vector<int> fds;
};

ReplacedHolds& Held() {
  static ReplacedHolds* h = new ReplacedHolds();
  return *h;
}

// How many files a hold may keep open: a quarter of the descriptors the
// process may have, so that what the run opens meanwhile still finds room.
size_t OpenFileBudget() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return kMaxReplacedFilesHeld;
  if (lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return std::max<size_t>(kMaxReplacedFilesHeld, static_cast<size_t>(lim.rlim_cur / 4));
}

// Lets the held files go. Freeing a file can wait on the disk (a file
// system without a journal that discards freed blocks does so in the call,
// a millisecond or more each), and frees made side by side overlap: a few
// threads free a thousand files in a small part of the time one takes.
void ReleaseReplaced(const std::vector<int>& fds) {
  constexpr size_t kReleaseThreads = 8;
  constexpr size_t kFilesPerThread = 32;
  const size_t threads = (fds.size() + kFilesPerThread - 1) / kFilesPerThread;
  parallel::ForEach(fds.size(), std::min(threads, kReleaseThreads),
                    [&](size_t i) { ::close(fds[i]); });
}

// The file a replacing rename is about to free, opened (O_PATH: the name
// only, no read or write right needed) while a hold is alive; -1 otherwise
// or when nothing is there.
int OpenReplaced(int dir_fd, std::string_view name) {
  if (Held().holds.load(std::memory_order_relaxed) == 0) return -1;
  return ::openat(dir_fd, std::string(name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

// After the rename: kept when it succeeded, a hold is still alive, the file
// is small and there is room; closed otherwise.
void KeepReplaced(int fd, bool renamed) {
  if (fd < 0) return;
  struct stat st;
  if (renamed && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) <= kMaxReplacedFileHeldBytes) {
    ReplacedHolds& h = Held();
    std::lock_guard<std::mutex> l(h.mu);
    if (h.holds.load(std::memory_order_relaxed) > 0 && h.fds.size() < h.limit) {
      h.fds.push_back(fd);
      return;
    }
  }
  ::close(fd);
}

}  // namespace

ReplacedFilesHold::ReplacedFilesHold() : ReplacedFilesHold(kMaxReplacedFilesHeld) {}

ReplacedFilesHold::ReplacedFilesHold(size_t limit) {
  ReplacedHolds& h = Held();
  std::lock_guard<std::mutex> l(h.mu);
  h.holds.fetch_add(1, std::memory_order_relaxed);
  h.limit = std::max(h.limit, std::min(limit, OpenFileBudget()));
}

namespace {

// Ends one hold; the files to let go when it was the last.
std::vector<int> EndHold() {
  std::vector<int> fds;
  ReplacedHolds& h = Held();
  std::lock_guard<std::mutex> l(h.mu);
  if (h.holds.fetch_sub(1, std::memory_order_relaxed) == 1) {
    fds.swap(h.fds);
    h.limit = 0;
  }
  return fds;
}

}  // namespace

ReplacedFilesHold::~ReplacedFilesHold() {
  if (!released_) ReleaseReplaced(EndHold());
  releasing_.reset();
}

void ReplacedFilesHold::Release() {
  if (released_) return;
  released_ = true;
  std::vector<int> fds = EndHold();
  if (fds.empty()) return;
  auto shared = std::make_shared<std::vector<int>>(std::move(fds));
  releasing_ = std::make_unique<parallel::Background>([shared] { ReleaseReplaced(*shared); });
  if (!releasing_->Started()) ReleaseReplaced(*shared);
}

size_t HeldReplacedFileCount() {
  ReplacedHolds& h = Held();
  std::lock_guard<std::mutex> l(h.mu);
  return h.fds.size();
}

Error RenameReplacing(const std::string& old_path, const std::string& new_path) {
  const int replaced = OpenReplaced(AT_FDCWD, new_path);
  Error err = RenameAtomic(HostReplacePlatform(), old_path, new_path);
  KeepReplaced(replaced, !err);
  return err;
}

Error RenameReplacingInRoot(const Root& root, std::string_view old_rel, std::string_view new_rel) {
  const int replaced = root.Valid() ? OpenReplaced(root.fd(), new_rel) : -1;
  Error err = RetryTransientRename([&] { return root.Rename(old_rel, new_rel); });
  KeepReplaced(replaced, !err);
  return err;
}

Result<std::string> ReadFileSharingReplace(const ReplacePlatform& platform,
                                           const std::string& path) {
  std::string data;
  const std::string target = platform.extended_length(path);
  Error err = RetryTransientRename([&]() -> Error {
    auto r = platform.read_share_all(target);
    if (!r.ok()) return r.error();
    data = std::move(r).value();
    return {};
  });
  if (err) {
    if (IsTopPathError(err)) return err;
    return NewPathError("open", path, err);
  }
  return data;
}

Result<std::string> ReadFileSharingReplace(const std::string& path) {
  return ReadFileSharingReplace(HostReplacePlatform(), path);
}

bool ModeSatisfiesRequestedPermissions(uint32_t actual, uint32_t requested) {
  return ((actual & 0200) != 0) == ((requested & 0200) != 0);
}

}  // namespace zv::fsutil
