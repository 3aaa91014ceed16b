#include "secrets/secrets/caller.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/nsfs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "secrets/secrets/exectarget.h"
#include "secrets/secrets/home.h"
#include "secrets/secrets/remediation.h"
#include "secrets/secrets/statefile.h"

namespace zv::secrets {

ZV_DEFINE_SENTINEL(ErrCallerUnresolved, "secrets: caller process could not be resolved")
ZV_DEFINE_SENTINEL(ErrCallerPathNotPinned,
                   "secrets: caller binary path is not pinned for this adapter")
ZV_DEFINE_SENTINEL(ErrCallerHashMismatch,
                   "secrets: caller binary hash does not match the pinned fingerprint")
ZV_DEFINE_SENTINEL(ErrNoPinnedAdapterAboveWrappers,
                   "secrets: no pinned adapter above the wrapper processes that spawned zv")
ZV_DEFINE_SENTINEL(ErrParentWalkEnded, "secrets: parent walk ended without a pinned adapter")

const Error& ErrParentWalkUnfinished() {
  static const Error s = Error::SentinelWrapping(
      Errorf("{}: parent walk could not finish", ErrCallerUnresolved()).Message(), {ErrCallerUnresolved()});
  return s;
}

const CallerRefusal* AsCallerIdentityError(const Error& err) { return errors::As<CallerRefusal>(err); }

Error NewCallerIdentityError(const Error& cause, CallerRefusal refusal) {
  std::vector<std::string> steps;
  std::string hint;
  bool remedy = !refusal.adapter.empty() && !refusal.caller_path.empty();
  if (remedy) {
    steps = PinMismatchSteps(refusal.adapter, refusal.caller_path, refusal.fingerprint);
    hint = PinMismatchHint(refusal.adapter, refusal.caller_path, refusal.fingerprint);
  }
  Error e = Error::Typed(cause.Message(), std::move(refusal), {cause});
  if (!remedy) return e;
  return e.WithRemediation(std::string(kPinMismatchReason), std::move(steps)).WithPublicHint(std::move(hint));
}

Error Identity::Verify(std::string_view expected) const {
  if (Path.empty() || Fingerprint.empty()) return Errorf("{}: identity was never resolved", ErrCallerUnresolved());
  std::string want = NormalizeFingerprint(expected);
  if (!FingerprintValid(want)) return Errorf("{}: expected fingerprint is malformed", ErrCallerHashMismatch());
  bool same = want.size() == Fingerprint.size();
  if (same) {
    unsigned char diff = 0;
    for (size_t i = 0; i < want.size(); ++i) diff |= static_cast<unsigned char>(want[i] ^ Fingerprint[i]);
    same = diff == 0;
  }
  if (same) return {};
  return Errorf("{}: caller {}", ErrCallerHashMismatch(), EscapeDisplayText(Path));
}

// ---- /proc ----

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr std::string_view kProcRoot = "/proc";
constexpr ino_t kProcRootInode = 1;

// The /proc this process reads the tree through, opened once and checked
// to be the root of a real process file system. Every entry below it is
// opened with mount crossings refused, so a file or another process's entry
// bound over one (mount --bind in a namespace of the caller's making, or as
// root in the system's) fails the read instead of answering for the kernel.
struct ProcDescriptor {
  int Fd = -1;
  std::string Refusal;
};

const ProcDescriptor& VerifiedProc() {
  static const ProcDescriptor* d = [] {
    auto* out = new ProcDescriptor();
    int fd = ::open(std::string(kProcRoot).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct statfs fs {};
    struct stat st {};
    if (fd < 0) {
      out->Refusal = fmt::format("/proc cannot be opened ({})", fsutil::Errno(errno).Message());
    } else if (::fstatfs(fd, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC || ::fstat(fd, &st) != 0 ||
               st.st_ino != kProcRootInode) {
      out->Refusal = "/proc is not the root of a process file system (something is mounted over it)";
      ::close(fd);
    } else {
      out->Fd = fd;
    }
    return out;
  }();
  return *d;
}

Result<int> OpenProcEntry(const std::string& rel, uint64_t flags, bool follow_last = false) {
  const ProcDescriptor& proc = VerifiedProc();
  if (proc.Fd < 0) return Error::New(proc.Refusal);
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_NO_XDEV | RESOLVE_BENEATH | (follow_last ? 0 : RESOLVE_NO_SYMLINKS);
  for (;;) {
    long fd = ::syscall(SYS_openat2, proc.Fd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == EXDEV)
      return Error::New(fmt::format("/proc/{} is covered by a mount, so it does not show what the kernel holds", rel));
    return fsutil::NewPathError("open", "/proc/" + rel, fsutil::Errno(errno));
  }
}

Result<std::string> ReadProcText(const std::string& rel) {
  ZV_ASSIGN_OR_RETURN(int fd, OpenProcEntry(rel, O_RDONLY));
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fsutil::NewPathError("read", "/proc/" + rel, fsutil::Errno(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > (1 << 20)) break;
  }
  ::close(fd);
  return text;
}

// The target a /proc link names, read from the link itself.
Result<std::string> ReadProcLink(const std::string& rel) {
  ZV_ASSIGN_OR_RETURN(int fd, OpenProcEntry(rel, O_PATH | O_NOFOLLOW));
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlinkat(fd, "", buf, PATH_MAX);
  int e = errno;
  ::close(fd);
  if (n < 0) return fsutil::NewPathError("readlink", "/proc/" + rel, fsutil::Errno(e));
  return std::string(buf, static_cast<size_t>(n));
}

// A resolver over the real /proc reads through the checked descriptor; one
// over a copied tree (tests) reads its files as they are.
Result<std::string> ReadEntry(const std::string& root, const std::string& rel) {
  if (root == kProcRoot) return ReadProcText(rel);
  return fsutil::ReadFile(root + "/" + rel);
}

Result<std::string> ReadLinkEntry(const std::string& root, const std::string& rel) {
  if (root == kProcRoot) return ReadProcLink(rel);
  std::string link = root + "/" + rel;
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n < 0) return fsutil::NewPathError("readlink", link, fsutil::Errno(errno));
  return std::string(buf, static_cast<size_t>(n));
}

struct StatLine {
  int ppid = 0;
  int session = 0;
  unsigned long long start = 0;
};

Result<StatLine> ParseStat(const std::string& text, const std::string& path) {
  // The command name may hold spaces and parentheses: the fields start
  // after the last ")".
  size_t close = text.rfind(')');
  if (close == std::string::npos) return Error::New("malformed " + path);
  std::vector<std::string> f = strutil::Fields(std::string_view(text).substr(close + 1));
  // f[0] is field 3 (state), f[1] field 4 (ppid), f[19] field 22 (starttime).
  if (f.size() < 20) return Error::New("malformed " + path);
  StatLine s;
  char* end = nullptr;
  long ppid = std::strtol(f[1].c_str(), &end, 10);
  if (*end != '\0' || ppid < 0 || ppid > INT_MAX) return Error::New("malformed " + path);
  s.ppid = static_cast<int>(ppid);
  long sid = std::strtol(f[3].c_str(), &end, 10);
  if (*end != '\0' || sid < 0 || sid > INT_MAX) return Error::New("malformed " + path);
  s.session = static_cast<int>(sid);
  s.start = std::strtoull(f[19].c_str(), &end, 10);
  if (*end != '\0') return Error::New("malformed " + path);
  return s;
}

Result<StatLine> ReadStat(const std::string& root, int pid) {
  std::string rel = std::to_string(pid) + "/stat";
  ZV_ASSIGN_OR_RETURN(std::string text, ReadEntry(root, rel));
  return ParseStat(text, root + "/" + rel);
}

}  // namespace

Result<std::string> ProcfsResolver::ExecPath(int pid) {
  ZV_ASSIGN_OR_RETURN(std::string path, ReadLinkEntry(root_, std::to_string(pid) + "/exe"));
  // A binary replaced after it started reads "<path> (deleted)"; the name is
  // what the program was started as, and the fingerprint is taken of the
  // running image anyway.
  if (strutil::HasSuffix(path, kDeletedSuffix)) path.resize(path.size() - kDeletedSuffix.size());
  return path;
}

Result<int> ProcfsResolver::ParentPID(int pid) {
  ZV_ASSIGN_OR_RETURN(StatLine child, ReadStat(root_, pid));
  if (child.ppid > 0) {
    auto parent = ReadStat(root_, child.ppid);
    if (parent.ok() && parent->start > child.start)
      return Error::New(fmt::format("process {} was created after its recorded child {}: pid reuse", child.ppid, pid));
  }
  return child.ppid;
}

Result<ProcessFacts> ProcfsResolver::Facts(int pid) {
  ZV_ASSIGN_OR_RETURN(StatLine st, ReadStat(root_, pid));
  ProcessFacts f;
  f.session = st.session;
  std::string rel = std::to_string(pid) + "/status";
  ZV_ASSIGN_OR_RETURN(std::string text, ReadEntry(root_, rel));
  for (std::string_view line : strutil::Split(text, "\n")) {
    if (!strutil::HasPrefix(line, "Uid:")) continue;
    std::vector<std::string> ids = strutil::Fields(line.substr(4));
    char* end = nullptr;
    if (ids.empty()) break;
    long long uid = std::strtoll(ids[0].c_str(), &end, 10);
    if (*end == '\0' && uid >= 0) f.owner = uid;
    break;
  }
  if (f.owner < 0) return Error::New("no owner in " + root_ + "/" + rel);
  return f;
}

Result<std::string> ProcessWorkingDir(int pid) {
  ZV_ASSIGN_OR_RETURN(std::string path, ReadProcLink(std::to_string(pid) + "/cwd"));
  // A folder removed after the process entered it is in no project.
  if (strutil::HasSuffix(path, kDeletedSuffix) || !pathx::IsAbs(path))
    return Error::New(fmt::format("the working folder of process {} no longer exists", pid));
  return path;
}

namespace {
// The inode numbers the kernel gives its initial namespaces.
constexpr ino_t kInitialPIDNamespace = 0xEFFFFFFCU;
constexpr ino_t kInitialUserNamespace = 0xEFFFFFFDU;

// The process file system's ioctls that hand out a process's namespaces
// from a pidfd (Linux 6.11), with no path an agent could mount over.
constexpr unsigned long kPidfdGetMntNamespace = _IO(0xFF, 3);
constexpr unsigned long kPidfdGetPidNamespace = _IO(0xFF, 5);
constexpr unsigned long kPidfdGetUserNamespace = _IO(0xFF, 9);

std::string NamespaceText(const PIDNamespaceID& id) { return fmt::format("pid:[{}]", id.ino); }

// A namespace of this process as an open nsfs descriptor: through a pidfd
// where the kernel offers it, else through the checked /proc.
Result<int> OpenOwnNamespace(unsigned long request, const char* name) {
  long pidfd = ::syscall(SYS_pidfd_open, ::getpid(), 0);
  if (pidfd >= 0) {
    int ns = ::ioctl(static_cast<int>(pidfd), request, 0);
    int e = errno;
    ::close(static_cast<int>(pidfd));
    if (ns >= 0) return ns;
    if (e != ENOTTY && e != EINVAL && e != EOPNOTSUPP)
      return fsutil::NewPathError("ioctl", fmt::format("pidfd {} namespace", name), fsutil::Errno(e));
  }
  ZV_ASSIGN_OR_RETURN(int dir, OpenProcEntry(std::to_string(::getpid()) + "/ns", O_RDONLY | O_DIRECTORY));
  int ns = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  int e = errno;
  ::close(dir);
  if (ns < 0) return fsutil::NewPathError("open", fmt::format("/proc/{}/ns/{}", ::getpid(), name), fsutil::Errno(e));
  return ns;
}

Result<struct stat> StatOwnNamespace(unsigned long request, const char* name) {
  ZV_ASSIGN_OR_RETURN(int fd, OpenOwnNamespace(request, name));
  struct stat st {};
  int rc = ::fstat(fd, &st);
  int e = errno;
  ::close(fd);
  if (rc != 0) return fsutil::NewPathError("stat", fmt::format("{} namespace", name), fsutil::Errno(e));
  return st;
}

// Whether /proc shows this process's own PID namespace: a namespace made
// without mounting its own /proc shows the outer one, where the ids the walk
// reads name other processes.
Result<bool> ProcIsOwnNamespace() {
  ZV_ASSIGN_OR_RETURN(std::string self, ReadProcLink("self"));
  return self == std::to_string(::getpid());
}

// This process's namespaces as zv records them, and how far zv can trust
// them to end a walk.
struct HereNamespaces {
  PIDNamespaceID Pid;
  uint64_t Mount = 0, User = 0;
  std::string Boot;
  bool Host = false;          // the initial PID and user namespaces
  std::string Untrustworthy;  // why no record can make them trusted
};

Result<HereNamespaces> CurrentNamespaces() {
  HereNamespaces here;
  ZV_ASSIGN_OR_RETURN(struct stat user, StatOwnNamespace(kPidfdGetUserNamespace, "user"));
  ZV_ASSIGN_OR_RETURN(struct stat mnt, StatOwnNamespace(kPidfdGetMntNamespace, "mnt"));
  here.User = static_cast<uint64_t>(user.st_ino);
  here.Mount = static_cast<uint64_t>(mnt.st_ino);
  // Read as any file: a container runtime binds /proc/sys over, and a forged
  // boot only makes the mount record look stale, which the next operator's
  // walk records again.
  if (auto boot = fsutil::ReadFile("/proc/sys/kernel/random/boot_id"); boot.ok())
    here.Boot = std::string(strutil::TrimSpace(*boot));
  // In a user namespace somebody made (unshare -U, a rootless container)
  // the maker holds every capability, mounts included: what zv reads of the
  // processes above it says what that maker wants.
  if (user.st_ino != kInitialUserNamespace) {
    here.Untrustworthy = fmt::format(
        "this process runs in user namespace user:[{}], not the system's: whoever made it can change what zv reads "
        "of the processes above it, so zv cannot tell who started it",
        here.User);
    return here;
  }
  ZV_ASSIGN_OR_RETURN(int ns, OpenOwnNamespace(kPidfdGetPidNamespace, "pid"));
  struct stat st {};
  if (::fstat(ns, &st) != 0) {
    int e = errno;
    ::close(ns);
    return fsutil::NewPathError("stat", "pid namespace", fsutil::Errno(e));
  }
  here.Pid = PIDNamespaceID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), 0};
  // The host's own namespace: its first process is the system's init, which
  // no agent starts.
  if (st.st_ino == kInitialPIDNamespace) {
    ::close(ns);
    here.Host = true;
    return here;
  }
  // One owned by a user namespace somebody created may have been made by an
  // agent to hide what started it.
  int owner = ::ioctl(ns, NS_GET_USERNS);
  int e = errno;
  ::close(ns);
  if (owner < 0 && e != EPERM) return fsutil::NewPathError("ioctl NS_GET_USERNS", "pid namespace", fsutil::Errno(e));
  bool system_owned = owner >= 0 && ::fstat(owner, &st) == 0 && st.st_ino == kInitialUserNamespace;
  if (owner >= 0) ::close(owner);
  if (!system_owned) {
    here.Untrustworthy =
        "the walk reached the first process of a process namespace that a user made, which hides what started it";
    return here;
  }
  ZV_ASSIGN_OR_RETURN(bool own_proc, ProcIsOwnNamespace());
  if (!own_proc) {
    here.Untrustworthy = fmt::format(
        "this process runs in process namespace {} of its own while /proc shows another one, so the processes above "
        "it cannot be followed",
        NamespaceText(here.Pid));
    return here;
  }
  ZV_ASSIGN_OR_RETURN(std::string init, ReadProcText("1/stat"));
  size_t close = init.rfind(')');
  std::vector<std::string> f =
      close == std::string::npos ? std::vector<std::string>{} : strutil::Fields(std::string_view(init).substr(close + 1));
  char* end = nullptr;
  if (f.size() < 20 || (here.Pid.init_start = std::strtoull(f[19].c_str(), &end, 10), *end != '\0'))
    return Error::New("malformed /proc/1/stat");
  return here;
}

Result<std::string> HomeSecretsDir() {
  ZV_ASSIGN_OR_RETURN(std::string home, ZolvaneHome());
  return pathx::Join({home, "secrets"});
}

// Whether the home has a secrets folder and a record that lacks a namespace
// (or holds the mount namespace of an earlier boot).
bool HomeLacksNamespaces(const std::string& dir, const std::string& boot) {
  if (auto info = fsutil::Lstat(dir); !info.ok()) return false;
  auto recorded = RecordedNamespaces(dir);
  if (!recorded.ok()) return false;  // a damaged or refused key: its own refusal says so
  return !*recorded || !(*recorded)->Pid || !(*recorded)->Mount || (*recorded)->Boot != boot;
}

// Records the namespaces of an operator's run: only the system's PID and
// user namespaces, which no agent can make. Any other is recorded only by
// the operator's explicit command.
void RecordOperatorNamespaces() {
  auto dir = HomeSecretsDir();
  auto here = CurrentNamespaces();
  if (!dir.ok() || !here.ok() || !here->Host || !HomeLacksNamespaces(*dir, here->Boot)) return;
  (void)RecordNamespaces(*dir, HomeNamespaces{here->Pid, here->Mount, here->Boot});
}

bool WalkEndedClean(const Result<Identity>& id) {
  return !id.ok() && !errors::Is(id.error(), ErrParentWalkUnfinished()) &&
         (errors::Is(id.error(), ErrParentWalkEnded()) || errors::Is(id.error(), ErrNoPinnedAdapterAboveWrappers()));
}

// Why this process cannot follow its own tree at all: a /proc it cannot
// trust, a user namespace somebody made, or a mount namespace other than
// the one the home was set up in.
std::string TreeRefusal() {
  if (const ProcDescriptor& proc = VerifiedProc(); proc.Fd < 0) return proc.Refusal;
  auto here = CurrentNamespaces();
  if (!here.ok()) return fmt::format("the namespaces of this process cannot be read ({})", here.error().Message());
  if (here->User != kInitialUserNamespace) return here->Untrustworthy;
  auto dir = HomeSecretsDir();
  if (!dir.ok()) return "";
  auto recorded = RecordedNamespaces(*dir);
  // A record of an earlier boot names a namespace that no longer exists;
  // the operator's next run records the current one.
  if (!recorded.ok() || !*recorded || !(*recorded)->Mount || (*recorded)->Boot != here->Boot ||
      *(*recorded)->Mount == here->Mount)
    return "";
  return fmt::format(
      "this process runs in mount namespace mnt:[{}], not the one this home was set up in (mnt:[{}]): in a mount "
      "namespace of its own a process can put anything over what zv reads of the processes above it. Run zv from a "
      "session in the namespace this home was set up in",
      here->Mount, *(*recorded)->Mount);
}

}  // namespace

void SetUpHomeNamespaces(const ctx::Context& ctx) {
  auto dir = HomeSecretsDir();
  auto here = CurrentNamespaces();
  if (!dir.ok() || !here.ok() || !here->Host || !HomeLacksNamespaces(*dir, here->Boot)) return;
  // ResolveCaller records them when the walk finds the operator.
  (void)ResolveCaller(ctx);
}

Result<std::string> PIDNamespaceRefusal() {
  ZV_ASSIGN_OR_RETURN(HereNamespaces here, CurrentNamespaces());
  if (here.Host) return std::string();
  if (!here.Untrustworthy.empty()) return here.Untrustworthy;
  // Root makes a namespace of its own with one command (unshare -pf), as
  // a container runtime does: the only one trusted is the one the operator
  // named for this home.
  ZV_ASSIGN_OR_RETURN(std::string secrets_dir, HomeSecretsDir());
  ZV_ASSIGN_OR_RETURN(std::optional<HomeNamespaces> recorded, RecordedNamespaces(secrets_dir));
  if (recorded && recorded->Pid && *recorded->Pid == here.Pid) return std::string();
  if (!recorded || !recorded->Pid)
    return fmt::format("the walk reached the first process of process namespace {}, and this home has no process "
                       "namespace recorded: zv cannot see what started it and never takes such a namespace for the "
                       "operator's on its own. If you run zv inside a container, record it yourself from a terminal "
                       "you opened in it: zv secrets namespace --record '{}'",
                       NamespaceText(here.Pid), NamespaceText(here.Pid));
  return fmt::format("the walk reached the first process of process namespace {}, which is not the one this home was "
                     "set up in ({}): zv cannot see what started it, and any process running as root can make one. "
                     "Run zv from a session in the namespace this home was set up in",
                     NamespaceText(here.Pid), NamespaceText(*recorded->Pid));
}

Result<NamespaceView> CurrentNamespaceView() {
  NamespaceView v;
  ZV_ASSIGN_OR_RETURN(HereNamespaces here, CurrentNamespaces());
  v.Pid = NamespaceText(here.Pid);
  v.Mount = fmt::format("mnt:[{}]", here.Mount);
  v.Host = here.Host;
  v.Untrustworthy = here.Untrustworthy;
  ZV_ASSIGN_OR_RETURN(std::string dir, HomeSecretsDir());
  ZV_ASSIGN_OR_RETURN(std::optional<HomeNamespaces> recorded, RecordedNamespaces(dir));
  if (recorded && recorded->Pid) v.RecordedPid = NamespaceText(*recorded->Pid);
  if (recorded && recorded->Mount) v.RecordedMount = fmt::format("mnt:[{}]", *recorded->Mount);
  return v;
}

Error RecordNamedNamespace(const ctx::Context& ctx, const std::string& named) {
  ZV_ASSIGN_OR_RETURN(HereNamespaces here, CurrentNamespaces());
  if (here.Host)
    return Error::New("this process runs in the system's own process namespace, which needs no record: the operator's "
                      "runs there record it themselves");
  if (!here.Untrustworthy.empty()) return Error::New(fmt::format("this namespace cannot be recorded: {}", here.Untrustworthy));
  if (named != NamespaceText(here.Pid))
    return Error::New(fmt::format("this process runs in process namespace {}, not {}: name the namespace you are in",
                                  NamespaceText(here.Pid), named));
  ZV_ASSIGN_OR_RETURN(std::string dir, HomeSecretsDir());
  ZV_ASSIGN_OR_RETURN(std::optional<HomeNamespaces> recorded, RecordedNamespaces(dir));
  if (recorded && recorded->Pid && !(*recorded->Pid == here.Pid))
    return Error::New(fmt::format("this home was set up in process namespace {}; a record is never replaced",
                                  NamespaceText(*recorded->Pid)));
  // The walk still has to end at the first process of this namespace with
  // no agent on the way: an agent that made the namespace is above it, and
  // cannot be seen, but one inside it can.
  auto allowlist = AdapterAllowlist::Load();
  if (!allowlist.ok()) return allowlist.error();
  IdentityOptions o;
  o.allowlist = &*allowlist;
  o.namespace_refusal = [] { return Result<std::string>(std::string()); };
  auto id = ResolveCallerWith(ctx, o);
  if (!WalkEndedClean(id)) {
    if (id.ok()) return Error::New(fmt::format("{} is running above this process; only the operator records a namespace", id->Adapter));
    return Errorf("secrets: record the namespace: {}", id.error());
  }
  ZV_TRY_STATUS(fsutil::MkdirAll(dir, 0700));
  ZV_ASSIGN_OR_RETURN(bool wrote, RecordNamespaces(dir, HomeNamespaces{here.Pid, here.Mount, here.Boot}));
  (void)wrote;
  return {};
}

// ---- fingerprints ----

namespace {

struct CacheKey {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
  auto Tie() const { return std::tie(dev, ino, size, mtime_ns, ctime_ns); }
  bool operator<(const CacheKey& o) const { return Tie() < o.Tie(); }
  bool operator==(const CacheKey& o) const { return Tie() == o.Tie(); }
};

CacheKey KeyOf(const struct stat& st) {
  return CacheKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                  static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// The entries the disk cache keeps; an agent machine runs a handful of
// agent builds at a time.
constexpr size_t kDiskCacheEntries = 32;

std::mutex g_cache_mu;
std::map<CacheKey, std::string>& MemoryCache() {
  static auto* m = new std::map<CacheKey, std::string>();
  return *m;
}

std::vector<std::pair<CacheKey, std::string>> LoadDiskCache(const std::string& path) {
  std::vector<std::pair<CacheKey, std::string>> out;
  if (path.empty()) return out;
  auto text = ReadFileDirect(path);
  if (!text.ok()) return out;
  auto doc = json::Decode(*text);
  if (!doc.ok() || !doc->is_object()) return out;
  // Only a sealed cache is used: an entry written by hand could map another
  // binary to a granted fingerprint. Anything else is hashed afresh.
  if (!doc->Get(kIntegrityMember) || CheckStateDocument(pathx::Dir(path), *doc, path, "the fingerprint cache"))
    return out;
  const json::Value* list = doc->Get("entries");
  if (!list || !list->is_array()) return out;
  for (const json::Value& e : list->as_array()) {
    CacheKey k;
    int64_t dev = 0, ino = 0;
    if (!e.is_object()) continue;
    const json::Value *d = e.Get("dev"), *i = e.Get("ino"), *s = e.Get("size"), *m = e.Get("mtimeNs"),
                      *c = e.Get("ctimeNs");
    if (!d || !i || !s || !m || !c || !d->GetInt64(&dev) || !i->GetInt64(&ino) || !s->GetInt64(&k.size) ||
        !m->GetInt64(&k.mtime_ns) || !c->GetInt64(&k.ctime_ns))
      continue;
    k.dev = static_cast<uint64_t>(dev);
    k.ino = static_cast<uint64_t>(ino);
    std::string fp = e.GetString("fingerprint");
    if (!FingerprintValid(fp) || fp != NormalizeFingerprint(fp)) continue;
    out.emplace_back(k, fp);
  }
  return out;
}

void SaveDiskCache(const std::string& path, const std::vector<std::pair<CacheKey, std::string>>& entries) {
  json::Array list;
  size_t from = entries.size() > kDiskCacheEntries ? entries.size() - kDiskCacheEntries : 0;
  for (size_t n = from; n < entries.size(); ++n) {
    const auto& [k, fp] = entries[n];
    json::Object o;
    o.Set("dev", static_cast<long long>(k.dev));
    o.Set("ino", static_cast<long long>(k.ino));
    o.Set("size", static_cast<long long>(k.size));
    o.Set("mtimeNs", static_cast<long long>(k.mtime_ns));
    o.Set("ctimeNs", static_cast<long long>(k.ctime_ns));
    o.Set("fingerprint", fp);
    list.emplace_back(std::move(o));
  }
  json::Object doc;
  doc.Set("schemaVersion", 1);
  doc.Set("entries", json::Value(std::move(list)));
  if (fsutil::MkdirAll(pathx::Dir(path), 0700)) return;
  auto sealed = SealStateDocument(pathx::Dir(path), json::Value(std::move(doc)));
  if (!sealed.ok()) return;
  (void)fsutil::WriteFileAtomic(path, json::Compact(*sealed), 0600);  // a cache: best effort
}

std::optional<std::string> CachedFingerprint(const CacheKey& key, const std::string& disk) {
  {
    std::lock_guard<std::mutex> g(g_cache_mu);
    auto it = MemoryCache().find(key);
    if (it != MemoryCache().end()) return it->second;
  }
  for (const auto& [k, fp] : LoadDiskCache(disk))
    if (k == key) {
      std::lock_guard<std::mutex> g(g_cache_mu);
      MemoryCache()[key] = fp;
      return fp;
    }
  return std::nullopt;
}

void RememberFingerprint(const CacheKey& key, const std::string& fp, const std::string& disk) {
  {
    std::lock_guard<std::mutex> g(g_cache_mu);
    MemoryCache()[key] = fp;
  }
  if (disk.empty()) return;
  auto entries = LoadDiskCache(disk);
  std::erase_if(entries, [&](const auto& e) { return e.first == key; });
  entries.emplace_back(key, fp);
  SaveDiskCache(disk, entries);
}

// Hashes an open file through the cache. `shown` names the file in
// messages.
Result<std::string> HashOpenFile(int fd, const std::string& shown) {
  struct stat before {};
  if (::fstat(fd, &before) != 0)
    return Errorf("secrets: stat caller binary {}: {}", shown, fsutil::Errno(errno));
  CacheKey key = KeyOf(before);
  std::string disk = FingerprintCachePath();
  if (auto hit = CachedFingerprint(key, disk)) return *hit;
  digest::Sha256 h;
  // 64 KiB stays in the cache beside the digest state; 1 MiB reads measured
  // half as fast again.
  std::string buf(64 << 10, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("secrets: hash caller binary {}: {}", shown, fsutil::Errno(errno));
    }
    if (n == 0) break;
    h.Update(buf.data(), static_cast<size_t>(n));
  }
  std::string fp = "sha256:" + h.HexDigest();
  struct stat after {};
  // A file that changed while it was read is not remembered: its digest
  // may mix two contents.
  if (::fstat(fd, &after) == 0 && KeyOf(after) == key) RememberFingerprint(key, fp, disk);
  return fp;
}

Result<std::string> HashAt(const std::string& open_path, const std::string& shown) {
  int fd = ::open(open_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("secrets: open caller binary {}: {}", shown, fsutil::Errno(errno));
  auto r = HashOpenFile(fd, shown);
  ::close(fd);
  return r;
}

}  // namespace

std::string FingerprintCachePath() {
  auto home = ZolvaneHome();
  if (!home.ok()) return "";
  return pathx::Join({*home, "secrets", "caller-fingerprints.json"});
}

Result<std::string> HashExecutable(const std::string& path) { return HashAt(path, path); }

Result<std::string> HashRunningImage(int pid, const std::string& path_for_messages) {
  return HashAt("/proc/" + std::to_string(pid) + "/exe", path_for_messages);
}

// ---- the walk ----

namespace {

std::string WalkedText(const std::vector<int>& pids) {
  std::vector<std::string> parts;
  for (int p : pids) parts.push_back(std::to_string(p));
  return "[" + strutil::Join(parts, " ") + "]";
}

Result<Identity> Identify(int pid, const std::string& path, const std::string& adapter, std::vector<int> walked,
                          const IdentityOptions& o) {
  const TrustEntry* entry = o.allowlist->Entry(adapter);
  std::string expected;
  bool check = false;
  if (entry && !entry->Binaries.empty()) {
    auto covering = entry->Binary(path);
    if (!covering) {
      std::vector<std::string> shown;
      for (const std::string& p : entry->Paths()) shown.push_back(EscapeDisplayText(p));
      std::string pinned = shown.empty() ? "no usable path; run `zv secrets trust " + EscapeDisplayText(adapter) +
                                               " --refresh` in a terminal"
                                         : strutil::Join(shown, ", ");
      auto fp = o.hash(pid, path);
      Error cause = Errorf("{}: {} at {} (pinned: {})", ErrCallerPathNotPinned(), EscapeDisplayText(adapter),
                           EscapeDisplayText(path), pinned);
      return NewCallerIdentityError(cause, CallerRefusal{fp.ok() ? *fp : "", adapter, path});
    }
    if (!covering->Hash.empty()) {
      expected = covering->Hash;
      check = true;
    }
  }
  auto fp = o.hash(pid, path);
  if (!fp.ok()) return Errorf("{}: hash {}: {}", ErrCallerUnresolved(), path, fp.error());
  Identity id{pid, path, *fp, std::move(walked), adapter, entry != nullptr};
  if (check)
    if (Error e = id.Verify(expected)) return NewCallerIdentityError(e, CallerRefusal{*fp, adapter, path});
  return id;
}

}  // namespace

namespace {

Error Unfinished(const std::string& why, const std::vector<int>& walked) {
  return Error::Wrapping(fmt::format("{}: {} (walked pids {}); a process tree that cannot be followed to its start "
                                     "is refused like an agent",
                                     ErrParentWalkUnfinished().Message(), why, WalkedText(walked)),
                         {ErrParentWalkUnfinished(), ErrCallerUnresolved()});
}

}  // namespace

Result<Identity> ResolveCallerWith(const ctx::Context& ctx, const IdentityOptions& opts) {
  IdentityOptions o = opts;
  ProcfsResolver procfs;
  bool own_proc = !o.resolver;
  if (!o.resolver) o.resolver = &procfs;
  if (o.start_pid == 0) o.start_pid = static_cast<int>(::getppid());
  if (o.self_pid == 0) o.self_pid = static_cast<int>(::getpid());
  if (o.max_steps <= 0) o.max_steps = 4096;
  if (o.own_uid < 0) o.own_uid = static_cast<int64_t>(::getuid());
  if (!o.hash) o.hash = [](int pid, const std::string& path) { return HashRunningImage(pid, path); };
  if (!o.resolve_links) o.resolve_links = ResolveLinks;
  if (!o.namespace_refusal) o.namespace_refusal = PIDNamespaceRefusal;
  if (!o.allowlist) return Errorf("{}: no adapter allowlist was loaded", ErrCallerUnresolved());

  std::vector<int> walked;
  auto leader = [&](int pid) {
    auto f = o.resolver->Facts(pid);
    return f.ok() && f->session == pid;
  };
  auto foreign = [&](int pid) {
    auto f = o.resolver->Facts(pid);
    return f.ok() && f->owner >= 0 && f->owner != o.own_uid;
  };
  auto ended = [&](bool wrapper) {
    return Errorf("{} (walked pids {})", wrapper ? ErrNoPinnedAdapterAboveWrappers() : ErrParentWalkEnded(),
                  WalkedText(walked));
  };
  // The top of the PID namespace: init, or a process whose parent lies
  // outside the namespace (one a container runtime entered).
  auto top = [&](bool wrapper) -> Error {
    auto refusal = o.namespace_refusal();
    if (!refusal.ok())
      return Unfinished(fmt::format("whether this process namespace may end the walk cannot be told ({})",
                                    refusal.error().Message()),
                        walked);
    if (!refusal->empty()) return Unfinished(*refusal, walked);
    return ended(wrapper);
  };

  // The ids the walk reads name other processes in a /proc of another
  // namespace (one made without mounting its own).
  if (own_proc) {
    if (std::string why = TreeRefusal(); !why.empty()) return Unfinished(why, walked);
    auto same = ProcIsOwnNamespace();
    if (!same.ok())
      return Unfinished(fmt::format("whether /proc shows this process's namespace cannot be told ({})",
                                    same.error().Message()),
                        walked);
    if (!*same)
      return Unfinished("this process runs in a process namespace of its own while /proc shows another one, so the "
                        "processes above it cannot be followed",
                        walked);
  }
  // A parent outside this process's PID namespace reads as 0.
  if (o.start_pid <= 0) return top(false);
  int pid = o.start_pid;
  bool below_leads = leader(o.self_pid);  // the process just below pid leads its session
  bool wrapper = false;
  for (int steps = 0;; ++steps) {
    if (Error e = ctx.Err()) return e;
    if (pid == 1) return top(wrapper);
    if (steps >= o.max_steps)
      return Unfinished(fmt::format("more than {} processes above this one", o.max_steps), walked);
    auto exe = o.resolver->ExecPath(pid);
    if (!exe.ok()) {
      // Another account's process is beyond this user's reach, and so
      // beyond any agent running as this user: the walk has left the
      // user's processes. So has it at the unreadable session process that
      // a login service (sshd) keeps directly under itself and above the
      // session leader.
      if (foreign(pid)) return ended(wrapper);
      if (below_leads) {
        auto parent = o.resolver->ParentPID(pid);
        if (parent.ok() && foreign(*parent)) return ended(wrapper);
        if (parent.ok() && *parent == 1) return top(wrapper);
      }
      return Unfinished(fmt::format("process {} cannot be read ({})", pid, exe.error().Message()), walked);
    }
    walked.push_back(pid);
    // An image with no path left on disk (deleted after it started, or an
    // anonymous memory file) is judged by the path the kernel reports: its
    // name can still be an adapter's, and when it is not, it is no agent,
    // just as a renamed copy would not be.
    auto resolved = o.resolve_links(*exe);
    std::string path = resolved.ok() ? *resolved : *exe;
    if (auto adapter = o.allowlist->Match(path)) return Identify(pid, path, *adapter, walked, o);
    if (IsWrapperExec(path)) wrapper = true;
    auto parent = o.resolver->ParentPID(pid);
    if (!parent.ok())
      return Unfinished(fmt::format("the parent of process {} cannot be read ({})", pid, parent.error().Message()),
                        walked);
    if (*parent <= 0) return top(wrapper);
    below_leads = leader(pid);
    pid = *parent;
  }
}

Result<Identity> ResolveCaller(const ctx::Context& ctx) {
  auto allowlist = AdapterAllowlist::Load();
  if (!allowlist.ok()) return allowlist.error();
  IdentityOptions o;
  o.allowlist = &*allowlist;
  auto id = ResolveCallerWith(ctx, o);
  if (!id.ok()) RecordRefusedCaller(allowlist->TrustPath(), id.error());
  // A walk that found the operator in the system's namespaces sets the home
  // up there; no other run does.
  if (WalkEndedClean(id)) RecordOperatorNamespaces();
  return id;
}

}  // namespace zv::secrets
