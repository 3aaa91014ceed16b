// `zv skills exec` through the skills group of the built zv: refusals come
// before anything is read or written, and a tree in neither skill lock is
// refused with nothing fetched.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/testenv.h"

namespace {

using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;

TEST(ZvSkillsExec, RefusalsThroughTheGroupWriteNothing) {
  ScopedHome home;
  const std::string proj = home.home() + "/proj";
  std::filesystem::create_directories(proj);
  const std::string pinned = "@acme/report@sha256:" + std::string(64, 'a');
  struct Case {
    std::vector<std::string> args;
    std::string env;  // the broker switch
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"skills", "exec", pinned, "--entrypoint", "render"}, "0", 2,
       "exec.disabled: the skill exec broker is disabled (set ZOLVANE_SKILL_EXEC_BROKER=1 or run "
       "`zv config prefs set features.skill_exec_broker true`)"},
      {{"skills", "exec", "@acme/report@1.2.0", "--entrypoint", "render"}, "1", 2,
       "invalid reference \"@acme/report@1.2.0\": exec needs a pinned reference"},
      {{"skills", "exec", pinned, "--entrypoint", "render"}, "1", 7,
       "exec.state_refused: " + pinned + " is not installed in the project or global lock"},
  };
  for (const Case& c : cases) {
    RunOptions o;
    o.cwd = proj;
    o.env["ZOLVANE_SKILL_EXEC_BROKER"] = c.env;
    RunResult r = RunZv(home.home(), c.args, o);
    EXPECT_EQ(r.exit_code, c.code) << c.args[2] << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(home.zolvane_home() + "/state/exec")) << c.args[2];
    EXPECT_TRUE(std::filesystem::is_empty(proj)) << c.args[2];
  }
}

}  // namespace
