// The POSIX implementation of the hand-off slot: the whole staged hand-off
// and the lifecycle re-execution run on it with real processes.
#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "platform/lockhome/lockhome.h"
#include "platform/procx/liveness.h"
#include "state/binaryupdate/handoff_internal.h"
#include "state/binaryupdate/handoff_os.h"
#include "state/binaryupdate/target.h"

extern char** environ;

namespace zv::binaryupdate {

namespace {

Error SysErr(std::string op, const std::string& path, int code) {
  return fsutil::NewPathError(std::move(op), path, fsutil::Errno(code));
}

class PosixNewFile : public NewFile {
 public:
  explicit PosixNewFile(fsutil::File f) : f_(std::move(f)) {}
  Error Write(std::string_view data) override { return f_.Write(data); }
  Error Sync() override { return f_.Sync(); }
  Error Close() override { return f_.is_open() ? f_.Close() : Error(); }

 private:
  fsutil::File f_;
};

Result<CreatedFile> CreateExclusive(const std::string& dir, std::string_view prefix,
                                    std::string_view suffix, uint32_t mode) {
  ZV_ASSIGN_OR_RETURN(fsutil::Root root, fsutil::Root::Open(dir));
  std::random_device rd;
  for (int i = 0; i < 10000; ++i) {
    const std::string name =
        fmt::format("{}{}{}", prefix, static_cast<uint32_t>(rd()), suffix);
    auto f = root.OpenFile(name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, mode);
    if (!f.ok()) {
      if (fsutil::IsExist(f.error())) continue;
      return f.error();
    }
    // The mode exactly, whatever the umask.
    if (Error e = f->Chmod(mode)) {
      (void)f->Close();
      (void)root.Remove(name);
      return e;
    }
    return CreatedFile{pathx::Join({dir, name}), std::make_unique<PosixNewFile>(std::move(*f))};
  }
  return Error::New(fmt::format("no free name {}*{} in {}", prefix, suffix, dir));
}

// Formerly syncDir.
Error SyncDir(const fsutil::Root& dir) {
  if (::fsync(dir.fd()) != 0) return SysErr("fsync", dir.Name(), errno);
  return {};
}

Error MoveNoReplace(const std::string& from, const std::string& to) {
  ZV_ASSIGN_OR_RETURN(fsutil::Root src, fsutil::Root::Open(pathx::Dir(from)));
  ZV_ASSIGN_OR_RETURN(fsutil::Root dst, fsutil::Root::Open(pathx::Dir(to)));
  ZV_TRY_STATUS(fsutil::RenameNoReplaceBetween(src, pathx::Base(from), dst, pathx::Base(to)));
  // On disk before the move counts as done, as MOVEFILE_WRITE_THROUGH.
  ZV_TRY_STATUS(SyncDir(dst));
  if (pathx::Dir(from) != pathx::Dir(to)) ZV_TRY_STATUS(SyncDir(src));
  return {};
}

Result<UpdateLock> LockByte(const ctx::Context& ctx, const std::string& path, bool blocking) {
  lockhome::AcquireOptions o;
  o.byte_range = true;
  o.no_follow = true;
  // Blocking: as long as another holder keeps it, or the context lives.
  const std::chrono::nanoseconds limit =
      blocking ? std::chrono::nanoseconds(std::chrono::hours(24 * 365 * 50))
               : std::chrono::nanoseconds(0);
  auto lock = lockhome::AcquirePath(ctx, path, limit, o);
  if (!lock.ok()) {
    const std::string& m = lock.error().Message();
    if (strutil::HasPrefix(m, "lockhome: open:") || strutil::HasPrefix(m, "lockhome: mkdir:"))
      return Error::Wrapping(m, {ErrLockFileOpen(), lock.error()});
    return lock.error();
  }
  auto held = std::make_shared<lockhome::Lock>(std::move(*lock));
  return UpdateLock([held] { (void)held->Unlock(); });
}

// Reaps a released child on a thread of its own, so it never lingers as a
// zombie of a process that lives on.
void ReapLater(pid_t pid) {
  std::thread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

Result<pid_t> SpawnDetached(const std::string& exe, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return SysErr("spawn", exe, rc);
  return pid;
}

// Formerly startDetached.
Result<DetachedProcess> StartDetached(const std::string& exe,
                                      const std::vector<std::string>& argv) {
  ZV_ASSIGN_OR_RETURN(pid_t pid, SpawnDetached(exe, argv));
  DetachedProcess p;
  p.pid = pid;
  p.terminate = [pid] {
    (void)::kill(pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  };
  p.release = [pid] { ReapLater(pid); };
  return p;
}

// Formerly waitForExit.
Error WaitForExit(int64_t pid, const std::function<Error()>& opened) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) {
    if (errno == ESRCH) return opened();
    return Errorf("binaryupdate: open parent process: {}", SysErr("pidfd_open", std::to_string(pid), errno));
  }
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  ZV_TRY_STATUS(opened());
  struct pollfd p {};
  p.fd = fd;
  p.events = POLLIN;
  for (;;) {
    const int n = ::poll(&p, 1, -1);
    if (n > 0) return {};
    if (n < 0 && errno != EINTR)
      return Errorf("binaryupdate: wait for parent process: {}",
                    SysErr("poll", std::to_string(pid), errno));
  }
}

void StartDesktop(const std::string& exe) {
  auto pid = SpawnDetached(exe, {exe});
  if (pid.ok()) ReapLater(*pid);
}

// ---- the re-execution ----------------------------------------------------------

// A process group standing in for a kill-on-close job: the child leads it,
// what it starts stays in it, and the group is killed when it is closed.
// The child gets the terminal's foreground while it runs, so that it reads
// the terminal and receives its Ctrl-C as if started directly.
class PosixKillGroup : public KillGroup {
 public:
  ~PosixKillGroup() override { Close(); }
  Error Assign(int64_t pid) override {
    if (::setpgid(static_cast<pid_t>(pid), static_cast<pid_t>(pid)) != 0)
      return SysErr("setpgid", std::to_string(pid), errno);
    pgid_ = static_cast<pid_t>(pid);
    if (::isatty(STDIN_FILENO) && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp())
      foreground_ = ::tcsetpgrp(STDIN_FILENO, pgid_) == 0;
    return {};
  }
  void Interrupt() override {
    if (pgid_ > 0) (void)::killpg(pgid_, SIGINT);
  }
  void Terminate(int) override {
    if (pgid_ > 0) (void)::killpg(pgid_, SIGKILL);
  }
  void Close() override {
    if (!foreground_) return;
    foreground_ = false;
    // Taking the terminal back from the background raises SIGTTOU.
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &old);
    (void)::tcsetpgrp(STDIN_FILENO, ::getpgrp());
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

 private:
  pid_t pgid_ = 0;
  bool foreground_ = false;
};

// The child stops itself before it runs any of the new program, so the
// parent can put it in the group first; it dies with the parent.
// Formerly startSuspended.
Result<int64_t> StartSuspended(const std::string& exe, const std::vector<std::string>& argv_in,
                               const std::vector<std::string>& env_in) {
  if (::access(exe.c_str(), X_OK) != 0) return SysErr("exec", exe, errno);
  std::vector<char*> argv, envp;
  for (const std::string& a : argv_in) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env_in) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return SysErr("fork", exe, errno);
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::raise(SIGSTOP);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int st = 0;
  for (;;) {
    if (::waitpid(pid, &st, WUNTRACED) >= 0) break;
    if (errno != EINTR) return SysErr("wait", exe, errno);
  }
  if (!WIFSTOPPED(st)) return Error::New(fmt::format("{} ended before it started", exe));
  return static_cast<int64_t>(pid);
}

Result<std::optional<ChildExit>> WaitChild(int64_t pid_in, std::chrono::milliseconds limit) {
  const pid_t pid = static_cast<pid_t>(pid_in);
  // The child's descriptor turns readable when it ends; without one (an
  // old kernel) the wait is a plain pause.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(limit.count())) < 0 && errno == EINTR) {
    }
    ::close(fd);
  } else if (errno != ESRCH) {
    std::this_thread::sleep_for(limit);
  }
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0) break;
    if (errno != EINTR) return SysErr("wait", std::to_string(pid), errno);
  }
  if (info.si_pid == 0) return std::optional<ChildExit>();
  // Before the child is reaped its id cannot name another group: what it
  // left in its group ends with it, as a closing job ends its processes.
  (void)::killpg(pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  ChildExit out;
  if (WIFEXITED(st)) {
    out.exited = true;
    out.code = WEXITSTATUS(st);
  }
  return std::optional<ChildExit>(out);
}

// Formerly `exitProcess`.
void FlushAndExit(int code) {
  std::fflush(nullptr);
  std::exit(code);
}

}  // namespace

Result<std::string> RunningExecutable() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Error::New(fmt::format("readlink /proc/self/exe: {}", std::strerror(errno)));
  return std::string(buf, static_cast<size_t>(n));
}

HandoffOS PlatformHandoffOS() {
  HandoffOS os;
#if defined(__APPLE__)
  os.os = "darwin";
#else
  os.os = "linux";
#endif
  os.createExclusive = CreateExclusive;
  os.moveNoReplace = MoveNoReplace;
  os.lockByte = LockByte;
  os.startDetached = StartDetached;
  os.waitForExit = WaitForExit;
  os.pidAlive = procx::ProcessAlive;
  os.currentPID = [] { return static_cast<int64_t>(::getpid()); };
  os.executable = RunningExecutable;
  os.startDesktop = StartDesktop;
  os.pause = [](const ctx::Context& ctx, std::chrono::milliseconds d) { return ctx.SleepFor(d); };
  os.now = TimePoint::Now;
  return os;
}

ReexecOS PlatformReexecOS() {
  ReexecOS os;
  os.createKillOnCloseGroup = []() -> Result<std::unique_ptr<KillGroup>> {
    return std::unique_ptr<KillGroup>(std::make_unique<PosixKillGroup>());
  };
  os.startSuspended = StartSuspended;
  os.resume = [](int64_t pid) -> Error {
    if (::kill(static_cast<pid_t>(pid), SIGCONT) != 0)
      return SysErr("resume", std::to_string(pid), errno);
    return {};
  };
  os.kill = [](int64_t pid) { (void)::kill(static_cast<pid_t>(pid), SIGKILL); };
  os.wait = WaitChild;
  os.exit = FlushAndExit;
  return os;
}

}  // namespace zv::binaryupdate

#endif  // _WIN32
