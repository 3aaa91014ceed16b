// `zv gui` end to end: the measurement mode of the static zv, and the
// zv-gui window under a virtual X server.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/json/json.h"
#include "support/spawned_zv.h"
#include "support/testenv.h"

namespace zv::testing {
namespace {

std::string DesktopBinary() {
  return (std::filesystem::path(ZvBinary()).parent_path() / "zv-gui").string();
}

TEST(ZvGui, PerfModeWithoutADisplayPrintsOneInitLineAndAppendsThePrivateLog) {
  ScopedHome home;
  TempDir dir;
  // A copy of zv alone: no zv-gui beside it to hand over to.
  std::filesystem::copy_file(ZvBinary(), dir.Join("zv"));
  RunOptions opts;
  opts.program = dir.Join("zv");
  opts.env = {{"ZV_GUI_PERF_MODE", "1"}, {"XDG_CACHE_HOME", home.home() + "/cache"},
              {"PATH", "/usr/bin:/bin"}};
  opts.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  for (int run = 0; run < 2; ++run) {
    RunResult r = RunZv(home.home(), {"gui"}, opts);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::smatch m;
    std::regex init("ZV_GUI_INIT_MS=[0-9]+\n");
    ASSERT_TRUE(std::regex_search(r.err, m, init)) << r.err;
    EXPECT_EQ(r.err.find("ZV_GUI_INIT_MS", m.position(0) + 1), std::string::npos) << r.err;
  }
  const std::string log = home.home() + "/cache/zolvane/logs/zv-gui.log";
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> lines = OutputLines(ReadFile(log));
  ASSERT_EQ(lines.size(), 2u);  // appended, once per launch
  std::regex line(R"(^\S+ INFO  \| zv-gui launch: version=\S+ pid=[0-9]+$)");
  for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
}

TEST(ZvGui, WithoutADesktopExecutableTheLaunchFails) {
  ScopedHome home;
  TempDir dir;
  std::filesystem::copy_file(ZvBinary(), dir.Join("zv"));
  RunOptions opts;
  opts.program = dir.Join("zv");
  opts.env = {{"XDG_CACHE_HOME", home.home() + "/cache"}, {"PATH", "/usr/bin:/bin"}};
  RunResult r = RunZv(home.home(), {"gui"}, opts);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("GUI not linked and no desktop app found"), std::string::npos) << r.err;
}

TEST(ZvGui, HelpNamesTheCommandsExitCodes) {
  ScopedHome home;
  RunResult r = RunZv(home.home(), {"gui", "--help"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* want : {"Launch the Zolvane desktop GUI", "zv gui --no-interactive",
                           "success or GUI not packaged for platform",
                           "GUI not linked and no desktop app found",
                           "invalid flags or arguments"}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  }
}

TEST(ZvConfig, BareConfigOpensNoWindowForScriptsOrServerOptions) {
  ScopedHome home;
  TempDir dir;
  std::filesystem::copy_file(ZvBinary(), dir.Join("zv"));
  RunOptions opts;
  opts.program = dir.Join("zv");
  // A display is there, yet none of these is a person asking for the window.
  opts.env = {{"DISPLAY", ":99"}, {"ZV_GUI_PERF_MODE", "1"}, {"PATH", "/usr/bin:/bin"},
              {"XDG_CACHE_HOME", home.home() + "/cache"}};
  // Each runs the dashboard server's start routine instead, which refuses
  // the non-loopback bind before it listens.
  opts.unset = {"ZV_DASHBOARD_TOKEN"};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"config", "--json"}, {"config", "--no-interactive"},
        {"config", "--port", "9000"}, {"config", "--no-window"}, {"config"}}) {
    std::vector<std::string> words = args;
    words.insert(words.end(), {"--bind", "0.0.0.0"});
    RunResult r = RunZv(home.home(), words, opts);
    EXPECT_EQ(r.exit_code, 7) << args.back();
    EXPECT_EQ(r.err.find("ZV_GUI_INIT_MS"), std::string::npos) << args.back() << r.err;
    EXPECT_NE(r.err.find("security: non-loopback bind"), std::string::npos) << args.back() << r.err;
  }
}

class ZvGuiWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(DesktopBinary().c_str(), X_OK) != 0) GTEST_SKIP() << "zv-gui is not built (no WebKitGTK)";
    if (::access("/usr/bin/xvfb-run", X_OK) != 0) GTEST_SKIP() << "xvfb-run is not installed";
  }
};

TEST_F(ZvGuiWindow, ShowsTheWindowAnswersTheBridgeAndRefusesForeignPages) {
  ScopedHome home;
  TempDir bin;
  // The browser stand-in records what the window handed to it.
  WriteFile(bin.Join("xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + bin.Join("opened") + "'\n");
  ASSERT_EQ(::chmod(bin.Join("xdg-open").c_str(), 0700), 0);
  RunOptions opts;
  opts.program = "/usr/bin/xvfb-run";
  opts.timeout_seconds = 120;
  opts.env = {{"ZOLVANE_GUI_SELFTEST", "1"}, {"XDG_CACHE_HOME", home.home() + "/cache"},
              {"PATH", bin.path() + ":/usr/bin:/bin"},
              {"ZOLVANE_KITS_DIR", SourceDir() + "/examples/kits"}};
  RunResult r = RunZv(home.home(), {"-a", "-s", "-screen 0 1600x1000x24", DesktopBinary(), "gui"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("ZV_GUI_SELFTEST=(.*)\n"))) << r.err;
  auto doc = json::Decode(m[1].str());
  ASSERT_TRUE(doc.ok()) << m[1].str();
  EXPECT_EQ(doc->GetString("title"), "Zolvane");
  EXPECT_EQ(json::Compact(*doc->Get("width")), "1200");
  EXPECT_EQ(json::Compact(*doc->Get("height")), "800");
  const json::Value* calls = doc->Get("calls");
  ASSERT_NE(calls, nullptr);
  EXPECT_EQ(json::Compact(*calls->Get("health")), R"({"status":"ok","version":"dev"})") << m[1].str();
  EXPECT_EQ(json::Compact(*calls->Get("surfaces")), "36");
  EXPECT_EQ(calls->GetString("first"), "overview");
  EXPECT_EQ(calls->GetString("unknown"), "api: unknown method \"api.NopeAPI.X\"");
  // The example kits read whole, as the dashboard's kit list reads them.
  const std::string kits = json::Compact(*calls->Get("kits"));
  EXPECT_NE(kits.find("\"repo-guide@0.1.0:2\""), std::string::npos) << kits;
  // At the launch's level (info) no call reply reaches the log.
  const std::string log = ReadFile(home.home() + "/cache/zolvane/logs/zv-gui.log");
  EXPECT_NE(log.find("INFO  | zv-gui launch"), std::string::npos) << log;
  EXPECT_EQ(log.find("DEBUG"), std::string::npos) << log;
  EXPECT_EQ(log.find("json call result data"), std::string::npos) << log;
  EXPECT_EQ(doc->GetString("refused"), "https://example.com/zolvane-selftest");
  EXPECT_EQ(ReadFile(bin.Join("opened")), "https://example.com/zolvane-selftest\n");
}

// A private X server for one test, on the display number it picks itself.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::string& home) : home_(home) {
    RunOptions opts;
    opts.program = "/usr/bin/Xvfb";
    server_ = SpawnZv(home_, {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                      opts, dir_.path());
    // The server writes its display number once it accepts clients.
    for (int i = 0; i < 400 && number_.empty(); ++i) {
      std::string out = ReadFile(server_.out_path);
      if (!out.empty() && out.back() == '\n') number_ = out.substr(0, out.size() - 1);
      if (number_.empty()) ::usleep(50 * 1000);
    }
  }
  ~VirtualDisplay() {
    if (server_.pid > 0) ::kill(server_.pid, SIGTERM);
    (void)WaitSpawned(server_, 10000);
  }
  // ":<n>", or "" when the server did not come up.
  std::string Name() const { return number_.empty() ? "" : ":" + number_; }
  // What xwininfo says of the top-level window with this title.
  std::string WindowInfo(const std::string& title) const {
    RunOptions opts;
    opts.program = "/usr/bin/xwininfo";
    opts.env = {{"DISPLAY", Name()}};
    return RunZv(home_, {"-name", title}, opts).out;
  }

 private:
  std::string home_;
  TempDir dir_;
  SpawnedZv server_;
  std::string number_;
};

TEST_F(ZvGuiWindow, InterruptClosesTheWindowWithSuccess) {
  if (::access("/usr/bin/xwininfo", X_OK) != 0) GTEST_SKIP() << "xwininfo is not installed";
  ScopedHome home;
  VirtualDisplay display(home.home());
  ASSERT_NE(display.Name(), "") << "Xvfb did not start";
  TempDir work;
  RunOptions opts;
  opts.program = DesktopBinary();
  opts.env = {{"DISPLAY", display.Name()}, {"XDG_CACHE_HOME", home.home() + "/cache"}};
  opts.unset = {"WAYLAND_DISPLAY"};
  SpawnedZv gui = SpawnZv(home.home(), {"gui"}, opts, work.path());
  // The signal must reach a live window that is on the screen, not a
  // process still starting or already gone.
  bool mapped = false;
  for (int i = 0; i < 600 && !mapped; ++i) {
    ASSERT_EQ(::waitpid(gui.pid, nullptr, WNOHANG), 0) << "zv-gui ended early\n"
                                                       << ReadFile(gui.err_path);
    mapped = display.WindowInfo("Zolvane").find("Map State: IsViewable") != std::string::npos;
    if (!mapped) ::usleep(100 * 1000);
  }
  ASSERT_TRUE(mapped) << ReadFile(gui.err_path);
  ASSERT_EQ(::waitpid(gui.pid, nullptr, WNOHANG), 0) << "zv-gui ended before the signal";
  ASSERT_EQ(::kill(gui.pid, SIGINT), 0);
  SpawnedEnd end = WaitSpawned(gui, 60000);
  ASSERT_TRUE(end.ended) << "the window stayed open after SIGINT\n" << end.err;
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_NE(end.err.find("ZV_GUI_INIT_MS="), std::string::npos) << end.err;
  // The signal, the launch's end and the window's teardown each ask the
  // loop to end; it ends once, with no complaint from GTK.
  EXPECT_EQ(end.err.find("CRITICAL"), std::string::npos) << end.err;
  // The window is gone from the screen with the process.
  EXPECT_EQ(display.WindowInfo("Zolvane").find("Map State"), std::string::npos);
}

}  // namespace
}  // namespace zv::testing
