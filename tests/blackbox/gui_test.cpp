// `zv gui` end to end: the measurement mode of the static zv, and the
// zv-gui window under a virtual X server.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/json/json.h"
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
              {"PATH", bin.path() + ":/usr/bin:/bin"}};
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
  EXPECT_EQ(doc->GetString("refused"), "https://example.com/zolvane-selftest");
  EXPECT_EQ(ReadFile(bin.Join("opened")), "https://example.com/zolvane-selftest\n");
}

TEST_F(ZvGuiWindow, InterruptClosesTheWindowWithSuccess) {
  ScopedHome home;
  TempDir work;
  const std::string err = work.Join("err");
  // Starts the window, waits for its start-up line, interrupts it and
  // reports its exit status.
  const std::string script = "'" + DesktopBinary() + "' gui 2> '" + err +
                             "' & pid=$!\n"
                             "until grep -q ZV_GUI_INIT_MS '" + err + "'; do\n"
                             "  kill -0 $pid 2>/dev/null || { echo died; exit 3; }\n"
                             "  sleep 0.1\n"
                             "done\n"
                             "kill -INT $pid\nwait $pid\necho \"status=$?\"\n";
  RunOptions opts;
  opts.program = "/usr/bin/xvfb-run";
  opts.timeout_seconds = 120;
  opts.env = {{"XDG_CACHE_HOME", home.home() + "/cache"}};
  RunResult r = RunZv(home.home(), {"-a", "/bin/sh", "-c", script}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err << ReadFile(err);
  EXPECT_NE(r.out.find("status=0"), std::string::npos) << r.out << ReadFile(err);
}

}  // namespace
}  // namespace zv::testing
