#include "platform/procx/supervise.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

extern char** environ;

namespace zv::procx {

namespace {

using Clock = ctx::Clock;

std::string ErrnoText(int e) { return std::strerror(e); }

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// An eventfd that, once raised, stays readable: every task polling it sees
// the request to stop. A pump closes its own read end afterwards, so no fd
// is closed under a thread that is blocked reading it.
class StopSignal {
 public:
  StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~StopSignal() {
    if (fd_ >= 0) ::close(fd_);
  }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Raise() {
    uint64_t one = 1;
    ssize_t w = ::write(fd_, &one, sizeof one);
    (void)w;
  }

 private:
  int fd_;
};

// Waits until fd is ready for `events` or stop is raised; false on stop.
// before_block runs once when the wait would block: a pump hands over what
// it queued then, so the coordinator wakes once per burst of output rather
// than once per line.
bool WaitReady(int fd, short events, const StopSignal& stop,
               const std::function<void()>& before_block = {}) {
  if (before_block) {
    pollfd p[2] = {{fd, events, 0}, {stop.fd(), POLLIN, 0}};
    int n = ::poll(p, 2, 0);
    if (n > 0 && p[1].revents) return false;
    if (n > 0 && p[0].revents) return true;
    before_block();
  }
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {stop.fd(), POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // let the read or write report the failure
    if (p[1].revents) return false;
    if (p[0].revents) return true;
  }
}

// Reads lines of at most kMaxAgentLine bytes (line end included) into a
// buffer that starts at kAgentLineBuffer and grows only as lines need.
class LineReader {
 public:
  enum class Got { kLine, kEnd, kStopped, kFailed };

  LineReader(int fd, const StopSignal& stop, std::function<void()> before_block)
      : fd_(fd), stop_(stop), before_block_(std::move(before_block)), buf_(kAgentLineBuffer) {}

  Got Next(std::string_view& line) {
    for (;;) {
      if (const void* nl = len_ > scan_ ? std::memchr(buf_.data() + scan_, '\n', len_ - scan_)
                                        : nullptr) {
        size_t at = static_cast<const char*>(nl) - buf_.data();
        if (at - start_ + 1 > kMaxAgentLine) return Fail("line longer than 16 MiB");
        line = Cut(at);
        start_ = scan_ = at + 1;
        return Got::kLine;
      }
      scan_ = len_;
      if (len_ - start_ >= kMaxAgentLine) return Fail("line longer than 16 MiB");
      if (eof_) {
        if (len_ == start_) return Got::kEnd;
        line = Cut(len_);
        start_ = scan_ = len_;
        return Got::kLine;
      }
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, len_ - start_);
        len_ -= start_;
        scan_ -= start_;
        start_ = 0;
      }
      if (buf_.size() - len_ < kAgentLineBuffer / 4)
        buf_.resize(std::min(buf_.size() * 2, kMaxAgentLine + kAgentLineBuffer));
      if (!WaitReady(fd_, POLLIN, stop_, before_block_)) return Got::kStopped;
      ssize_t r = ::read(fd_, buf_.data() + len_, buf_.size() - len_);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r < 0) return Fail(ErrnoText(errno));
      if (r == 0) eof_ = true;
      len_ += static_cast<size_t>(r);
    }
  }

  const std::string& failure() const { return failure_; }

 private:
  std::string_view Cut(size_t end) {
    std::string_view l(buf_.data() + start_, end - start_);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  }
  Got Fail(std::string why) {
    failure_ = std::move(why);
    return Got::kFailed;
  }

  int fd_;
  const StopSignal& stop_;
  std::function<void()> before_block_;
  std::vector<char> buf_;
  size_t start_ = 0, scan_ = 0, len_ = 0;
  bool eof_ = false;
  std::string failure_;
};

struct Pipe {
  int r = -1, w = -1;
};

Status MakePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::New(ErrnoText(errno));
  p.r = fds[0];
  p.w = fds[1];
  return {};
}

// Starts the program in a new process group, its standard streams the given
// fds (stdin_fd -1: /dev/null). The group exists before the program runs a
// single instruction, so nothing it starts can escape it by being quick.
Result<pid_t> SpawnInGroup(const std::string& program, const std::vector<std::string>& args,
                           const std::optional<std::vector<std::string>>& env,
                           const std::string& cwd, int stdin_fd, int out_fd, int err_fd) {
  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  std::vector<char*> envp;
  if (env) {
    env_s = *env;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (stdin_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(),
                         env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::string msg = fmt::format("fork/exec {}: {}", program, ErrnoText(rc));
    if (rc == ENOENT || rc == ENOTDIR) return Error::Wrapping(msg, {ErrProgramMissing()});
    return Error::New(msg);
  }
  return pid;
}

// How the child ended, from waitid.
struct ExitInfo {
  bool signaled = false;
  int status = 0;  // exit status, or the signal
};

// Waits until the child has exited without reaping it: while it is a
// zombie its pid, and so the group id, cannot be given to another process.
ExitInfo WaitExitedNoReap(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  ExitInfo out;
  out.signaled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
  out.status = info.si_status;
  return out;
}

void Reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Writes text to fd and closes it; a child that went away (EPIPE) is not a
// failure. SIGPIPE is blocked on this thread while it writes, and one the
// write raised is taken off the pending set, so it cannot end the process.
void WriteAll(int fd, const std::string& text, const StopSignal& stop) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  size_t off = 0;
  while (off < text.size()) {
    if (!WaitReady(fd, POLLOUT, stop)) break;
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w > 0) {
      off += static_cast<size_t>(w);
    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
      if (errno == EPIPE) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(fd);
}

// The state one run's tasks share, under one lock. The lock is never held
// across a read, a write, a hand-over to the caller or a wait for a task.
struct Shared {
  std::mutex mu;
  // Changes the coordinator and the watcher wait for; `room` is the pumps'
  // own, so a busy stream wakes each side only when it has work.
  std::condition_variable cv;
  std::condition_variable room;

  pid_t pid = -1;
  bool group_open = true;  // false once the group got its last SIGKILL
  bool finished = false;   // the coordinator has seen the exit
  bool terminated = false; // the cancellation hook signalled the group

  std::deque<AgentEvent> raw;
  size_t raw_bytes = 0;
  bool pumps_stopped = false;

  std::optional<DecodeState> out_status;
  bool err_done = false;

  bool exited = false;
  ExitInfo exit;
  bool wait_failed = false;
  bool writer_done = true;

  // Signals the group while it is open. Caller holds mu.
  void SignalGroup(int sig) {
    if (group_open && pid > 0) ::kill(-pid, sig);
  }
};

// The run's exit code once the child has been waited for: its status; 1
// when the cancellation's signal ended it (the termination code), or when
// it survived the cancellation with 0, or the wait failed; 128+signal for
// another signal.
int ExitCodeOf(Shared& s) {
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.wait_failed) return 1;
  int code = s.exit.signaled ? (s.terminated ? 1 : 128 + s.exit.status) : s.exit.status;
  if (code == 0 && s.terminated) code = 1;
  return code;
}

// Places an event in the raw queue, waiting for room; false once the pumps
// are told to stop (the event is dropped).
bool PushRaw(Shared& s, AgentEvent e) {
  std::unique_lock<std::mutex> lock(s.mu);
  s.room.wait(lock, [&] {
    return s.pumps_stopped ||
           (s.raw.size() < kAgentQueueEvents &&
            (s.raw.empty() || s.raw_bytes + e.data.size() <= kAgentQueueBytes));
  });
  if (s.pumps_stopped) return false;
  s.raw_bytes += e.data.size();
  s.raw.push_back(std::move(e));
  // A full queue is handed over at once; otherwise the pump does it when
  // its pipe runs dry (HandOver).
  if (s.raw.size() >= kAgentQueueEvents || s.raw_bytes >= kAgentQueueBytes / 2) s.cv.notify_all();
  return true;
}

// Wakes the coordinator for what a pump has queued.
void HandOver(Shared& s) {
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.raw.empty()) s.cv.notify_all();
}

// Everything the raw queue holds, taken at once: the coordinator forwards
// a batch per wake instead of one event per wake. Caller holds mu.
std::deque<AgentEvent> TakeRaw(Shared& s) {
  std::deque<AgentEvent> batch;
  batch.swap(s.raw);
  s.raw_bytes = 0;
  s.room.notify_all();
  return batch;
}

struct Run {
  SuperviseSpec spec;
  std::shared_ptr<AgentEventSink> sink;
  ctx::Context caller = ctx::Context::Background();
  Shared s;
  StopSignal pump_stop;
  StopSignal writer_stop;
  int out_r = -1, err_r = -1, in_w = -1;

  void StopPumps() {
    {
      std::lock_guard<std::mutex> lock(s.mu);
      s.pumps_stopped = true;
      s.cv.notify_all();
      s.room.notify_all();
    }
    pump_stop.Raise();
  }

  bool PumpsStopped() {
    std::lock_guard<std::mutex> lock(s.mu);
    return s.pumps_stopped;
  }

  void PumpStdout() {
    DecodeState st;
    LineReader reader(out_r, pump_stop, [this] { HandOver(s); });
    std::vector<AgentEvent> evs;
    std::string_view line;
    LineReader::Got got;
    bool stopped = false;
    while ((got = reader.Next(line)) == LineReader::Got::kLine) {
      evs.clear();
      spec.decoder->Decode(line, evs, st);
      for (AgentEvent& e : evs) {
        if (e.kind.empty()) continue;
        if (!PushRaw(s, std::move(e))) {
          stopped = true;
          break;
        }
      }
      if (stopped) break;
    }
    if (!stopped && got == LineReader::Got::kFailed && !PumpsStopped())
      st.Protocol(fmt::format("{}: read {} output: {}", spec.prefix, spec.stdout_label,
                              reader.failure()));
    spec.decoder->Finish(st);
    CloseFd(out_r);
    std::lock_guard<std::mutex> lock(s.mu);
    s.out_status = std::move(st);
    s.cv.notify_all();
  }

  void PumpStderr() {
    LineReader reader(err_r, pump_stop, [this] { HandOver(s); });
    std::string_view line;
    LineReader::Got got;
    bool stopped = false;
    while ((got = reader.Next(line)) == LineReader::Got::kLine) {
      std::string data;
      data.reserve(line.size() + 1);
      data.append(line);
      data.push_back('\n');
      if (!PushRaw(s, AgentEvent{"stderr", "stderr", std::move(data), 0})) {
        stopped = true;
        break;
      }
    }
    if (!stopped && got == LineReader::Got::kFailed && !PumpsStopped())
      PushRaw(s, AgentEvent{"error", "",
                            fmt::format("{}: read stderr: {}", spec.prefix, reader.failure()), 0});
    CloseFd(err_r);
    std::lock_guard<std::mutex> lock(s.mu);
    s.err_done = true;
    s.cv.notify_all();
  }

  // Waits for the exit (and for the input writer, at most 2 s after it).
  void Wait() {
    ExitInfo info = WaitExitedNoReap(s.pid);
    std::unique_lock<std::mutex> lock(s.mu);
    if (!s.cv.wait_for(lock, kAgentGrace, [&] { return s.writer_done; })) {
      s.wait_failed = true;
      writer_stop.Raise();
    }
    s.exit = info;
    s.exited = true;
    s.cv.notify_all();
  }

  // The cancellation hook: SIGTERM to the group, SIGKILL 2 s later unless
  // the coordinator has seen the exit by then.
  void Watch() {
    std::unique_lock<std::mutex> lock(s.mu);
    while (!s.finished && !caller.Done()) s.cv.wait_for(lock, std::chrono::milliseconds(20));
    if (s.finished) return;
    const auto kill_at = Clock::now() + kAgentGrace;
    if (!s.exited && s.group_open) {
      s.SignalGroup(SIGTERM);
      s.terminated = true;
    }
    s.cv.wait_until(lock, kill_at, [&] { return s.finished; });
    if (!s.finished) s.SignalGroup(SIGKILL);
  }

  bool Forward(AgentEvent e, const ctx::Context& until) { return sink->Send(std::move(e), until); }

  // Forwards what the raw queue holds; lock is held on entry and exit.
  void ForwardBatch(std::unique_lock<std::mutex>& lock, const ctx::Context& until) {
    std::deque<AgentEvent> batch = TakeRaw(s);
    lock.unlock();
    for (AgentEvent& e : batch) Forward(std::move(e), until);
    lock.lock();
  }

  // What closing hand-overs wait for: the caller's context, or nothing.
  ctx::Context ClosingContext() const {
    return spec.closing_sends_yield ? caller : ctx::Context::Background();
  }

  // Forwards pump events until both pumps have reported or the deadline
  // passes; true when both reported. Caller holds lock.
  bool ForwardUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                    const ctx::Context& until) {
    for (;;) {
      if (s.out_status && s.err_done) return true;
      if (Clock::now() >= deadline) return false;
      if (!s.raw.empty()) {
        ForwardBatch(lock, until);
        continue;
      }
      s.cv.wait_until(lock, deadline);
    }
  }

  // Collects the pumps' last events and status. False when they had not
  // ended on their own within the first grace: a descendant outside the
  // group still holds a pipe. They are then told to stop (each closes its
  // own read end), with a second grace for that where the style has one.
  bool Drain() {
    const ctx::Context until = ClosingContext();
    std::unique_lock<std::mutex> lock(s.mu);
    if (!ForwardUntil(lock, Clock::now() + kAgentGrace, until)) {
      lock.unlock();
      StopPumps();
      lock.lock();
      if (spec.drain == DrainStyle::kTwoGraces)
        ForwardUntil(lock, Clock::now() + kAgentSecondGrace, until);
      return false;
    }
    // Both pumps have ended: what they left is forwarded.
    if (spec.drain == DrainStyle::kOneGrace) {
      lock.unlock();
      StopPumps();
      ctx::Cancellable bounded = ctx::WithTimeout(until, kAgentSecondGrace);
      lock.lock();
      if (!s.raw.empty()) ForwardBatch(lock, bounded.ctx);
      bounded.cancel();
    } else {
      if (!s.raw.empty()) ForwardBatch(lock, until);
      lock.unlock();
      StopPumps();
    }
    return true;
  }

  void Coordinate() {
    std::thread out_pump([this] { PumpStdout(); });
    std::thread err_pump([this] { PumpStderr(); });
    std::thread writer;
    if (in_w >= 0) {
      writer = std::thread([this] {
        WriteAll(in_w, *spec.stdin_text, writer_stop);
        std::lock_guard<std::mutex> lock(s.mu);
        s.writer_done = true;
        s.cv.notify_all();
      });
    }
    std::thread waiter([this] { Wait(); });
    std::thread watcher([this] { Watch(); });

    // The wait phase: forward until the child has exited. A hand-over gives
    // way to the caller's cancellation, so a caller that stops reading and
    // cancels cannot hold the run.
    {
      std::unique_lock<std::mutex> lock(s.mu);
      for (;;) {
        s.cv.wait(lock, [&] { return s.exited || !s.raw.empty(); });
        if (s.exited) break;
        ForwardBatch(lock, caller);
      }
      s.finished = true;
      // Descendants that outlived the child end with it; then the child is
      // reaped, and only then can its pid, the group's id, be reused.
      s.SignalGroup(SIGKILL);
      s.group_open = false;
      s.cv.notify_all();
    }
    Reap(s.pid);
    waiter.join();
    watcher.join();

    const bool drained = Drain();
    out_pump.join();
    err_pump.join();
    if (writer.joinable()) {
      writer_stop.Raise();
      writer.join();
    }

    std::string protocol_err;
    bool provider_failure = false;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      if (s.out_status) {
        protocol_err = s.out_status->protocol_err;
        provider_failure = s.out_status->provider_failure;
      }
    }
    if (!drained) protocol_err = spec.prefix + ": timed out stopping output readers";
    int code = ExitCodeOf(s);
    if (code == 0 && (!protocol_err.empty() || provider_failure)) code = 1;
    const ctx::Context until = ClosingContext();
    if (!protocol_err.empty() && !caller.Done())
      Forward(AgentEvent{"error", "", protocol_err, 0}, until);
    Forward(AgentEvent{"done", "", "", code}, until);
    if (spec.before_close) spec.before_close();
    sink->Close();
  }
};

}  // namespace

const Error& ErrProgramMissing() {
  static const Error e = Error::Sentinel("program not found");
  return e;
}

Result<std::thread> Supervise(const ctx::Context& ctx, SuperviseSpec spec,
                              std::shared_ptr<AgentEventSink> sink) {
  auto classify = [&](const Error& cause) {
    return spec.classify_start ? spec.classify_start(cause) : cause;
  };
  auto run = std::make_shared<Run>();
  if (!run->pump_stop.ok() || !run->writer_stop.ok())
    return Errorf("{}: stop signal: {}", spec.prefix, ErrnoText(errno));
  Pipe out, err, in;
  if (Error e = MakePipe(out)) return Errorf("{}: stdout pipe: {}", spec.prefix, e);
  if (Error e = MakePipe(err)) {
    CloseFd(out.r);
    CloseFd(out.w);
    return Errorf("{}: stderr pipe: {}", spec.prefix, e);
  }
  auto close_all = [&] {
    for (int* fd : {&out.r, &out.w, &err.r, &err.w, &in.r, &in.w}) CloseFd(*fd);
  };
  if (spec.stdin_text) {
    if (Error e = MakePipe(in)) {
      close_all();
      return Errorf("{}: stdin pipe: {}", spec.prefix, e);
    }
  }
  // A cancellation that came first is a start failure: nothing is started.
  if (Error e = ctx.Err()) {
    close_all();
    return classify(e);
  }
  Result<pid_t> pid = SpawnInGroup(spec.program, spec.args, spec.env, spec.cwd, in.r, out.w, err.w);
  if (!pid.ok()) {
    close_all();
    return classify(pid.error());
  }
  // The pumps see the end of output once the child and its descendants
  // have closed their copies.
  CloseFd(out.w);
  CloseFd(err.w);
  CloseFd(in.r);
  run->spec = std::move(spec);
  run->sink = std::move(sink);
  run->caller = ctx;
  run->s.pid = *pid;
  run->out_r = out.r;
  run->err_r = err.r;
  run->in_w = in.w;
  run->s.writer_done = in.w < 0;
  return std::thread([run] { run->Coordinate(); });
}

namespace {

// Reads fd to its end (or until stop) into buf, keeping at most cap bytes.
void Collect(int fd, std::string& buf, bool& cut, size_t cap, const StopSignal& stop) {
  char chunk[65536];
  for (;;) {
    if (!WaitReady(fd, POLLIN, stop)) break;
    ssize_t r = ::read(fd, chunk, sizeof chunk);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) break;
    size_t n = static_cast<size_t>(r);
    size_t room = cap > buf.size() ? cap - buf.size() : 0;
    if (n > room) cut = true;
    buf.append(chunk, std::min(n, room));
  }
  ::close(fd);
}

struct CollectRun {
  CollectSpec spec;
  std::shared_ptr<AgentEventSink> sink;
  ctx::Context caller = ctx::Context::Background();
  Shared s;
  StopSignal copy_stop;
  int out_r = -1, err_r = -1;
  std::string out, err;
  bool out_cut = false, err_cut = false;
  int copies_left = 2;

  void Copy(int fd, std::string& buf, bool& cut) {
    Collect(fd, buf, cut, spec.cap, copy_stop);
    std::lock_guard<std::mutex> lock(s.mu);
    --copies_left;
    s.cv.notify_all();
  }

  void Main() {
    std::thread out_copy([this] { Copy(out_r, out, out_cut); });
    std::thread err_copy([this] { Copy(err_r, err, err_cut); });
    std::thread watcher([this] {
      std::unique_lock<std::mutex> lock(s.mu);
      while (!s.finished && !caller.Done()) s.cv.wait_for(lock, std::chrono::milliseconds(20));
      if (s.finished) return;
      s.SignalGroup(SIGKILL);
      s.terminated = true;
    });
    ExitInfo info = WaitExitedNoReap(s.pid);
    {
      std::lock_guard<std::mutex> lock(s.mu);
      s.exit = info;
      s.exited = true;
      s.finished = true;
      s.SignalGroup(SIGKILL);
      s.group_open = false;
      s.cv.notify_all();
    }
    Reap(s.pid);
    watcher.join();
    {
      std::unique_lock<std::mutex> lock(s.mu);
      if (!s.cv.wait_for(lock, kAgentGrace, [&] { return copies_left == 0; })) copy_stop.Raise();
    }
    out_copy.join();
    err_copy.join();

    if (out_cut)
      err += fmt::format("{}: standard output cut at {} bytes\n", spec.prefix, spec.cap);
    if (err_cut)
      err += fmt::format("{}: standard error cut at {} bytes\n", spec.prefix, spec.cap);
    const ctx::Context bg = ctx::Context::Background();
    if (!out.empty()) sink->Send(AgentEvent{"stdout", "stdout", std::move(out), 0}, bg);
    if (!err.empty()) sink->Send(AgentEvent{"stderr", "stderr", std::move(err), 0}, bg);
    const int code = ExitCodeOf(s);
    sink->Send(AgentEvent{"done", "", "", code}, bg);
    sink->Close();
  }
};

}  // namespace

Result<std::thread> SuperviseCollect(const ctx::Context& ctx, CollectSpec spec,
                                     std::shared_ptr<AgentEventSink> sink) {
  auto run = std::make_shared<CollectRun>();
  if (!run->copy_stop.ok()) return Errorf("{}: stop signal: {}", spec.prefix, ErrnoText(errno));
  Pipe out, err;
  if (Error e = MakePipe(out)) return e;
  if (Error e = MakePipe(err)) {
    CloseFd(out.r);
    CloseFd(out.w);
    return e;
  }
  auto close_all = [&] {
    for (int* fd : {&out.r, &out.w, &err.r, &err.w}) CloseFd(*fd);
  };
  if (Error e = ctx.Err()) {
    close_all();
    return e;
  }
  Result<pid_t> pid = SpawnInGroup(spec.program, spec.args, spec.env, "", -1, out.w, err.w);
  if (!pid.ok()) {
    close_all();
    return pid.error();
  }
  CloseFd(out.w);
  CloseFd(err.w);
  run->spec = std::move(spec);
  run->sink = std::move(sink);
  run->caller = ctx;
  run->s.pid = *pid;
  run->out_r = out.r;
  run->err_r = err.r;
  return std::thread([run] { run->Main(); });
}

}  // namespace zv::procx
