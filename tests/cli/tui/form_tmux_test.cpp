// The form on a real terminal, driven through tmux: this test binary, started
// with ZV_TEST_FORM_DRIVER naming a report file, runs a form instead of its
// tests and writes how the form ended into that file.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "cli/tui/models/form.h"
#include "cli/tui/tui.h"
#include "platform/procx/procx.h"
#include "support/testenv.h"

namespace zv::tui {
namespace {

using models::FormModel;
using namespace std::chrono_literals;

// Serves as the switch and as the path: empty or unset means a normal test run.
constexpr const char* kDriverVar = "ZV_TEST_FORM_DRIVER";

// Called while globals are initialised, so the driver takes over before the test runner starts.
// The return value exists only because that initialiser needs one; a driver run ends in _Exit and
// does not return.
int DriveFormAndExit() {
  const char* report_path = std::getenv(kDriverVar);
  if (!report_path || !*report_path) return 0;
  FormModel form = models::NewForm({{"Kit name", "torvik", true, EchoMode::Normal},
                                    {"Description", "", false, EchoMode::Normal},
                                    {"Token", "", false, EchoMode::Password}});
  // The callback is the plain output used when there is no terminal. It submits nothing, so the
  // form then has no error and no values, which the last branch reports as a fallback.
  Final<FormModel> r = RunWithFallback<FormModel>(form, [](io::Writer& w, const FormModel& m) {
    return w.Write("plain form starting at field " + std::to_string(m.Active()) + "\n");
  });
  std::string report;
  // Cancelling also arrives as an error, so it has to be picked out before the general error case.
  if (errors::Is(r.Err, ErrCancelled())) {
    report = "cancelled\n";
  } else if (r.Err) {
    report = "error: " + r.Err.Message() + "\n";
  } else if (auto values = r.Model.Values()) {
    report = "done\n";
    // The map is sorted by label, so Description comes before Kit name whatever the order on
    // screen.
    for (const auto& [label, value] : *values) report += label + "=" + value + "\n";
  } else {
    report = "fallback\n";
  }
  // The temporary stream is closed at the end of this statement. That must happen before _Exit,
  // which runs no destructors and would leave buffered text unwritten.
  std::ofstream(report_path) << report;
  std::_Exit(0);
}

// Runs before any test when the variable is set.
[[maybe_unused]] const int kDriver = DriveFormAndExit();

std::string SelfPath() {
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length. A failure
  // gives an empty path.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A file that does not exist yet reads as empty, which lets Report poll for it.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A private tmux server running the driver in one 80x24 pane.
class Session {
 public:
  Session() : socket_(dir_.Join("tmux.sock")), report_(dir_.Join("report.txt")) {}
  // Runs before the members are destroyed, so the server is stopped while its directory still
  // exists.
  ~Session() { (void)Tmux({"kill-server"}); }

  bool Start() {
    // tmux passes this string to a shell, so the paths in it must not contain spaces or shell
    // characters.
    std::string command =
        "env " + std::string(kDriverVar) + "=" + report_ + " TERM=xterm-256color " + SelfPath();
    // The session starts detached, and success does not mean that the form is drawn. Tests wait
    // for its text before they send keys.
    return Tmux({"new-session", "-d", "-x", "80", "-y", "24", command}).ok();
  }
  void Keys(std::vector<std::string> keys) {
    keys.insert(keys.begin(), {"send-keys", "-t", "0"});
    (void)Tmux(keys);
  }
  // With -l tmux sends the characters as they are and does not look the text up as a key name, as
  // it does in Keys.
  void Literal(const std::string& text) { (void)Tmux({"send-keys", "-t", "0", "-l", text}); }
  std::string Screen() { return Tmux({"capture-pane", "-p", "-t", "0"}).out; }
  // Waits until the pane shows the text.
  bool WaitScreen(const std::string& text) {
    // 100 rounds with 50 ms of sleep give at least 5 seconds before giving up.
    for (int i = 0; i < 100; ++i) {
      if (strutil::Contains(Screen(), text)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Waits for the driver's report.
  std::string Report() {
    for (int i = 0; i < 100; ++i) {
      std::string r = Slurp(report_);
      // The final line feed shows that the last line is complete; an empty file or half a line
      // means waiting on.
      if (!r.empty() && r.back() == '\n') return r;
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }
  const std::string& ReportPath() const { return report_; }

 private:
  procx::RunOutput Tmux(std::vector<std::string> args) {
    // A socket of its own keeps this server apart from any other, and the empty configuration
    // keeps user settings out. Both options must stand before the tmux command.
    args.insert(args.begin(), {"-S", socket_, "-f", "/dev/null"});
    procx::RunSpec spec;
    spec.program = "tmux";
    spec.args = std::move(args);
    spec.timeout = 10s;
    spec.discard_stderr = true;
    Result<procx::RunOutput> r = procx::Run(ctx::Context::Background(), spec);
    return r.ok() ? *r : procx::RunOutput{};
  }

  // Must stay the first member: the constructor builds the two paths below from it.
  testing::TempDir dir_;
  std::string socket_;
  std::string report_;
};

TEST(FormOnATerminal, RequiredFieldThenSubmit) {
  ASSERT_TRUE(procx::LookPath("tmux").ok()) << "tmux is part of the build dependencies";
  Session s;
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.WaitScreen("> Kit name *")) << s.Screen();
  EXPECT_TRUE(s.WaitScreen("tab/enter next field • shift+tab prev field • ctrl+c/esc cancel"));
  EXPECT_TRUE(s.Screen().find("  > torvik") != std::string::npos) << "placeholder\n" << s.Screen();

  // Keys are handled by another process, so each step waits for its effect on the screen before
  // the next one is sent.
  s.Keys({"Enter"});
  ASSERT_TRUE(s.WaitScreen("[!] Kit name is required")) << s.Screen();
  EXPECT_TRUE(s.WaitScreen("> Kit name *"));

  s.Literal("my-kit");
  s.Keys({"Enter"});
  ASSERT_TRUE(s.WaitScreen("> Description")) << s.Screen();
  // The wait above has seen the new focus, so an old screen cannot explain a message that is still
  // there.
  EXPECT_FALSE(strutil::Contains(s.Screen(), "is required"));
  EXPECT_TRUE(s.WaitScreen("  my-kit"));

  s.Keys({"Tab"});
  ASSERT_TRUE(s.WaitScreen("> Token")) << s.Screen();
  s.Literal("s3cret");
  ASSERT_TRUE(s.WaitScreen("> ******")) << s.Screen();
  EXPECT_TRUE(s.WaitScreen("  (empty)")) << "the skipped description";
  // The six stars are already visible, so the typed text has been drawn and must not appear in
  // clear.
  EXPECT_FALSE(strutil::Contains(s.Screen(), "s3cret"));

  s.Keys({"BTab"});  // shift+tab back to the description
  ASSERT_TRUE(s.WaitScreen("> Description")) << s.Screen();
  // Going back and forth must leave the token as it was; the report below still contains it.
  s.Keys({"Tab"});
  ASSERT_TRUE(s.WaitScreen("> Token"));
  s.Keys({"Enter"});
  EXPECT_EQ(s.Report(), "done\nDescription=\nKit name=my-kit\nToken=s3cret\n");
}

TEST(FormOnATerminal, EscapeCancels) {
  ASSERT_TRUE(procx::LookPath("tmux").ok());
  Session s;
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.WaitScreen("> Kit name *")) << s.Screen();
  s.Literal("half");
  // Makes sure the text has arrived, so the cancel hits a form that is partly filled.
  ASSERT_TRUE(s.WaitScreen("> half"));
  s.Keys({"Escape"});
  EXPECT_EQ(s.Report(), "cancelled\n");
}

TEST(FormOnATerminal, PlainFallbackWithoutATerminal) {
  testing::TempDir dir;
  const std::string report = dir.Join("report.txt");
  procx::RunSpec spec;
  // The binary starts itself directly, without tmux, and its output is captured instead of shown
  // on a terminal.
  spec.program = SelfPath();
  spec.env = std::vector<std::string>{std::string(kDriverVar) + "=" + report, "TERM=xterm"};
  spec.timeout = 10s;
  Result<procx::RunOutput> r = procx::Run(ctx::Context::Background(), spec);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->exit_code, 0);
  // Field 0 shows that the callback gets the form in its starting state.
  EXPECT_EQ(r->out, "plain form starting at field 0\n");
  EXPECT_EQ(Slurp(report), "fallback\n");
}

}  // namespace
}  // namespace zv::tui
