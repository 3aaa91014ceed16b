#include "platform/procx/foreground.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace zv::procx {
namespace {

ForegroundSpec Python(const std::string& script) {
  ForegroundSpec s;
  s.program = "/usr/bin/python3";
  s.argv = {"python3", "-c", script};
  s.env = {"PATH=/usr/bin:/bin"};
  return s;
}

const char* kWaitsForSignals =
    "import os, signal\n"
    "signal.signal(signal.SIGTERM, lambda s, f: os._exit(9))\n"
    "signal.signal(signal.SIGHUP, lambda s, f: os._exit(10))\n"
    "os.write(1, b'ready\\n')\n"
    "while True:\n"
    "    signal.pause()\n";

// A termination or hang-up that reaches zv while the program runs goes on
// to the program, and zv itself lives on to report how it ended; an
// interrupt is left to the program, which got its own from the terminal.
TEST(Foreground, TerminationAndHangUpArePassedOnAndZvLivesOn) {
  for (int sig : {SIGTERM, SIGHUP}) {
    ForegroundSpec s = Python(kWaitsForSignals);
    std::string out;
    bool sent = false;
    s.on_output = [&](OutputStream, std::string_view chunk) {
      out.append(chunk);
      if (!sent && out.find("ready") != std::string::npos) {
        sent = true;
        ::raise(SIGINT);  // absorbed: the program does not see this one
        ::raise(sig);
      }
      return true;
    };
    auto r = RunForeground(s);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->exit_code, sig == SIGTERM ? 9 : 10);
    EXPECT_EQ(r->signal, 0);
  }
}

TEST(Foreground, ExitsSignalsAndStartFailures) {
  auto killed = RunForeground(Python("import os, signal; os.kill(os.getpid(), signal.SIGKILL)"));
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(killed->exit_code, 128 + SIGKILL);
  EXPECT_EQ(killed->signal, SIGKILL);

  ForegroundSpec env;
  env.program = "/usr/bin/printenv";
  env.argv = {"printenv"};
  env.env = {"ONLY=1"};
  std::string out;
  env.on_output = [&](OutputStream s, std::string_view c) {
    if (s == OutputStream::Stdout) out.append(c);
    return true;
  };
  auto ran = RunForeground(env);
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(out, "ONLY=1\n");

  ForegroundSpec missing;
  missing.program = "/nonexistent/tool";
  missing.argv = {"tool"};
  auto failed = RunForeground(missing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "exec \"/nonexistent/tool\": No such file or directory");

  ForegroundSpec bad_dir = Python("print(1)");
  bad_dir.cwd = "/nonexistent/dir";
  EXPECT_FALSE(RunForeground(bad_dir).ok());
}

}  // namespace
}  // namespace zv::procx
