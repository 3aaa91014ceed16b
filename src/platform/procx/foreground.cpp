#include "platform/procx/foreground.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/strutil/strutil.h"

namespace zv::procx {

namespace {

// The program a termination or hang-up is passed on to, and the signals
// that arrived before its pid was known (passed on as soon as it is).
std::atomic<pid_t> g_child{0};
std::atomic<int> g_early_term{0};
std::atomic<int> g_early_hup{0};
// One foreground program at a time: the handlers are process-wide.
std::mutex g_foreground_mu;
// With an on_signal hook, the handlers only write the signal here and the
// relay loop decides: two bytes, the signal and whether the terminal sent it.
std::atomic<int> g_signal_pipe{-1};

void OnHooked(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  const int code = info != nullptr ? info->si_code : SI_KERNEL;
  const bool user = code == SI_USER || code == SI_QUEUE || code == SI_TKILL;
  const unsigned char rec[2] = {static_cast<unsigned char>(sig), static_cast<unsigned char>(user ? 0 : 1)};
  const int fd = g_signal_pipe.load();
  if (fd >= 0) {
    ssize_t w = ::write(fd, rec, sizeof rec);
    (void)w;
  }
  errno = saved;
}

// The records the child writes on its status pipe: a start warning (the
// program still runs) or the exec failure (it does not).
enum ChildNote : int { kExecFailed = 0, kNiceRefused = 1, kIOPrioRefused = 2 };

// ioprio_set(2) has no libc wrapper: who = process, class idle.
constexpr int kIOPrioWhoProcess = 1;
constexpr int kIOPrioClassIdle = 3;
constexpr int kIOPrioClassShift = 13;

void OnForwarded(int sig) {
  const int saved = errno;
  pid_t p = g_child.load();
  if (p > 0)
    ::kill(p, sig);
  else
    (sig == SIGTERM ? g_early_term : g_early_hup).store(1);
  errno = saved;
}

// The terminal already gave the program its own interrupt; zv keeps
// running until the program has ended. A handler rather than SIG_IGN, so
// the program does not inherit an ignored interrupt.
void OnInterrupt(int) {}

class Handlers {
 public:
  explicit Handlers(bool hooked) {
    if (hooked) {
      struct sigaction h {};
      h.sa_sigaction = OnHooked;
      sigemptyset(&h.sa_mask);
      h.sa_flags = SA_RESTART | SA_SIGINFO;
      ::sigaction(SIGINT, &h, &old_int_);
      ::sigaction(SIGTERM, &h, &old_term_);
      ::sigaction(SIGHUP, &h, &old_hup_);
      return;
    }
    struct sigaction fwd {}, intr{};
    fwd.sa_handler = OnForwarded;
    sigemptyset(&fwd.sa_mask);
    fwd.sa_flags = SA_RESTART;
    intr.sa_handler = OnInterrupt;
    sigemptyset(&intr.sa_mask);
    intr.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &intr, &old_int_);
    ::sigaction(SIGTERM, &fwd, &old_term_);
    ::sigaction(SIGHUP, &fwd, &old_hup_);
  }
  ~Handlers() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    ::sigaction(SIGHUP, &old_hup_, nullptr);
  }

 private:
  struct sigaction old_int_ {}, old_term_{}, old_hup_{};
};

// SIGPIPE stays blocked on this thread while output is relayed, so a
// closed destination fails the write instead of ending zv; one such signal
// raised meanwhile is taken off the pending set before the mask returns.
class PipeSignalBlocked {
 public:
  PipeSignalBlocked() {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    already_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only_, &old_);
  }
  ~PipeSignalBlocked() {
    if (!already_) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_only_, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_only_{}, old_{};
  bool already_ = false;
};

void CloseAll(std::initializer_list<int> fds) {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

int OpenPidFD(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

constexpr int kPipeBytes = 1 << 20;
constexpr size_t kReadChunk = 256 * 1024;

}  // namespace

Result<ForegroundExit> RunForeground(const ForegroundSpec& spec) {
  std::lock_guard<std::mutex> one(g_foreground_mu);
  if (spec.argv.empty()) return Error::New("exec: no argument vector");
  int out[2] = {-1, -1}, err[2] = {-1, -1}, status[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0) {
    const int e = errno;
    CloseAll({out[0], out[1], err[0], err[1], status[0], status[1]});
    return Error::New(fmt::format("pipe: {}", std::strerror(e)));
  }
  // Larger pipes mean fewer wake-ups per megabyte of relayed output.
  ::fcntl(out[0], F_SETPIPE_SZ, kPipeBytes);
  ::fcntl(err[0], F_SETPIPE_SZ, kPipeBytes);

  std::vector<std::string> argv_s = spec.argv, env_s = spec.env;
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int sigpipe[2] = {-1, -1};
  if (spec.on_signal) {
    if (::pipe2(sigpipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      const int e = errno;
      CloseAll({out[0], out[1], err[0], err[1], status[0], status[1]});
      return Error::New(fmt::format("pipe: {}", std::strerror(e)));
    }
    g_signal_pipe.store(sigpipe[1]);
  }
  struct SignalPipeClosed {
    int* Fds;
    ~SignalPipeClosed() {
      g_signal_pipe.store(-1);
      CloseAll({Fds[0], Fds[1]});
    }
  } sigpipe_closed{sigpipe};
  const pid_t parent = ::getpid();
  g_early_term.store(0);
  g_early_hup.store(0);
  Handlers handlers(static_cast<bool>(spec.on_signal));
  PipeSignalBlocked pipe_blocked;
  pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    CloseAll({out[0], out[1], err[0], err[1], status[0], status[1]});
    return Error::New(fmt::format("fork: {}", std::strerror(e)));
  }
  if (pid == 0) {
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) ::signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!spec.inherit_output) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
    }
    auto note = [&](int kind, int code) {
      const int rec[2] = {kind, code};
      ssize_t w = ::write(status[1], rec, sizeof rec);
      (void)w;
    };
    if (spec.parent_death_term) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // zv may have died between the fork and the prctl.
      if (::getppid() != parent) _exit(128 + SIGTERM);
    }
    if (spec.low_priority) {
      if (::setpriority(PRIO_PROCESS, 0, 10) != 0) note(kNiceRefused, errno);
      if (::syscall(SYS_ioprio_set, kIOPrioWhoProcess, 0, kIOPrioClassIdle << kIOPrioClassShift) != 0)
        note(kIOPrioRefused, errno);
    }
    int e = 0;
    if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) {
      e = errno;
    } else {
      if (spec.exec_fd >= 0)
        ::syscall(SYS_execveat, spec.exec_fd, "", argv.data(), envp.data(), AT_EMPTY_PATH);
      else
        ::execve(spec.program.c_str(), argv.data(), envp.data());
      e = errno;
    }
    note(kExecFailed, e);
    _exit(127);
  }
  g_child.store(pid);
  if (g_early_term.exchange(0)) ::kill(pid, SIGTERM);
  if (g_early_hup.exchange(0)) ::kill(pid, SIGHUP);
  CloseAll({out[1], err[1], status[1]});

  int exec_errno = 0;
  bool exec_failed = false;
  std::vector<std::string> warnings;
  for (;;) {
    int rec[2] = {0, 0};
    ssize_t got = ::read(status[0], rec, sizeof rec);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof rec)) break;
    if (rec[0] == kExecFailed) {
      exec_failed = true;
      exec_errno = rec[1];
    } else if (rec[0] == kNiceRefused) {
      warnings.push_back(fmt::format("low CPU priority not applied: {}", std::strerror(rec[1])));
    } else if (rec[0] == kIOPrioRefused) {
      warnings.push_back(fmt::format("low I/O priority not applied: {}", std::strerror(rec[1])));
    }
  }
  ::close(status[0]);
  if (exec_failed) {
    CloseAll({out[0], err[0]});
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    g_child.store(0);
    return Error::New(fmt::format("exec {}: {}", strutil::Quote(spec.program), std::strerror(exec_errno)));
  }

  if (spec.inherit_output) {
    CloseAll({out[0], err[0]});
    out[0] = err[0] = -1;
  }
  if (spec.on_started) spec.on_started(static_cast<int>(pid), warnings);
  int pidfd = OpenPidFD(pid);
  ForegroundExit res;
  bool exited = false;
  int wstatus = 0;
  ctx::Clock::time_point drain_until{};
  std::string buf(kReadChunk, '\0');
  int out_fd = out[0], err_fd = err[0];
  auto reap = [&](int flags) {
    for (;;) {
      pid_t w = ::waitpid(pid, &wstatus, flags);
      if (w < 0 && errno == EINTR) continue;
      if (w == pid) {
        exited = true;
        drain_until = ctx::Clock::now() + spec.exit_drain;
      }
      return;
    }
  };
  while (true) {
    if (!exited && pidfd < 0) reap(WNOHANG);
    if (exited && out_fd < 0 && err_fd < 0) break;
    int timeout_ms = -1;
    if (exited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drain_until - ctx::Clock::now()).count();
      if (left <= 0) {
        res.drain_expired = true;
        break;
      }
      timeout_ms = static_cast<int>(left);
    } else if (pidfd < 0) {
      timeout_ms = 50;
    }
    pollfd fds[4];
    nfds_t n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (!exited && pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    if (!exited && sigpipe[0] >= 0) fds[n++] = {sigpipe[0], POLLIN, 0};
    if (n == 0) {
      reap(0);
      continue;
    }
    int ready = ::poll(fds, n, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      // Nothing more can be read; the program is still waited for.
      CloseAll({out_fd, err_fd});
      out_fd = err_fd = -1;
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == pidfd) {
        reap(0);
        continue;
      }
      if (fds[i].fd == sigpipe[0]) {
        unsigned char rec[2];
        while (::read(sigpipe[0], rec, sizeof rec) == static_cast<ssize_t>(sizeof rec)) {
          if (spec.on_signal(rec[0], rec[1] != 0)) ::kill(pid, rec[0]);
        }
        continue;
      }
      const bool is_out = fds[i].fd == out_fd;
      int& fd = is_out ? out_fd : err_fd;
      ssize_t r = ::read(fd, buf.data(), buf.size());
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      bool keep = r > 0;
      if (keep && spec.on_output)
        keep = spec.on_output(is_out ? OutputStream::Stdout : OutputStream::Stderr,
                              std::string_view(buf.data(), static_cast<size_t>(r)));
      if (!keep) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  CloseAll({out_fd, err_fd, pidfd});
  if (!exited) reap(0);
  g_child.store(0);
  if (WIFEXITED(wstatus)) {
    res.exit_code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    res.signal = WTERMSIG(wstatus);
    res.exit_code = 128 + res.signal;
  }
  return res;
}

}  // namespace zv::procx
