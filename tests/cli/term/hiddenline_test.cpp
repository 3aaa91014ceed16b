/*
 * Checks that a line is read with echo off and that the terminal is put back afterwards, on a real
 * pseudo-terminal and on a pipe. ReadHiddenLine takes a descriptor and an optional callback, which
 * runs once echo is off. The tests type or raise a signal inside that callback, so the input comes
 * while the reader is in charge.
 */
#include "cli/term/hiddenline.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace zv::term {
namespace {

// A terminal pair: the test types on the master, the reader reads the slave.
struct Pty {
  int master = -1, slave = -1;
  Pty() { EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  // Bytes written to the master pass through the terminal's input handling, as typed keys would.
  void Type(const std::string& s) const {
    EXPECT_EQ(::write(master, s.data(), s.size()), ssize_t(s.size()));
  }
  bool Echo() const {
    struct termios t {};
    ::tcgetattr(slave, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // What the terminal showed so far (nothing blocks: the echo is written
  // before the reader returns).
  std::string Shown() const {
    std::string out;
    char buf[256];
    for (;;) {
      struct pollfd p {
        master, POLLIN, 0
      };
      // A timeout of zero takes only what is already there and ends the loop when nothing is left.
      if (::poll(&p, 1, 0) <= 0) break;
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

TEST(HiddenLine, TypedTextIsNotEchoedAndEchoComesBack) {
  Pty pty;
  ASSERT_TRUE(pty.Echo());
  // Starts as true, so the test fails if the callback never runs.
  bool echo_during_prompt = true;
  auto line = ReadHiddenLine(pty.slave, [&] {
    echo_during_prompt = pty.Echo();
    pty.Type("  pass word\r");
  });
  ASSERT_TRUE(line.ok()) << line.error().Message();
  EXPECT_EQ(*line, "  pass word\n")
      << "leading and inner spaces kept, the terminal turns CR into LF";
  EXPECT_FALSE(echo_during_prompt);
  EXPECT_TRUE(pty.Echo());
  std::string shown = pty.Shown();
  EXPECT_EQ(shown.find("pass"), std::string::npos) << shown;
}

// Global because a signal handler cannot capture, and atomic because it is changed from inside
// one.
std::atomic<int> g_counted{0};
void Count(int) { g_counted.fetch_add(1); }

TEST(HiddenLine, AnInterruptRestoresEchoAndReachesTheHandlerInPlace) {
  struct sigaction counting {
  }, before{};
  counting.sa_handler = Count;
  sigemptyset(&counting.sa_mask);
  ASSERT_EQ(::sigaction(SIGINT, &counting, &before), 0);
  g_counted.store(0);
  Pty pty;
  auto line = ReadHiddenLine(pty.slave, [&] {
    // There is no line end, so only the interrupt can finish the read.
    pty.Type("half typed");
    ::raise(SIGINT);
  });
  ASSERT_FALSE(line.ok());
  // 130 is 128 plus 2, the number of SIGINT.
  EXPECT_EQ(errors::ExitCode(line.error()), 130);
  EXPECT_TRUE(pty.Echo()) << "echo is back before the signal is passed on";
  EXPECT_EQ(g_counted.load(), 1) << "the handler in place sees the interrupt once";
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, &Count) << "the reader's own handler is gone";
  ::sigaction(SIGINT, &before, nullptr);
}

TEST(HiddenLine, EndOfInputGivesWhatWasReadAndAPipeWorksToo) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The writer is closed next, so the read meets end of input after three bytes. No line feed is
  // added to the result.
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  ::close(fds[1]);
  auto line = ReadHiddenLine(fds[0]);
  ::close(fds[0]);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "abc");
}

}  // namespace
}  // namespace zv::term
