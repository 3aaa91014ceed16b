#include "cli/term/hiddenline.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace zv::term {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kMaxLine = 1 << 20;

std::atomic<int> g_caught{0};
void OnSignal(int sig) { g_caught.store(sig); }

// Echo off and the signal handlers of the read, both undone by Restore (at
// most once) and by the destructor.
class Guard {
 public:
  explicit Guard(int fd) : fd_(fd) {
    g_caught.store(0);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: poll must wake up
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &old_[i]);
    if (::tcgetattr(fd_, &saved_) == 0) {
      struct termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
      tty_ = ::tcsetattr(fd_, TCSANOW, &quiet) == 0;
    }
  }
  ~Guard() { Restore(); }
  bool Terminal() const { return tty_; }
  void Restore() {
    if (restored_) return;
    restored_ = true;
    if (tty_) ::tcsetattr(fd_, TCSANOW, &saved_);
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
  }

 private:
  int fd_;
  struct termios saved_ {};
  struct sigaction old_[std::size(kSignals)]{};
  bool tty_ = false, restored_ = false;
};

void Wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

}  // namespace

Result<std::string> ReadHiddenLine(int fd, const std::function<void()>& prompt) {
  Guard guard(fd);
  if (prompt) prompt();
  std::string line;
  char buf[256];
  for (;;) {
    if (int sig = g_caught.load()) {
      Wipe(line);
      guard.Restore();
      ::raise(sig);
      return Error::New("interrupted").WithExitCode(130);
    }
    struct pollfd p {
      fd, POLLIN, 0
    };
    int n = ::poll(&p, 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      Wipe(line);
      return Error::New(std::strerror(e));
    }
    // A terminal hands over one line per read; anything else is read a byte
    // at a time, so nothing after the line is taken from its reader.
    ssize_t got = ::read(fd, buf, guard.Terminal() ? sizeof buf : 1);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      int e = errno;
      Wipe(line);
      return Error::New(std::strerror(e));
    }
    if (got == 0) break;  // end of input: what was typed so far
    for (ssize_t i = 0; i < got; ++i) {
      line.push_back(buf[i]);
      if (buf[i] == '\n') {
        std::memset(buf, 0, sizeof buf);
        return line;
      }
    }
    if (line.size() > kMaxLine) {
      Wipe(line);
      std::memset(buf, 0, sizeof buf);
      return Error::New("line too long");
    }
  }
  std::memset(buf, 0, sizeof buf);
  return line;
}

}  // namespace zv::term
