/*
 * Runs the terminal program loop on a real pseudo-terminal and checks what reaches the screen, the
 * model and the terminal settings. A test opens the pair, starts the loop on a second thread over
 * the follower side, then types on the leader and waits for expected text before typing more. The
 * loop's thread writes the model and the error, so they are read after the join. Other tests cover
 * input that ends, a process without a terminal, and commands built without a loop.
 */
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/strutil/strutil.h"
#include "cli/term/style.h"
#include "cli/term/theme.h"
#include "cli/tui/models/form.h"
#include "cli/tui/tui.h"
#include "support/child.h"

namespace zv::tui {
namespace {

using models::FormField;
using models::FormModel;
using namespace std::chrono_literals;

FormModel KitForm() {
  return models::NewForm(
      {{"Kit name", "", true, EchoMode::Normal}, {"Token", "", false, EchoMode::Password}},
      term::NoColorCapabilities());
}

// A pseudo-terminal pair; the program runs on the follower side, the test
// types and reads on the leader side.
struct Pty {
  int leader = -1, follower = -1;
  // Raw bytes, escapes included. WaitFor strips the escapes for its search, while tests look here
  // directly for cursor and screen sequences.
  std::string seen;  // everything the program drew

  Pty() {
    struct winsize ws {};
    ws.ws_col = 70;
    ws.ws_row = 20;
    // ADD_FAILURE records the problem and goes on, because the fatal ASSERT macros return from the
    // function and cannot be used in a constructor.
    if (::openpty(&leader, &follower, nullptr, nullptr, &ws) != 0) ADD_FAILURE() << "openpty";
  }
  ~Pty() {
    ::close(leader);
    ::close(follower);
  }
  // A failed ASSERT ends this helper, not the test that called it.
  void Type(std::string_view s) {
    ASSERT_EQ(::write(leader, s.data(), s.size()), ssize_t(s.size()));
  }
  // Reads what the program draws until the plain text contains `want`.
  bool WaitFor(const std::string& want, std::chrono::milliseconds limit = 15000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (strutil::Contains(term::StripANSI(seen), want)) return true;
      struct pollfd p {
        leader, POLLIN, 0
      };
      // The 50 ms limit brings control back to the deadline check when nothing is drawn; a bare
      // read would block.
      if (::poll(&p, 1, 50) > 0) {
        char buf[4096];
        ssize_t n = ::read(leader, buf, sizeof buf);
        if (n > 0) seen.append(buf, static_cast<size_t>(n));
      }
    }
    // The bytes read in the last turn have not been searched yet.
    return strutil::Contains(term::StripANSI(seen), want);
  }
  // Waits for text the program is not expected to draw, so the call keeps reading for its full 100
  // ms.
  void Drain() { WaitFor("\x01never", 100ms); }
};

// The thread works on this object and the Pty by reference, so both must outlive it. Join has to
// come first, since destroying a joinable std::thread ends the process.
struct Running {
  FormModel model = KitForm();
  Error err;
  std::atomic<bool> finished{false};
  std::thread thread;

  Running(Pty& pty, Settings settings = {}) {
    thread = std::thread([this, &pty, settings] {
      err = RunProgram(model, settings, pty.follower, pty.follower);
      // Set after err is stored, so a reader that sees true also sees the result.
      finished = true;
    });
  }
  // Keeps reading while it waits, so the program cannot block on a full terminal buffer.
  void Join(Pty& pty) {
    while (!finished) pty.Drain();
    thread.join();
    // The program's last writes (restoring the cursor) can still sit in the
    // terminal buffer after it returns: read them too.
    pty.Drain();
  }
};

TEST(RunProgram, DrivesAFormToItsEnd) {
  Pty pty;
  struct termios before {};
  ASSERT_EQ(::tcgetattr(pty.follower, &before), 0);
  Running run(pty);
  ASSERT_TRUE(pty.WaitFor("> Kit name *")) << pty.seen;
  EXPECT_TRUE(strutil::Contains(pty.seen, "\x1b[?25l")) << "the terminal cursor is hidden";
  pty.Type("\r");
  ASSERT_TRUE(pty.WaitFor("[!] Kit name is required")) << pty.seen;
  pty.Type("torvik\t");
  ASSERT_TRUE(pty.WaitFor("> Token")) << pty.seen;
  pty.Type("pw");
  ASSERT_TRUE(pty.WaitFor("> **")) << pty.seen;
  pty.Type("\r");
  run.Join(pty);
  EXPECT_FALSE(run.err) << run.err.Message();
  ASSERT_TRUE(run.model.Values().has_value());
  EXPECT_EQ(run.model.Values()->at("Kit name"), "torvik");
  EXPECT_EQ(run.model.Values()->at("Token"), "pw");
  // Searches the raw bytes, so an echo by the terminal itself would be caught too.
  EXPECT_FALSE(strutil::Contains(pty.seen, "pw")) << "a password is never drawn";
  EXPECT_TRUE(strutil::HasSuffix(pty.seen, "\x1b[?25h")) << "the cursor comes back";
  EXPECT_EQ(run.model.Width(), 70);

  struct termios after {};
  ASSERT_EQ(::tcgetattr(pty.follower, &after), 0);
  EXPECT_EQ(before.c_lflag, after.c_lflag) << "the terminal mode is restored";
  EXPECT_EQ(before.c_iflag, after.c_iflag);
}

TEST(RunProgram, LoneEscapeCancelsAndSequencesDoNot) {
  Pty pty;
  Running run(pty, Settings{true});
  ASSERT_TRUE(pty.WaitFor("Kit name")) << pty.seen;
  EXPECT_TRUE(strutil::Contains(pty.seen, "\x1b[?1049h")) << "alternate screen";
  pty.Type("x\x1b[D\x1b[C");  // arrows are escape sequences, not escape presses
  ASSERT_TRUE(pty.WaitFor("> x")) << pty.seen;
  // Gives a wrongly decoded escape time to end the loop before the flag is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(run.finished);
  pty.Type("\x1b");
  run.Join(pty);
  EXPECT_FALSE(run.err);
  EXPECT_TRUE(run.model.Cancelled());
  EXPECT_TRUE(strutil::Contains(pty.seen, "\x1b[?1049l"));
}

TEST(RunProgram, ClosedInputIsAFailure) {
  Pty pty;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);  // input that ends at once
  FormModel model = KitForm();
  Error err = RunProgram(model, {}, fds[0], pty.follower);
  ::close(fds[0]);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "tui: the terminal input closed");
}

// Without a terminal on standard input and output, Run refuses and the
// fallback renders with the model as it was passed in.
TEST(Run, WithoutATerminalTheFallbackRenders) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // Each check returns its own number, so the exit code tells which one failed.
  testing::ChildStatus st = testing::RunInChild([&] {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    FormModel model = KitForm();
    Final<FormModel> r = tui::Run(model);
    if (!errors::Is(r.Err, ErrNotTTY())) return 10;
    if (r.Err.Message() != "tui: not a TTY - use plain renderer instead") return 11;
    Final<FormModel> f = RunWithFallback<FormModel>(model, [](io::Writer& w, const FormModel& m) {
      return w.Write("fallback at field " + std::to_string(m.Active()) + "\n");
    });
    if (f.Err) return 12;
    Final<FormModel> failing = RunWithFallback<FormModel>(
        model, [](io::Writer&, const FormModel&) { return Error::New("no output"); });
    if (failing.Err.Message() != "tui fallback renderer: no output") return 13;
    return 0;
  });
  ::close(out[1]);
  std::string text;
  char buf[256];
  // The parent has closed its own write end, so read returns 0 at the end instead of blocking.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(out[0]);
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.exit_code, 0);
  EXPECT_EQ(text, "fallback at field 0\n");
}

TEST(Cmd, BatchAndBlink) {
  Cmd none;
  EXPECT_FALSE(none);
  Cmd b = Cmd::Batch({Cmd::Quit(), Blink(), Cmd::Tick(10ms, WindowSizeMsg{1, 1})});
  EXPECT_TRUE(b.IsQuit());
  // Quit adds no timer; the blink and the 10 ms tick make two.
  EXPECT_EQ(b.Timers().size(), 2u);
  EXPECT_TRUE(b.Blinks());
  EXPECT_FALSE(Cmd::Tick(10ms, WindowSizeMsg{}).Blinks());
  Settings s;
  WithAltScreen()(s);
  EXPECT_TRUE(s.AltScreen);
  EXPECT_EQ(ErrCancelled().Message(), "tui: cancelled by user");
}

}  // namespace
}  // namespace zv::tui
