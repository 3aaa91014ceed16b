// The contained runner. The child is forked, puts itself in a process group
// of its own and waits on a gate pipe before execve, so no instruction of
// the command runs until the runner has checked the group. While any run is
// active this process is a child subreaper: orphans of a command (also ones
// that left its group with setsid) reparent here instead of to init, which
// keeps them reachable. Cleanup kills the group and, through procx::KillTree,
// the tree below the command and below each orphan of the run, then reaps
// them within 2 seconds.
//
// An orphan that left the run's group cannot be told apart from an orphan of
// another run of this process; it is ended by a run's cleanup only when that
// run is the only one active. A descendant that left the group outlives a
// runner that is itself killed (nothing is left to reap it).
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <set>

#include "base/strutil/strutil.h"
#include "core/evaluation/evaluation.h"
#include "core/evaluation/internal.h"
#include "platform/procx/procx.h"

namespace zv::evaluation {

namespace {

ZV_DEFINE_SENTINEL(ErrContainment, "evaluation process containment failed")
ZV_DEFINE_SENTINEL(ErrCleanup, "evaluation process cleanup failed")

constexpr auto kWaitDelay = std::chrono::seconds(2);
constexpr auto kCleanupDeadline = std::chrono::seconds(2);

Error Sys(const char* what) { return Error::New(fmt::format("{}: {}", what, std::strerror(errno))); }

// The runs of this process: how many are active, the subreaper setting
// found before the first, and each active run's group (its command's pid).
struct Registry {
  std::mutex Mu;
  int Active = 0;
  int Previous = 0;
  std::set<int> Groups;
};

Registry& Runs() {
  static Registry* r = new Registry();
  return *r;
}

std::function<void(int)>& BeforeRelease() {
  static std::function<void(int)>* h = new std::function<void(int)>();
  return *h;
}

Error EnterRun() {
  Registry& r = Runs();
  std::lock_guard<std::mutex> lock(r.Mu);
  if (r.Active == 0) {
    int previous = 0;
    if (::prctl(PR_GET_CHILD_SUBREAPER, &previous, 0, 0, 0) != 0)
      return Sys("read child subreaper setting");
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return Sys("become child subreaper");
    r.Previous = previous;
  }
  ++r.Active;
  return {};
}

Error LeaveRun(int group) {
  Registry& r = Runs();
  std::lock_guard<std::mutex> lock(r.Mu);
  if (group > 0) r.Groups.erase(group);
  if (--r.Active > 0) return {};
  if (::prctl(PR_SET_CHILD_SUBREAPER, r.Previous, 0, 0, 0) != 0)
    return Sys("restore child subreaper setting");
  return {};
}

// This process's children, as the kernel lists them for each thread
// (orphans reparent to any thread of a subreaper).
std::vector<int> OwnChildren() {
  std::vector<int> out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* ent = ::readdir(d)) {
    if (ent->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + ent->d_name + "/children");
    int child = 0;
    while (in >> child) out.push_back(child);
  }
  ::closedir(d);
  return out;
}

// The children of this process that belong to the run of group: its own
// command, members of its group and, when it is the only run, orphans in no
// run's group.
// The registry stays locked while the children are listed: a run that
// forks in the meantime registers its command under the same lock, so its
// command is never taken for an orphan.
std::vector<int> RunChildren(int group) {
  Registry& r = Runs();
  std::lock_guard<std::mutex> lock(r.Mu);
  const std::set<int>& groups = r.Groups;
  const bool alone = r.Groups.size() == 1;
  std::vector<int> out;
  for (int c : OwnChildren()) {
    if (c == group) {
      out.push_back(c);
      continue;
    }
    const pid_t g = ::getpgid(c);
    if (g == group || (alone && g >= 0 && groups.count(g) == 0 && groups.count(c) == 0))
      out.push_back(c);
  }
  return out;
}

// Writes without letting a child that exits unread raise SIGPIPE here.
ssize_t WriteQuietly(int fd, const char* data, size_t n) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool already = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t w = ::write(fd, data, n);
  const int saved = errno;
  if (w < 0 && saved == EPIPE && !already) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

void CloseAll(std::initializer_list<int*> fds) {
  for (int* fd : fds)
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
}

// What the child reports on the status pipe before it dies: the step that
// failed and its errno. The pipe closes unread when execve succeeds.
enum ChildStep : int { kStepGroup = 1, kStepDir = 2, kStepExec = 3, kStepGate = 4 };

// One started run: the command's pid (also its group) and the pipes.
struct Run {
  pid_t Pid = -1;
  int In = -1, Out = -1, Err = -1, Gate = -1, Status = -1;
  bool Contained = false;
  bool Exited = false;
  bool Reaped = false;
  siginfo_t Exit{};
};

// The cancel hook: ends every process of the run, the command first never
// having to run again.
void EndRun(const Run& run) {
  ::kill(-run.Pid, SIGKILL);
  procx::KillTree(run.Pid);
}

Error Cleanup(Run& run) {
  std::vector<Error> errs;
  if (run.Pid > 0) {
    // While the command is unreaped its id (and so its group's) cannot be
    // handed to another process.
    ::kill(-run.Pid, SIGKILL);
    for (int c : RunChildren(run.Pid)) procx::KillTree(c);
    const auto deadline = ctx::Clock::now() + kCleanupDeadline;
    for (;;) {
      std::vector<int> left;
      for (int c : RunChildren(run.Pid)) {
        int status = 0;
        const pid_t got = ::waitpid(c, &status, WNOHANG);
        if (got == c) continue;
        if (got < 0 && errno == ECHILD) continue;
        left.push_back(c);
      }
      if (left.empty()) break;
      if (ctx::Clock::now() >= deadline) {
        errs.push_back(Error::New("evaluation descendants did not exit before cleanup deadline"));
        break;
      }
      for (int c : left) procx::KillTree(c);
      ::usleep(2000);
    }
    run.Reaped = true;
  }
  errs.push_back(LeaveRun(run.Pid));
  return Join(std::move(errs));
}

std::vector<char*> Pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (std::string& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts the command stopped at the gate. A start failure is a plain error;
// a failure of the containment machinery is marked by *containment.
Error StartStopped(const std::string& program, const std::vector<std::string>& command,
                   const std::string& dir, const std::vector<std::string>& env, Run& run,
                   bool* containment) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, gate[2] = {-1, -1},
      status[2] = {-1, -1};
  for (int* p : {in, out, err, gate, status})
    if (::pipe2(p, O_CLOEXEC) != 0) {
      Error e = Sys("create evaluation pipes");
      CloseAll({&in[0], &in[1], &out[0], &out[1], &err[0], &err[1], &gate[0], &gate[1], &status[0],
                &status[1]});
      *containment = true;
      return e;
    }
  // The program is the path found; the command keeps the name it was given
  // as its first argument.
  std::vector<std::string> argv_s = command;
  const char* path = program.c_str();
  std::vector<std::string> env_s = LastEntryWins(env);
  std::vector<char*> argv = Pointers(argv_s), envp = Pointers(env_s);
  const char* cwd = dir.empty() ? nullptr : dir.c_str();

  // Held from the fork until the command is registered (see RunChildren);
  // the child never touches it.
  std::unique_lock<std::mutex> registering(Runs().Mu);
  const pid_t pid = ::fork();
  if (pid < 0) {
    Error e = Sys("fork");
    CloseAll({&in[0], &in[1], &out[0], &out[1], &err[0], &err[1], &gate[0], &gate[1], &status[0],
              &status[1]});
    return e;
  }
  if (pid == 0) {
    auto fail = [&](int step) {
      int report[2] = {step, errno};
      ssize_t w = ::write(status[1], report, sizeof report);
      (void)w;
      _exit(127);
    };
    if (::setpgid(0, 0) != 0) fail(kStepGroup);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (cwd != nullptr && ::chdir(cwd) != 0) fail(kStepDir);
    char go = 0;
    ssize_t got;
    while ((got = ::read(gate[0], &go, 1)) < 0 && errno == EINTR) {
    }
    if (got != 1) {
      errno = ECANCELED;
      fail(kStepGate);
    }
    ::execve(path, argv.data(), envp.data());
    fail(kStepExec);
  }
  ::setpgid(pid, pid);
  CloseAll({&in[0], &out[1], &err[1], &gate[0], &status[1]});
  run.Pid = pid;
  run.In = in[1];
  run.Out = out[0];
  run.Err = err[0];
  run.Gate = gate[1];
  run.Status = status[0];
  Runs().Groups.insert(pid);
  registering.unlock();
  return {};
}

// Checks the stopped child's group and releases it to execve. A failure
// kills the child, which never ran an instruction of the command.
Error Release(const ctx::Context& ctx, Run& run, const std::string& program) {
  if (BeforeRelease()) BeforeRelease()(run.Pid);
  auto kill_stopped = [&] {
    ::kill(run.Pid, SIGKILL);
    CloseAll({&run.Gate});
  };
  if (ctx.Done()) {
    kill_stopped();
    return ctx.Err();
  }
  if (::getpgid(run.Pid) != run.Pid) {
    kill_stopped();
    return Join({ErrContainment(), Error::New("evaluation process is not in its own process group")});
  }
  char go = 1;
  if (WriteQuietly(run.Gate, &go, 1) != 1) {
    Error e = Sys("release evaluation process");
    kill_stopped();
    return Join({ErrContainment(), e});
  }
  CloseAll({&run.Gate});
  run.Contained = true;
  int report[2] = {0, 0};
  ssize_t got;
  while ((got = ::read(run.Status, report, sizeof report)) < 0 && errno == EINTR) {
  }
  CloseAll({&run.Status});
  if (got != static_cast<ssize_t>(sizeof report)) return {};  // execve closed the pipe
  const char* why = std::strerror(report[1]);
  switch (report[0]) {
    case kStepDir: return Error::New(fmt::format("chdir {}: {}", strutil::Quote(program), why));
    case kStepExec: return Error::New(fmt::format("exec {}: {}", strutil::Quote(program), why));
    default:
      return Join({ErrContainment(),
                   Error::New(fmt::format("place evaluation process in its group: {}", why))});
  }
}

// Feeds the input, drains and drops the output, and waits for the command;
// ends the run when the context ends.
Error Wait(const ctx::Context& ctx, Run& run, const std::string& input) {
  size_t off = 0;
  if (input.empty()) {
    CloseAll({&run.In});
  } else {
    ::fcntl(run.In, F_SETFL, ::fcntl(run.In, F_GETFL) | O_NONBLOCK);
  }
  bool ended_by_runner = false;
  std::optional<ctx::Clock::time_point> drain_until;
  char buf[16384];
  for (;;) {
    if (!run.Exited) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(run.Pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
          info.si_pid == run.Pid) {
        run.Exited = true;
        run.Exit = info;
        if (!drain_until) drain_until = ctx::Clock::now() + kWaitDelay;
      }
    }
    if (!run.Exited && !ended_by_runner && ctx.Done()) {
      EndRun(run);
      ended_by_runner = true;
      drain_until = ctx::Clock::now() + kWaitDelay;
    }
    if (run.Exited && run.Out < 0 && run.Err < 0) break;
    if (drain_until && ctx::Clock::now() >= *drain_until && run.Exited) break;
    if (drain_until && ctx::Clock::now() >= *drain_until + kWaitDelay) break;  // never exits
    std::vector<pollfd> fds;
    if (run.Out >= 0) fds.push_back({run.Out, POLLIN, 0});
    if (run.Err >= 0) fds.push_back({run.Err, POLLIN, 0});
    if (run.In >= 0) fds.push_back({run.In, POLLOUT, 0});
    if (fds.empty()) {
      ::usleep(5000);
      continue;
    }
    const int n = ::poll(fds.data(), fds.size(), 10);
    if (n <= 0) continue;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == run.In) {
        const ssize_t w = WriteQuietly(run.In, input.data() + off, input.size() - off);
        if (w > 0) off += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || off >= input.size() ||
            (p.revents & (POLLERR | POLLHUP)))
          CloseAll({&run.In});
        continue;
      }
      const ssize_t r = ::read(p.fd, buf, sizeof buf);
      if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) {
        if (p.fd == run.Out) CloseAll({&run.Out});
        if (p.fd == run.Err) CloseAll({&run.Err});
      }
    }
  }
  const bool undrained = run.Out >= 0 || run.Err >= 0;
  CloseAll({&run.In, &run.Out, &run.Err});
  if (!run.Exited) return Error::New("evaluation command did not end after it was killed");
  if (ended_by_runner)
    return Error::Typed("signal: killed", ExitStatus{1, SIGKILL});
  if (run.Exit.si_code == CLD_EXITED && run.Exit.si_status != 0)
    return Error::Typed(fmt::format("exit status {}", run.Exit.si_status),
                        ExitStatus{run.Exit.si_status, 0});
  if (run.Exit.si_code != CLD_EXITED)
    return Error::Typed(fmt::format("signal: {}", strsignal(run.Exit.si_status)),
                        ExitStatus{-1, run.Exit.si_status});
  if (undrained)
    return Error::New("evaluation command output was not drained within 2s of its end");
  return {};
}

}  // namespace

const Error& ErrProcessContainment() { return ErrContainment(); }
const Error& ErrProcessCleanup() { return ErrCleanup(); }

void SetBeforeReleaseHook(std::function<void(int pid)> hook) { BeforeRelease() = std::move(hook); }

bool IsProcessInfrastructureError(const Error& err) {
  return errors::Is(err, ErrContainment()) || errors::Is(err, ErrCleanup());
}

const ExitStatus* ExitStatusOf(const Error& err) { return errors::As<ExitStatus>(err); }

std::vector<std::string> LastEntryWins(const std::vector<std::string>& env) {
  auto name_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
  std::set<std::string> seen;
  std::vector<std::string> reversed;
  for (auto it = env.rbegin(); it != env.rend(); ++it)
    if (seen.insert(name_of(*it)).second) reversed.push_back(*it);
  return {reversed.rbegin(), reversed.rend()};
}

Error RunProcess(const ctx::Context& ctx, const std::vector<std::string>& command,
                 const std::string& dir, const std::string& input,
                 const std::vector<std::string>& env) {
  if (command.empty() || command[0].empty()) return Error::New("empty evaluation command");
  ZV_ASSIGN_OR_RETURN(std::string program, procx::LookPath(command[0]));
  if (Error e = ctx.Err()) return e;
  if (Error e = EnterRun()) return Join({ErrContainment(), e});

  Run run;
  Error result;
  bool containment = false;
  if (Error e = StartStopped(program, command, dir, env, run, &containment)) {
    result = containment ? Join({ErrContainment(), e}) : e;
  } else if (Error e = Release(ctx, run, program)) {
    result = e;
  } else {
    result = Wait(ctx, run, input);
  }
  CloseAll({&run.In, &run.Out, &run.Err, &run.Gate, &run.Status});
  if (Error e = Cleanup(run)) result = Join({result, ErrCleanup(), e});
  return result;
}

}  // namespace zv::evaluation
