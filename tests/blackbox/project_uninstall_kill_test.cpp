// The real zv killed with SIGKILL while a project `zv uninstall --yes`
// runs: at each rename, unlink, rmdir and mkdir it makes (strace's fault
// injection), and at random moments of a whole run. Wherever the kill
// lands, the user's own files are whole; after the user edits one, the
// next `zv uninstall` finishes the removal (exit 0), and then nothing zv
// made is left: no .zolvane, no emptied kit folders, no registry entry, no
// temporary file of the registry and no staging folder of the snapshots.
// One more run says the project is already gone (exit 0).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/strutil/strutil.h"
#include "support/syscall_kill.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;

using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

bool Contains(const std::string& s, const std::string& sub) { return zv::strutil::Contains(s, sub); }

// The names below dir (recursively when deep) that begin with prefix.
std::vector<std::string> Named(const std::string& dir, const std::string& prefix, bool deep) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!deep) {
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
    return out;
  }
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().rfind(prefix, 0) == 0) out.push_back(it->path().string());
  return out;
}

class ProjectUninstallKill : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.home() + "/work");
    work_ = fs::canonical(home_.home() + "/work").string();
    proj_ = work_ + "/demo";
    WriteFile(work_ + "/src/torvik/kit.yaml", "name: torvik\n");
    WriteFile(work_ + "/src/torvik/skills/s/SKILL.md", "# s\n");
    WriteFile(work_ + "/src/torvik/skills/s/scripts/run.sh", "echo s\n");
  }
  RunOptions Opts(int kill_after_ms = 0) const {
    RunOptions o;
    o.cwd = work_;
    o.timeout_seconds = 120;
    o.kill_after_ms = kill_after_ms;
    return o;
  }
  std::vector<std::string> Uninstall() const { return {"uninstall", proj_, "--yes"}; }
  // A project made by `zv new` with one kit, and the user's own files: one
  // beside zv's, one inside the kit folder zv made.
  void Fresh() {
    fs::remove_all(proj_);
    fs::remove_all(home_.zolvane_home());
    fs::create_directories(home_.zolvane_home());
    RunResult made = RunZv(home_.home(),
                           {"new", "demo", "--local", "--kits-dir", work_ + "/src", "--kits", "torvik"},
                           Opts());
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    WriteFile(proj_ + "/notes.txt", "mine\n");
    WriteFile(proj_ + "/kits/torvik/my-notes.md", "my notes\n");
    ASSERT_TRUE(Contains(Registry(), proj_));
  }
  std::string Registry() const {
    const std::string p = home_.zolvane_home() + "/projects.json";
    return fs::exists(p) ? ReadFile(p) : "";
  }

  // After a kill: the user's files, their edit, the next command and what
  // it leaves; then one more run.
  void CheckTheNextRunFinishes(const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(ReadFile(proj_ + "/notes.txt"), "mine\n");
    ASSERT_EQ(ReadFile(proj_ + "/kits/torvik/my-notes.md"), "my notes\n");
    WriteFile(proj_ + "/notes.txt", "mine, edited after the kill\n");

    RunResult next = RunZv(home_.home(), Uninstall(), Opts());
    ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
    EXPECT_EQ(ReadFile(proj_ + "/notes.txt"), "mine, edited after the kill\n");
    EXPECT_EQ(ReadFile(proj_ + "/kits/torvik/my-notes.md"), "my notes\n");
    EXPECT_FALSE(fs::exists(proj_ + "/.zolvane")) << next.out;
    EXPECT_FALSE(fs::exists(proj_ + "/README.md"));
    EXPECT_FALSE(fs::exists(proj_ + "/kits/torvik/skills")) << "an emptied kit folder stays";
    EXPECT_FALSE(fs::exists(proj_ + "/kits/torvik/kit.yaml"));
    EXPECT_FALSE(Contains(Registry(), proj_)) << Registry();
    EXPECT_EQ(Named(home_.zolvane_home(), ".zv-tmp.", false), std::vector<std::string>{});
    EXPECT_EQ(Named(proj_, ".zv-tmp.", true), std::vector<std::string>{});
    EXPECT_EQ(Named(home_.zolvane_home() + "/backups", ".tmp-", false), std::vector<std::string>{});

    RunResult again = RunZv(home_.home(), Uninstall(), Opts());
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_TRUE(Contains(again.out, "is already uninstalled")) << again.out;
  }

  ScopedHome home_;
  std::string work_, proj_;
};

TEST_F(ProjectUninstallKill, KilledAtAnyRenameUnlinkRmdirOrMkdirTheNextRunFinishes) {
  int kills = 0;
  for (const char* call : {"rename", "renameat2", "unlink", "unlinkat", "rmdir", "mkdir"}) {
    ASSERT_NO_FATAL_FAILURE(Fresh());
    const std::string log = home_.home() + "/trace.log";
    RunResult counted = zv::testing::RunZvKilledAtCall(home_.home(), Uninstall(), Opts(), call, 0, log);
    ASSERT_EQ(counted.exit_code, 0) << counted.out << counted.err;
    const int count = zv::testing::CallsOfBusiestThread(log, call);
    for (int when : zv::testing::SpreadKillPoints(count, 8)) {
      const std::string what = std::string(call) + " #" + std::to_string(when) + " of " +
                               std::to_string(count);
      ASSERT_NO_FATAL_FAILURE(Fresh());
      RunResult killed =
          zv::testing::RunZvKilledAtCall(home_.home(), Uninstall(), Opts(), call, when, log);
      // A run may make one call fewer than the counted one (which thread
      // removes the last staging folder varies, slower under a sanitizer):
      // its kill point never comes and it finishes, which the next run must
      // see as well as a killed one.
      ASSERT_TRUE(killed.exit_code == 137 || killed.exit_code == 0)
          << what << " exit " << killed.exit_code << "\n" << killed.out << killed.err;
      if (killed.exit_code == 137) ++kills;
      ASSERT_NO_FATAL_FAILURE(CheckTheNextRunFinishes(what));
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(kills, 0);
}

// The moments are drawn from the length of one whole run on this machine,
// so they fall before the snapshots, among the removals and at the end.
TEST_F(ProjectUninstallKill, KilledAtRandomMomentsTheNextRunFinishes) {
  ASSERT_NO_FATAL_FAILURE(Fresh());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(RunZv(home_.home(), Uninstall(), Opts()).exit_code, 0);
  const int whole_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count());
  std::mt19937 rnd(std::random_device{}());
  for (int i = 0; i < 25; ++i) {
    const int ms = 1 + static_cast<int>(rnd() % static_cast<unsigned>(std::max(whole_ms, 2)));
    ASSERT_NO_FATAL_FAILURE(Fresh());
    RunResult killed = RunZv(home_.home(), Uninstall(), Opts(ms));
    ASSERT_TRUE(killed.exit_code == 137 || killed.exit_code == 0) << killed.out << killed.err;
    ASSERT_NO_FATAL_FAILURE(CheckTheNextRunFinishes("killed after " + std::to_string(ms) + " ms"));
    if (HasFailure()) return;
  }
}

}  // namespace
