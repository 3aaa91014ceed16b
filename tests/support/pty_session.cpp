/*
 * Runs a program on a new pseudo-terminal and keeps the master side to read its output and type to
 * it. WaitFor is the one reader: it gathers the output in seen_ and sets ended_ when the terminal
 * closes, and Finish uses it to drain the rest before it reaps the child.
 */
#include "support/pty_session.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace zv::testing {

PtySession::PtySession(const std::string& home, const std::vector<std::string>& args,
                       const RunOptions& opts) {
  std::string prog = opts.program.empty() ? ZvBinary() : opts.program;
  std::vector<std::string> env = ZvEnvironment(home, opts);
  // The pointers borrow from prog, args and env, which must stay unchanged until execve. Both
  // arrays are built before the fork, so the child allocates nothing.
  std::vector<char*> argv{const_cast<char*>(prog.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  struct winsize ws {};
  ws.ws_row = 50;
  ws.ws_col = 80;
  pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
  if (pid_ == 0) {
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) _exit(127);
    ::execve(prog.c_str(), argv.data(), envp.data());
    _exit(127);
  }
}

PtySession::~PtySession() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
}

bool PtySession::WaitFor(const std::string& text, int timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  char buf[4096];
  // The search covers all text since the start, so a prompt that was already printed once matches
  // at once.
  while (seen_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p {
      master_, POLLIN, 0
    };
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    ssize_t got = ::read(master_, buf, sizeof buf);
    if (got <= 0) {  // the program closed the terminal
      ended_ = true;
      return false;
    }
    seen_.append(buf, static_cast<size_t>(got));
  }
  return true;
}

void PtySession::Type(const std::string& keys) {
  ssize_t w = ::write(master_, keys.data(), keys.size());
  (void)w;
}

struct termios PtySession::Settings() const {
  struct termios t {};
  ::tcgetattr(master_, &t);
  return t;
}

RunResult PtySession::Finish(int timeout_seconds) {
  // The text starts with a NUL byte so as not to match, which makes WaitFor read until the end or
  // the time limit; ended_ tells which it was.
  WaitFor(std::string(1, '\0') + "never printed", timeout_seconds);
  if (!ended_) ::kill(pid_, SIGKILL);  // it outran the time limit
  RunResult r;
  int st = 0;
  if (::waitpid(pid_, &st, 0) == pid_)
    r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // The child is reaped, so the destructor must not signal or wait for this pid again.
  pid_ = -1;
  r.out = seen_;
  return r;
}

}  // namespace zv::testing
