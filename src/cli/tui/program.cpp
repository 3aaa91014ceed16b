#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/errors/result.h"
#include "base/strutil/strutil.h"
#include "cli/term/capabilities.h"
#include "cli/term/style.h"
#include "cli/tui/keys.h"
#include "cli/tui/tui.h"

namespace zv::tui {

namespace {

using Clock = std::chrono::steady_clock;

// How long a lone ESC waits for the rest of an escape sequence.
constexpr std::chrono::milliseconds kEscapeWait{40};
// How often the loop looks at the window size when nothing else happens.
constexpr std::chrono::milliseconds kResizePoll{200};

Error WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(fmt::format("tui: write: {}", std::strerror(errno)));
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

WindowSizeMsg SizeOf(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return {ws.ws_col, ws.ws_row};
  return {80, 24};
}

// The line cut to at most width cells; escape sequences are kept whole and
// styling is closed when something was cut.
std::string Truncate(std::string_view line, int width) {
  if (static_cast<int>(term::VisibleWidth(line)) <= width) return std::string(line);
  std::string out;
  int used = 0;
  for (size_t i = 0; i < line.size();) {
    if (size_t esc = term::EscapeSequenceLength(line.substr(i))) {
      out.append(line.substr(i, esc));
      i += esc;
      continue;
    }
    char32_t cp;
    size_t n = strutil::DecodeRune(line.substr(i), &cp);
    if (n == 0) n = 1;
    int w = static_cast<int>(strutil::DisplayWidth(line.substr(i, n)));
    if (used + w > width) break;
    out.append(line.substr(i, n));
    used += w;
    i += n;
  }
  return out + "\x1b[0m";
}

// Draws frames in place: each frame replaces the previous one.
class Screen {
 public:
  explicit Screen(int fd) : fd_(fd) {}

  Error Draw(const std::string& view, int width) {
    if (view == last_ && width == last_width_) return {};
    std::string out;
    if (lines_up_ > 0) out += fmt::format("\x1b[{}A", lines_up_);
    out += "\r\x1b[J";
    std::vector<std::string> lines = strutil::Split(view, "\n");
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += "\r\n";
      out += Truncate(lines[i], std::max(1, width));
    }
    lines_up_ = static_cast<int>(lines.size()) - 1;
    last_ = view;
    last_width_ = width;
    return WriteAll(fd_, out);
  }

 private:
  int fd_;
  int lines_up_ = 0;
  std::string last_;
  int last_width_ = -1;
};

// Raw input for the life of the object; the previous mode comes back after.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    struct termios raw = saved_;
    raw.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(fd_, TCSANOW, &raw) == 0;
  }
  ~RawMode() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  int fd_;
  struct termios saved_ {};
  bool active_ = false;
};

struct Pending {
  Clock::time_point due;
  Msg msg;
};

}  // namespace

// ---- Commands ----------------------------------------------------------------

Cmd Cmd::Quit() {
  Cmd c;
  c.quit_ = true;
  return c;
}

Cmd Cmd::Tick(std::chrono::milliseconds after, Msg msg) {
  Cmd c;
  c.timers_.push_back(Timer{after, std::move(msg)});
  return c;
}

Cmd Cmd::Batch(std::vector<Cmd> cmds) {
  Cmd out;
  for (Cmd& c : cmds) {
    out.quit_ = out.quit_ || c.quit_;
    for (Timer& t : c.timers_) out.timers_.push_back(std::move(t));
  }
  return out;
}

bool Cmd::Blinks(int id) const {
  for (const Timer& t : timers_) {
    const BlinkMsg* b = std::get_if<BlinkMsg>(&t.Message);
    if (b && b->ID == id) return true;
  }
  return false;
}

Cmd Blink() { return Cmd::Tick(std::chrono::milliseconds(0), BlinkMsg{kAnyInput, 0}); }

// ---- Errors and settings ----------------------------------------------------------

const Error& ErrNotTTY() {
  static const Error e = Error::Sentinel("tui: not a TTY - use plain renderer instead");
  return e;
}

const Error& ErrCancelled() {
  static const Error e = Error::Sentinel("tui: cancelled by user");
  return e;
}

Option WithAltScreen() {
  return [](Settings& s) { s.AltScreen = true; };
}

bool StdioIsTTY() { return term::DetectTTY(STDIN_FILENO) && term::DetectTTY(STDOUT_FILENO); }

// ---- The loop ----------------------------------------------------------------------

Error RunProgram(Model& model, const Settings& settings, int in_fd, int out_fd) {
  RawMode raw(in_fd);
  Screen screen(out_fd);
  KeyDecoder keys;
  std::vector<Pending> timers;
  bool quit = false;

  auto apply = [&](const Cmd& cmd) {
    if (cmd.IsQuit()) quit = true;
    for (const Cmd::Timer& t : cmd.Timers()) timers.push_back({Clock::now() + t.After, t.Message});
  };
  auto deliver = [&](const Msg& msg) {
    if (!quit) apply(model.Update(msg));
  };

  std::string enter = "\x1b[?25l";  // hide the terminal's cursor; inputs draw their own
  if (settings.AltScreen) enter = "\x1b[?1049h\x1b[H" + enter;
  ZV_TRY_STATUS(WriteAll(out_fd, enter));
  std::string leave = "\x1b[?25h";
  if (settings.AltScreen) leave += "\x1b[?1049l";

  WindowSizeMsg size = SizeOf(out_fd);
  Error failure;
  apply(model.Init());
  deliver(size);
  while (!quit) {
    if (Error e = screen.Draw(model.View(), size.Width)) {
      failure = e;
      break;
    }
    // Wait for input, the next timer, a lone ESC to settle, or a resize check.
    auto now = Clock::now();
    auto wait = keys.Pending() ? kEscapeWait : kResizePoll;
    for (const Pending& p : timers) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p.due - now);
      wait = std::min(wait, std::max(left, std::chrono::milliseconds(0)));
    }
    struct pollfd pfd {
      in_fd, POLLIN, 0
    };
    int ready = ::poll(&pfd, 1, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) {
      failure = Error::New(fmt::format("tui: poll: {}", std::strerror(errno)));
      break;
    }
    if (ready > 0) {
      char buf[256];
      ssize_t n = ::read(in_fd, buf, sizeof buf);
      if (n < 0 && errno != EINTR && errno != EAGAIN) {
        failure = Error::New(fmt::format("tui: read: {}", std::strerror(errno)));
        break;
      }
      if (n == 0) {
        failure = Error::New("tui: the terminal input closed");
        break;
      }
      if (n > 0)
        for (const KeyMsg& k : keys.Feed(std::string_view(buf, static_cast<size_t>(n)))) deliver(k);
    } else if (ready == 0 && keys.Pending()) {
      for (const KeyMsg& k : keys.Flush()) deliver(k);
    }
    // Timers that are due, in the order they fall due.
    now = Clock::now();
    std::stable_sort(timers.begin(), timers.end(),
                     [](const Pending& a, const Pending& b) { return a.due < b.due; });
    std::vector<Pending> due;
    auto split =
        std::find_if(timers.begin(), timers.end(), [&](const Pending& p) { return p.due > now; });
    due.assign(std::make_move_iterator(timers.begin()), std::make_move_iterator(split));
    timers.erase(timers.begin(), split);
    for (const Pending& p : due) deliver(p.msg);
    WindowSizeMsg now_size = SizeOf(out_fd);
    if (now_size.Width != size.Width || now_size.Height != size.Height) {
      size = now_size;
      deliver(size);
    }
  }
  // The final frame (often empty), then the terminal as it was.
  const std::string final_view = model.View();
  Error drawn = screen.Draw(final_view, size.Width);
  if (!final_view.empty()) leave = "\r\n" + leave;
  Error left = WriteAll(out_fd, leave);
  if (failure) return failure;
  return drawn ? drawn : left;
}

Error RunOnTerminal(Model& model, const Settings& settings) {
  int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  int out = tty >= 0 ? tty : STDERR_FILENO;
  Error e = RunProgram(model, settings, STDIN_FILENO, out);
  if (tty >= 0) ::close(tty);
  return e;
}

}  // namespace zv::tui
