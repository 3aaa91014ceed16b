// The real zv killed with SIGKILL at each write, flush, rename and folder
// call of `zv plan create`: whatever call the kill lands on, the plans
// folder holds no half-made plan and no staging, and the user's next
// `plan create` of the same name finishes (or finds the plan made whole)
// and every plan folder validates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/syscall_kill.h"
#include "support/testenv.h"

namespace zv::plancmd {
namespace {

namespace fs = std::filesystem;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;

class PlanCreateKill : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
    if (!zv::testing::RequireStrace()) return;
    project_ = home_.home() + "/app";
    opts_.cwd = project_;
    opts_.timeout_seconds = 60;
  }
  void Fresh() {
    fs::remove_all(project_);
    fs::remove_all(home_.zolvane_home());
    fs::create_directories(project_);
    fs::create_directories(home_.zolvane_home());
    ASSERT_EQ(std::system(("env -u GIT_DIR -u GIT_WORK_TREE git -C '" + project_ + "' init -q").c_str()), 0);
  }
  std::vector<std::string> Entries(const std::string& dir) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    return out;
  }

  zv::testing::ScopedHome home_;
  std::string project_;
  RunOptions opts_;
};

TEST_F(PlanCreateKill, ACreateKilledAnywhereIsFinishedByTheNextOne) {
  if (project_.empty()) return;
  zv::testing::KillSweep sweep;
  sweep.home = home_.home();
  sweep.run = opts_;
  sweep.command = {"plan", "create", "feat"};
  sweep.calls = {"mkdir", "mkdirat", "write", "fsync", "rename", "renameat", "renameat2", "unlink", "unlinkat"};
  sweep.per_call = 20;
  sweep.fresh = [&] { Fresh(); };
  sweep.after = [&] {
    const std::string plans = project_ + "/plans";
    // A staging folder may stay until the next create; a plan's own name
    // never shows a folder without its plan.md.
    for (const std::string& name : Entries(plans)) {
      if (name.rfind(".zv-tmp.", 0) != 0) {
        EXPECT_TRUE(fs::exists(plans + "/" + name + "/plan.md")) << name << " shows without its plan";
      }
    }
    RunResult next = RunZv(home_.home(), {"plan", "create", "feat"}, opts_);
    if (next.exit_code != 0) {  // the killed run had put the whole plan in place
      EXPECT_NE(next.err.find("exists"), std::string::npos) << next.out << next.err;
    }
    const std::vector<std::string> made = Entries(plans);
    EXPECT_FALSE(made.empty());
    for (const std::string& name : made) {
      EXPECT_EQ(name.rfind(".zv-tmp.", 0), std::string::npos) << name;
      RunResult valid = RunZv(home_.home(), {"plan", "validate", plans + "/" + name}, opts_);
      EXPECT_EQ(valid.exit_code, 0) << name << valid.out << valid.err;
    }
    RunResult reindex = RunZv(home_.home(), {"plan", "reindex", "--apply"}, opts_);
    EXPECT_EQ(reindex.exit_code, 0) << reindex.out << reindex.err;
  };
  EXPECT_GT(zv::testing::SweepKills(sweep), 0);
}

}  // namespace
}  // namespace zv::plancmd
