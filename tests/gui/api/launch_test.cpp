#include "gui/api/launch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("XDG_CACHE_HOME", home_.home() + "/cache");
    env_.Unset("ZV_GUI_PERF_MODE");
  }
  void TearDown() override { SetWindowRunner({}); }
  std::string LogText() { return Slurp(home_.home() + "/cache/zolvane/logs/zv-gui.log"); }
  testing::ScopedHome home_;
  testing::ScopedEnv env_;
};

TEST_F(LaunchTest, PerfModeOnlyForExactlyOne) {
  int runs = 0;
  SetWindowRunner([&](const WindowRun&) {
    ++runs;
    return Error{};
  });
  env_.Set("ZV_GUI_PERF_MODE", "1");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(LaunchGUI(ctx::Context::Background(), {""}).ok());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(runs, 0);
  size_t at = err.find("ZV_GUI_INIT_MS=");
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find("ZV_GUI_INIT_MS=", at + 1), std::string::npos);
  EXPECT_NE(LogText().find("zv-gui launch: version=dev pid="), std::string::npos);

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
  EXPECT_EQ(types.front(), "HealthAPI");
  std::string log = LogText();
  EXPECT_NE(log.find("INFO  | zv-gui launch: version=2.0.0 pid="), std::string::npos);
  EXPECT_NE(log.find("ERROR | desktop window failed to start: no display"), std::string::npos);
}

TEST_F(LaunchTest, WithoutARunnerTheLaunchFailsPlainly) {
  ::testing::internal::CaptureStderr();
  Error err = LaunchGUI(ctx::Context::Background(), {});
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), "GUI not linked and no desktop app found");
}

TEST(BuildLaunchErrorMessage, NamesTheLogOnlyWhenThereIsOne) {
  std::string with = BuildLaunchErrorMessage(Error::New("boom"), "/c/zv-gui.log");
  EXPECT_TRUE(with.starts_with("Zolvane could not open its window.\n\nboom\n\nReview the desktop "
                               "log before sharing it:\n/c/zv-gui.log\n\n"));
  std::string without = BuildLaunchErrorMessage(Error::New("boom"), "");
  EXPECT_EQ(without.find("Review the desktop log"), std::string::npos);
  EXPECT_TRUE(without.starts_with("Zolvane could not open its window.\n\nboom\n\n"));
}

TEST(LaunchHome, FollowsZolvaneHomeThenTheUserHome) {
  testing::ScopedHome home;
  testing::ScopedEnv env;
  env.Set("ZOLVANE_HOME", "/custom/zv");
  EXPECT_EQ(LaunchHome(), "/custom/zv");
  env.Set("ZOLVANE_HOME", "");
  EXPECT_EQ(LaunchHome(), home.home() + "/.zolvane");
}

}  // namespace
}  // namespace zv::api
