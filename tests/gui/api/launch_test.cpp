/*
 * Runs the desktop launch with its window, preflight, dialog and folder picker replaced by hooks,
 * then reads the captured standard error and the log file. A launch logs its version, passes the
 * preflight, hands the window options and bridge to the runner, and turns a failure into a
 * returned error, a log line and a dialog. Performance mode ends the launch before the runner is
 * reached. The hooks are state shared by the whole process, so a test that sets one has to clear
 * it afterwards; the fixture does this in TearDown. The helpers for messages, runtime checks and
 * the home folder are also tested directly.
 */
#include "gui/api/launch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed text
// search in the calling test.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LaunchTest : public ::testing::Test {
 protected:
  // Puts the cache under the temporary home, where LogText looks for the log. The mode variable is
  // removed so that a value inherited from the shell cannot keep the runner from being called.
  void SetUp() override {
    env_.Set("XDG_CACHE_HOME", home_.home() + "/cache");
    env_.Unset("ZV_GUI_PERF_MODE");
  }
  // The tests install lambdas that hold references to their own locals. Left in place, such a hook
  // would refer to dead variables in the next launch.
  void TearDown() override {
    SetWindowRunner({});
    SetLaunchPreflight({});
    SetLaunchErrorDialog({});
    SetFolderPicker({});
  }
  std::string LogText() { return Slurp(home_.home() + "/cache/zolvane/logs/zv-gui.log"); }
  // Declared before env_, so it is built first and destroyed last; SetUp derives a variable's
  // value from it.
  testing::ScopedHome home_;
  testing::ScopedEnv env_;
};

TEST_F(LaunchTest, PerfModeOnlyForExactlyOne) {
  int runs = 0;
  SetWindowRunner([&](const WindowRun&) {
    ++runs;
    // A default Error counts as success, so the launch carries on as if the window had opened and
    // closed.
    return Error{};
  });
  env_.Set("ZV_GUI_PERF_MODE", "1");
  ::testing::internal::CaptureStderr();
  // An empty version is logged as "dev", which the log check below relies on.
  ASSERT_TRUE(LaunchGUI(ctx::Context::Background(), {""}).ok());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(runs, 0);
  // The second search starts one past the first hit, so the pair proves that the marker is printed
  // exactly once.
  size_t at = err.find("ZV_GUI_INIT_MS=");
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find("ZV_GUI_INIT_MS=", at + 1), std::string::npos);
  EXPECT_NE(LogText().find("zv-gui launch: version=dev pid="), std::string::npos);

  // "11" would pass a prefix test and "true" a truthiness test, yet neither turns the mode on.
  // These three launches reach the runner, so the counter goes from 0 to 3.
  for (const char* other : {"true", "11", "0"}) {
    env_.Set("ZV_GUI_PERF_MODE", other);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(LaunchGUI(ctx::Context::Background(), {"1.2.3"}).ok());
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("ZV_GUI_INIT_MS="), std::string::npos);
  }
  EXPECT_EQ(runs, 3);
}

TEST_F(LaunchTest, RunnerGetsTheWindowShapeAndItsFailureIsLogged) {
  WindowOptions seen;
  std::vector<std::string> types;
  // Copies what the checks need while the runner is active, then fails, so one launch covers both
  // the options handed over and the error path.
  SetWindowRunner([&](const WindowRun& run) {
    seen = run.Options;
    for (const auto& o : run.APIs->Bind()) types.push_back(o->Type);
    return Error::New("no display");
  });
  ::testing::internal::CaptureStderr();
  Error err = LaunchGUI(ctx::Context::Background(), {"2.0.0"});
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), "no display");
  EXPECT_EQ(seen.Title, "Zolvane");
  EXPECT_EQ(std::make_tuple(seen.Width, seen.Height, seen.MinWidth, seen.MinHeight),
            std::make_tuple(1200, 800, 800, 600));
  ASSERT_FALSE(types.empty());
  // Pins the order of the bound objects as well as their presence: the health object leads.
  EXPECT_EQ(types.front(), "HealthAPI");
  std::string log = LogText();
  EXPECT_NE(log.find("INFO  | zv-gui launch: version=2.0.0 pid="), std::string::npos);
  EXPECT_NE(log.find("ERROR | desktop window failed to start: no display"), std::string::npos);
}

TEST_F(LaunchTest, WithoutARunnerTheLaunchFailsPlainly) {
  ::testing::internal::CaptureStderr();
  // No runner is installed here, and default options are enough to reach that error.
  Error err = LaunchGUI(ctx::Context::Background(), {});
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), "GUI not linked and no desktop app found");
}

TEST(BuildLaunchErrorMessage, NamesTheLogOnlyWhenThereIsOne) {
  // The prefix covers the whole beginning, blank lines included. With an empty log path the log
  // paragraph has to vanish while the error text keeps its place.
  std::string with = BuildLaunchErrorMessage(Error::New("boom"), "/c/zv-gui.log");
  EXPECT_TRUE(with.starts_with("Zolvane could not open its window.\n\nboom\n\nReview the desktop "
                               "log before sharing it:\n/c/zv-gui.log\n\n"));
  std::string without = BuildLaunchErrorMessage(Error::New("boom"), "");
  EXPECT_EQ(without.find("Review the desktop log"), std::string::npos);
  EXPECT_TRUE(without.starts_with("Zolvane could not open its window.\n\nboom\n\n"));
}

TEST_F(LaunchTest, AFailedPreflightShowsTheDialogAndOpensNoWindow) {
  int runs = 0;
  SetWindowRunner([&](const WindowRun&) {
    ++runs;
    return Error{};
  });
  // Uses the real runtime check with a fake probe. An empty version string without an error means
  // that the runtime is absent, which is the outcome that stops a launch.
  SetLaunchPreflight([](Logger& log) { return CheckWebView2Runtime(log, [] {
                                         return Result<std::string>(std::string());
                                       }); });
  std::vector<std::pair<std::string, std::string>> shown;
  SetLaunchErrorDialog([&](const std::string& title, const std::string& message) {
    shown.emplace_back(title, message);
  });
  ::testing::internal::CaptureStderr();
  Error err = LaunchGUI(ctx::Context::Background(), {"1.0.0"});
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err.ok());
  // Compares the error's identity rather than its text, so the caller can still recognise a
  // missing runtime after the launch has returned it.
  EXPECT_TRUE(errors::Is(err, ErrWebView2Missing()));
  EXPECT_EQ(runs, 0);
  ASSERT_EQ(shown.size(), 1u);  // the test's standard error is not a terminal
  EXPECT_EQ(shown[0].first, "Zolvane");
  EXPECT_NE(shown[0].second.find("Microsoft Edge WebView2 Runtime was not found"),
            std::string::npos);
  EXPECT_NE(shown[0].second.find(home_.home() + "/cache/zolvane/logs/zv-gui.log"),
            std::string::npos)
      << shown[0].second;
  EXPECT_NE(LogText().find("ERROR | WebView2 startup preflight: runtime missing"),
            std::string::npos);
}

TEST_F(LaunchTest, AWindowThatFailsShowsTheDialogAndTheBridgeGetsThePicker) {
  int picks = 0;
  // Counts its calls and returns an empty path; the runner below invokes it through the bridge
  // options, which shows that the registered picker got there.
  SetFolderPicker([&](const ctx::Context&, const std::string&) {
    ++picks;
    return Result<std::string>(std::string());
  });
  SetWindowRunner([&](const WindowRun& run) {
    (void)PickProjectFolder(run.APIs->Options().FolderPicker, run.Root, "");
    // The error text reports whether a revealer was supplied: without one it would read "no
    // revealer" and the message check after the launch would fail.
    return run.APIs->Options().Revealer ? Error::New("no display") : Error::New("no revealer");
  });
  std::vector<std::string> shown;
  SetLaunchErrorDialog([&](const std::string&, const std::string& message) {
    shown.push_back(message);
  });
  ::testing::internal::CaptureStderr();
  Error err = LaunchGUI(ctx::Context::Background(), {"1.0.0"});
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.Message(), "no display");
  EXPECT_EQ(picks, 1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].starts_with("Zolvane could not open its window.\n\nno display"));
}

TEST(ShowLaunchErrorDialog, OnlyForAnErrorAndNeverOverATerminal) {
  std::vector<std::string> shown;
  SetLaunchErrorDialog([&](const std::string&, const std::string& m) { shown.push_back(m); });
  // The last argument says whether a terminal is attached. Success shows nothing, a terminal
  // suppresses the dialog, and the third call alone meets both conditions.
  EXPECT_FALSE(ShowLaunchErrorDialog(Error{}, "/log", false));
  EXPECT_FALSE(ShowLaunchErrorDialog(Error::New("boom"), "/log", true));
  EXPECT_TRUE(ShowLaunchErrorDialog(Error::New("boom"), "/log", false));
  EXPECT_EQ(shown.size(), 1u);
  // Clears the hook by hand because this test has no fixture. It also shows that the result is
  // false when there is no dialog to show.
  SetLaunchErrorDialog({});
  EXPECT_FALSE(ShowLaunchErrorDialog(Error::New("boom"), "/log", false));
}

// Stores each message as level, space and text, in call order, so a test can compare the whole log
// with one list.
class RecordingLogger : public Logger {
 public:
  void Print(std::string_view m) override { Add("PRINT", m); }
  void Trace(std::string_view m) override { Add("TRACE", m); }
  void Debug(std::string_view m) override { Add("DEBUG", m); }
  void Info(std::string_view m) override { Add("INFO", m); }
  void Warning(std::string_view m) override { Add("WARN", m); }
  // Inside this class the plain name Error now means this method, so the error type would need its
  // namespace there.
  void Error(std::string_view m) override { Add("ERROR", m); }
  void Fatal(std::string_view m) override { Add("FATAL", m); }
  std::vector<std::string> Lines;

 private:
  void Add(std::string_view level, std::string_view m) {
    Lines.push_back(std::string(level) + " " + std::string(m));
  }
};

TEST(CheckWebView2Runtime, ProbeOutcomes) {
  // A probe that fails is logged as a warning and does not block the start, while an empty version
  // does. The failing probe's message contains a path, and the expected line leaves that text out
  // of the log.
  struct Case {
    Result<std::string> probe;
    bool fails;
    std::string line;
  } cases[] = {
      {Result<std::string>(Error::New("loader missing at C:\\secret\\path")), false,
       "WARN WebView2 startup preflight: probe error; continuing with desktop startup"},
      {std::string(""), true, "ERROR WebView2 startup preflight: runtime missing"},
      {std::string("120.0.2210.91"), false,
       "INFO WebView2 startup preflight: runtime present version=120.0.2210.91"},
  };
  for (const Case& c : cases) {
    // A fresh logger for each case keeps the comparison below to exactly one line.
    RecordingLogger log;
    Error err = CheckWebView2Runtime(log, [&] { return c.probe; });
    EXPECT_EQ(!err.ok(), c.fails) << c.line;
    if (c.fails) {
      EXPECT_EQ(err.Message(), "Microsoft Edge WebView2 Runtime was not found");
    }
    EXPECT_EQ(log.Lines, std::vector<std::string>{c.line});
  }
}

TEST(BuildLaunchErrorMessage, TheMissingRuntimeGetsTheInstallParagraph) {
  const std::string install = "\n\nInstall or repair Microsoft Edge WebView2 Runtime";
  std::string plain = BuildLaunchErrorMessage(Error::New("boom"), "");
  EXPECT_EQ(plain.find(install), std::string::npos);
  // Wraps the missing-runtime error in another, so the install paragraph appears only if the check
  // looks through the wrapping.
  std::string wrapped = BuildLaunchErrorMessage(Errorf("start: {}", ErrWebView2Missing()), "/l");
  size_t at = wrapped.find(install);
  ASSERT_NE(at, std::string::npos) << wrapped;
  EXPECT_GT(at, wrapped.find("/l"));  // after the log paragraph
  EXPECT_NE(wrapped.find("/microsoft-edge/webview2/consumer/", at), std::string::npos);
}

TEST(LaunchHome, FollowsZolvaneHomeThenTheUserHome) {
  testing::ScopedHome home;
  testing::ScopedEnv env;
  env.Set("ZOLVANE_HOME", "/custom/zv");
  EXPECT_EQ(LaunchHome(), "/custom/zv");
  // An empty variable counts as unset, so the folder falls back to .zolvane under the user's home.
  env.Set("ZOLVANE_HOME", "");
  EXPECT_EQ(LaunchHome(), home.home() + "/.zolvane");
}

}  // namespace
}  // namespace zv::api
