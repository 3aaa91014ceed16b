#include "platform/procx/procx.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <dirent.h>
#include <sys/prctl.h>
#endif

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/procx/pause.h"

extern char** environ;

namespace zv::procx {

namespace {

// Writes to the child's standard input without letting a child that exits
// unread raise SIGPIPE in this process (which would end it): the signal is
// blocked for this thread during the write, and one the write caused is
// taken off the pending set before the mask is restored. The write then
// fails with EPIPE like any other closed pipe.
ssize_t WriteWithoutSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t w = ::write(fd, data, n);
  const int saved = errno;
  if (w < 0 && saved == EPIPE && !already_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

bool IsExecutableFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

void Append(std::string& dst, bool& truncated, const char* buf, size_t n, size_t cap) {
  if (dst.size() >= cap) {
    if (n) truncated = true;
    return;
  }
  size_t room = cap - dst.size();
  if (n > room) {
    dst.append(buf, room);
    truncated = true;
  } else {
    dst.append(buf, n);
  }
}

// Keeps what fits of the shared budget `left` and spends it.
void AppendShared(std::string& dst, bool& truncated, size_t& left, const char* buf, size_t n) {
  const size_t keep = n < left ? n : left;
  if (keep < n) truncated = true;
  dst.append(buf, keep);
  left -= keep;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    case SIGPIPE: return "broken pipe";
    default: return nullptr;
  }
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) return name;
    return Error::New(fmt::format("exec: {}: executable file not found", strutil::Quote(name)));
  }
  for (const std::string& dir : strutil::Split(env::Get("PATH"), ":")) {
    if (dir.empty() || dir == ".") continue;
    std::string cand = dir + "/" + name;
    if (IsExecutableFile(cand)) return cand;
  }
  return Error::New(fmt::format("exec: {}: executable file not found in $PATH", strutil::Quote(name)));
}


namespace {

// Waits for pid to end without reaping it: until it is reaped its id cannot
// be handed to a new process, so the group kill that follows reaches only
// what the child left behind, never a stranger that inherited the number.
bool ExitedUnreaped(pid_t pid, bool block) {
  siginfo_t info{};
  const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) != 0) {
    if (errno != EINTR) return true;  // nothing left to wait for
  }
  return info.si_pid == pid;
}

}  // namespace

void KillTree(int pid) {
  if (pid <= 0) return;
#ifdef __linux__
  // Each process is stopped before its children are read, so none of the
  // walked ones can start another behind the walk.
  std::vector<int> order;
  std::set<int> seen;
  std::vector<int> stack{pid};
  while (!stack.empty()) {
    const int p = stack.back();
    stack.pop_back();
    if (!seen.insert(p).second) continue;
    ::kill(p, SIGSTOP);
    order.push_back(p);
    for (int c : TaskChildren(p)) stack.push_back(c);
  }
  // Descendants first: a subreaper killed early would hand its orphans to
  // init, out of reach.
  for (auto it = order.rbegin(); it != order.rend(); ++it) ::kill(*it, SIGKILL);
#else
  ::kill(pid, SIGKILL);
#endif
}

std::string DescribeExit(const RunOutput& out, std::chrono::milliseconds timeout) {
  if (out.timed_out) {
    auto ms = timeout.count();
    if (ms % 1000 == 0) return fmt::format("timed out after {}s", ms / 1000);
    return fmt::format("timed out after {}ms", ms);
  }
  if (out.signal) {
    const char* n = SignalName(out.signal);
    return n ? fmt::format("signal: {}", n) : fmt::format("signal: {}", out.signal);
  }
  return fmt::format("exit status {}", out.exit_code);
}

struct Child::State {
  ctx::Context ctx = ctx::Context::Background();
  RunSpec spec;
  pid_t pid = -1;
  int in_fd = -1, out_fd = -1, err_fd = -1;
  ctx::Clock::time_point deadline;
  bool waited = false;
};

Child::Child() = default;
Child::Child(std::unique_ptr<State> state) : s_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Child dropped(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}

Child::~Child() {
  if (!s_ || s_->waited || s_->pid <= 0) return;
  for (int fd : {s_->in_fd, s_->out_fd, s_->err_fd})
    if (fd >= 0) ::close(fd);
  ::kill(-s_->pid, SIGKILL);
  ::kill(s_->pid, SIGKILL);
  ::waitpid(s_->pid, nullptr, 0);
}

Result<Child> Start(const ctx::Context& ctx, const RunSpec& spec) {
  std::string program = spec.program;
  if (program.find('/') == std::string::npos) {
    auto found = LookPath(program);
    if (!found.ok()) return found.error();
    program = found.value();
  }
  if (Error e = ctx.Err()) return e;

  int in[2], out[2], err[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0) return Error::New(fmt::format("pipe: {}", std::strerror(errno)));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return Error::New(fmt::format("pipe: {}", std::strerror(errno)));
  }
  bool separate_err = !spec.combine_output && !spec.discard_stderr;
  if (separate_err && ::pipe2(err, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return Error::New(fmt::format("pipe: {}", std::strerror(errno)));
  }

  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  for (const auto& a : spec.args) argv_s.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  std::vector<char*> envp;
  if (spec.env) {
    env_s = *spec.env;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  // A pipe that reports exec failure: closed by exec on success.
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      if (fd >= 0) ::close(fd);
    return Error::New(fmt::format("pipe: {}", std::strerror(errno)));
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], status_pipe[0], status_pipe[1]})
      if (fd >= 0) ::close(fd);
    return Error::New(fmt::format("fork: {}", std::strerror(e)));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
#ifdef __linux__
    // Kept across execve: orphans of the program's descendants stay in its
    // tree, where KillTree finds them.
    if (spec.kill_tree) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
    // Restore default signal handling for the program.
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    if (spec.combine_output) {
      ::dup2(out[1], 2);
    } else if (spec.discard_stderr) {
      int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) ::dup2(devnull, 2);
    } else {
      ::dup2(err[1], 2);
    }
    if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) {
      int e = errno;
      ssize_t w = ::write(status_pipe[1], &e, sizeof e);
      (void)w;
      _exit(127);
    }
    if (spec.env)
      ::execve(program.c_str(), argv.data(), envp.data());
    else
      ::execve(program.c_str(), argv.data(), environ);
    int e = errno;
    ssize_t w = ::write(status_pipe[1], &e, sizeof e);
    (void)w;
    _exit(127);
  }
  ::setpgid(pid, pid);
  ::close(in[0]);
  ::close(out[1]);
  if (separate_err) ::close(err[1]);
  ::close(status_pipe[1]);

  int exec_errno = 0;
  ssize_t got = ::read(status_pipe[0], &exec_errno, sizeof exec_errno);
  ::close(status_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    ::close(in[1]);
    ::close(out[0]);
    if (separate_err) ::close(err[0]);
    ::waitpid(pid, nullptr, 0);
    return Error::New(fmt::format("exec {}: {}", strutil::Quote(program), std::strerror(exec_errno)));
  }

  auto state = std::make_unique<Child::State>();
  state->ctx = ctx;
  state->spec = spec;
  state->pid = pid;
  state->in_fd = in[1];
  state->out_fd = out[0];
  state->err_fd = separate_err ? err[0] : -1;
  state->deadline = spec.timeout == kNoTimeout ? ctx::Clock::time_point::max()
                                               : ctx::Clock::now() + spec.timeout;
  if (auto cd = ctx.Deadline(); cd && *cd < state->deadline) state->deadline = *cd;
  return Child(std::move(state));
}

RunOutput Child::Wait() {
  RunOutput res;
  if (!s_ || s_->waited) return res;
  s_->waited = true;
  const RunSpec& spec = s_->spec;
  const ctx::Context& ctx = s_->ctx;
  const pid_t pid = s_->pid;
  const auto deadline = s_->deadline;
  // Feed standard input without blocking on a child that never reads it.
  size_t in_off = 0;
  int& in_fd = s_->in_fd;
  int held_in = -1;
  if (spec.stdin_data.empty() && spec.hold_stdin) {
    held_in = in_fd;
    in_fd = -1;
  } else if (spec.stdin_data.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  }

  int& out_fd = s_->out_fd;
  int& err_fd = s_->err_fd;
  bool exited = false;
  int wstatus = 0;
  char buf[16384];
  size_t shared_left = spec.shared_output_cap.value_or(0);
  const auto drain_after_exit = spec.wait_grace.value_or(spec.exit_drain);
  // After the child exits, descendants may keep the pipes open; stop
  // reading shortly after instead of waiting for them.
  std::optional<ctx::Clock::time_point> drain_until;
  // Set once the program was asked to stop and given term_grace to do so.
  std::optional<ctx::Clock::time_point> kill_at;
  int closed_wait_us = 500;

  while (out_fd >= 0 || err_fd >= 0 || !exited) {
    if (!exited) {
      if (ExitedUnreaped(pid, false)) {
        exited = true;
        drain_until = ctx::Clock::now() + drain_after_exit;
      }
    }
    auto now = ctx::Clock::now();
    bool cancelled = ctx.Done() && !exited;
    if ((now >= deadline || cancelled) && !exited && !kill_at && spec.term_grace) {
      res.timed_out = true;
      ::kill(-pid, SIGTERM);
      ::kill(pid, SIGTERM);
      kill_at = now + *spec.term_grace;
    }
    const bool grace_over = kill_at && now >= *kill_at;
    if ((grace_over || (!kill_at && (now >= deadline || cancelled))) && !exited) {
      res.timed_out = true;
      if (spec.kill_tree) KillTree(pid);
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ExitedUnreaped(pid, true);
      exited = true;
      // Read what is already buffered, no more, unless a grace was asked.
      drain_until = now + spec.wait_grace.value_or(std::chrono::milliseconds(0));
    }
    if (exited && out_fd < 0 && err_fd < 0) break;
    if (exited && drain_until && now > *drain_until) break;

    std::vector<pollfd> fds;
    if (out_fd >= 0) fds.push_back({out_fd, POLLIN, 0});
    if (err_fd >= 0) fds.push_back({err_fd, POLLIN, 0});
    if (in_fd >= 0) fds.push_back({in_fd, POLLOUT, 0});
    int wait_ms = exited ? 20 : 10;
    if (fds.empty()) {
      // The pipes usually close just before the child becomes reapable:
      // look again soon, then back off, so a short program costs no fixed
      // 10 ms while a long one with closed pipes still wakes rarely.
      ::usleep(static_cast<useconds_t>(closed_wait_us));
      closed_wait_us = std::min(closed_wait_us * 2, wait_ms * 1000);
      continue;
    }
    int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    for (auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in_fd) {
        ssize_t w = WriteWithoutSigpipe(in_fd, spec.stdin_data.data() + in_off,
                                        spec.stdin_data.size() - in_off);
        if (w > 0) in_off += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) in_off = spec.stdin_data.size();
        if (p.revents & (POLLERR | POLLHUP)) {
          ::close(in_fd);
          in_fd = -1;
        } else if (in_off >= spec.stdin_data.size()) {
          if (spec.hold_stdin) {
            held_in = in_fd;  // kept open, no longer polled
          } else {
            ::close(in_fd);
          }
          in_fd = -1;
        }
        continue;
      }
      ssize_t r = ::read(p.fd, buf, sizeof buf);
      if (r > 0) {
        const bool is_out = p.fd == out_fd;
        if (spec.on_output)
          spec.on_output(is_out ? OutputStream::Stdout : OutputStream::Stderr,
                         std::string_view(buf, static_cast<size_t>(r)));
        else if (spec.shared_output_cap)
          AppendShared(is_out ? res.out : res.err, is_out ? res.out_truncated : res.err_truncated,
                       shared_left, buf, static_cast<size_t>(r));
        else if (is_out)
          Append(res.out, res.out_truncated, buf, static_cast<size_t>(r), spec.output_cap);
        else
          Append(res.err, res.err_truncated, buf, static_cast<size_t>(r), spec.output_cap);
      } else if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) {
        ::close(p.fd);
        if (p.fd == out_fd) out_fd = -1;
        if (p.fd == err_fd) err_fd = -1;
      }
    }
    if (spec.stop_when && !exited && spec.stop_when()) {
      res.stopped = true;
      if (spec.kill_tree) KillTree(pid);
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ExitedUnreaped(pid, true);
      exited = true;
      break;
    }
  }
  if (held_in >= 0) ::close(held_in);
  bool descendants_left = out_fd >= 0 || err_fd >= 0;
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  if (in_fd >= 0) ::close(in_fd);
  out_fd = err_fd = in_fd = -1;
  if (!exited) ExitedUnreaped(pid, true);
  // Descendants that still hold the pipes belong to the group; end them too,
  // while the unreaped child still holds the group's id.
  if (descendants_left || spec.end_group) ::kill(-pid, SIGKILL);
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }

  if (WIFEXITED(wstatus)) {
    res.exit_code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    res.signal = WTERMSIG(wstatus);
    res.exit_code = -1;
  }
  return res;
}

Result<RunOutput> Run(const ctx::Context& ctx, const RunSpec& spec) {
  Result<Child> child = Start(ctx, spec);
  if (!child.ok()) return child.error();
  return child->Wait();
}

Result<RunOutput> RunChecked(const ctx::Context& ctx, const RunSpec& spec) {
  auto r = Run(ctx, spec);
  if (!r.ok()) return r;
  if (!r->ok())
    return Error::New(fmt::format("{}: {}", spec.program, DescribeExit(*r, spec.timeout)));
  return r;
}

std::vector<std::string> OwnArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string word;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) args.push_back(word);
  return args;
}

}  // namespace zv::procx
