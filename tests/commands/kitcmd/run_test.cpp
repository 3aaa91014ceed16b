#include "commands/kitcmd/run.h"

#include <gtest/gtest.h>

#include "base/ctx/context.h"
#include "support/faults.h"
#include "support/testenv.h"

namespace zv::kitcmd {
namespace {

using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// The lock's warnings (here: a file system without locks) reach the caller
// instead of vanishing, whatever becomes of the run afterwards.
TEST(KitInstallRun, LifecycleLockWarningsReachTheCaller) {
  ScopedHome home;
  WriteFile(home.home() + "/kits/torvik/kit.yaml",
            "name: torvik\nversion: \"1.0.0\"\ndescription: test kit\n");
  std::string project = home.home() + "/project";
  WriteFile(project + "/.keep", "");

  zv::testing::ScopedFault no_locks("lockhome.flock=fail");
  InitParams p;
  p.kitName = "torvik";
  p.kitsDir = home.home() + "/kits";
  p.targets = {"claude-code"};
  p.baseDir = project;
  std::vector<std::string> warned;
  p.warn = [&](const std::string& line) { warned.push_back(line); };
  (void)RunInitScripted(ctx::Context::Background(), std::move(p));

  ASSERT_FALSE(warned.empty());
  EXPECT_NE(warned[0].find("cannot lock"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("continuing without protection against a concurrent Zolvane run"),
            std::string::npos);
}

}  // namespace
}  // namespace zv::kitcmd
