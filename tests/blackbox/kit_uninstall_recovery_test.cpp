// The real zv killed with SIGKILL while `zv kit uninstall --yes` removes a
// project's twelve skills (at unlinks spread over the run, through strace,
// and at random moments); the user then edits every kit file still there,
// and runs the uninstall again. The recovery of the killed run keeps each
// edited file and saves its earlier content under the home's recovery/
// folder: every file kept and every copy saved is named on standard error,
// however many there are, and the user's edits are all there.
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

std::vector<std::string> FilesBelow(const std::string& dir, const std::string& suffix = "") {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file() && zv::strutil::HasSuffix(it->path().string(), suffix))
      out.push_back(it->path().string());
  return out;
}

class KitUninstallRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    kits_ = home_.home() + "/kits";
    proj_ = home_.home() + "/proj";
    std::string yaml = "name: many\nversion: \"1.0.0\"\ndescription: twelve skills\nexports:\n  skills:\n";
    for (int i = 0; i < 12; ++i) {
      const std::string n = "s" + std::to_string(i);
      WriteFile(kits_ + "/many/skills/" + n + "/SKILL.md",
                "---\nname: " + n + "\ndescription: skill " + n + "\n---\nDo " + n + ".\n");
      yaml += "    - {path: skills/" + n + "/, name: " + n + "}\n";
    }
    WriteFile(kits_ + "/many/kit.yaml", yaml);
  }
  RunOptions Opts(int kill_after_ms = 0) const {
    RunOptions o;
    o.cwd = proj_;
    o.unset = {"ZOLVANE_PLUGIN_DIR", "ZOLVANE_KITS_DIR"};
    o.timeout_seconds = 120;
    o.kill_after_ms = kill_after_ms;
    return o;
  }
  std::vector<std::string> Uninstall() const { return {"kit", "uninstall", "many", "--yes"}; }
  void Fresh() {
    fs::remove_all(proj_);
    fs::remove_all(home_.zolvane_home());
    fs::create_directories(home_.zolvane_home());
    fs::create_directories(proj_);
    RunResult r = RunZv(home_.home(),
                        {"kit", "install", "many", "--local", "--kits-dir", kits_, "--target",
                         "claude-code"},
                        Opts());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  // The user edits every skill file the killed run left; the next run names
  // each file recovery kept and each copy it saved.
  void EditAndRerun(const std::string& what) {
    SCOPED_TRACE(what);
    const std::vector<std::string> edited = FilesBelow(proj_ + "/.claude/skills", "/SKILL.md");
    for (const std::string& f : edited) WriteFile(f, ReadFile(f) + "my edit\n");
    RunResult next = RunZv(home_.home(), Uninstall(), Opts());
    ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
    for (const std::string& f : edited) {
      ASSERT_TRUE(fs::exists(f)) << "an edited file went: " << f;
      EXPECT_TRUE(Contains(ReadFile(f), "my edit\n")) << f;
      EXPECT_TRUE(Contains(next.err, f) || Contains(next.out, "kept " + f)) << f << "\n" << next.out;
    }
    for (const std::string& saved : FilesBelow(home_.zolvane_home() + "/recovery"))
      EXPECT_TRUE(Contains(next.err, saved)) << "a saved copy named nowhere: " << saved << "\n"
                                             << next.err << next.out;
    EXPECT_FALSE(Contains(next.out, "Re-run with --verbose")) << next.out;
  }

  ScopedHome home_;
  std::string kits_, proj_;
};

TEST_F(KitUninstallRecovery, KilledAtAnUnlinkEveryKeptAndSavedFileIsNamed) {
  if (!zv::testing::RequireStrace()) return;
  ASSERT_NO_FATAL_FAILURE(Fresh());
  const std::string log = home_.home() + "/trace.log";
  ASSERT_EQ(zv::testing::RunZvKilledAtCall(home_.home(), Uninstall(), Opts(), "unlinkat", 0, log).exit_code, 0);
  const int count = zv::testing::CallsOfBusiestThread(log, "unlinkat");
  // The removals come in the first third of the unlinks (the rest is the
  // clean-up of folders and records): kills there leave the most files.
  int most_saved = 0;
  for (int when : zv::testing::SpreadKillPoints(std::max(count / 3, 1), 8)) {
    ASSERT_NO_FATAL_FAILURE(Fresh());
    RunResult killed = zv::testing::RunZvKilledAtCall(home_.home(), Uninstall(), Opts(), "unlinkat", when, log);
    ASSERT_EQ(killed.exit_code, 137) << killed.out << killed.err;
    ASSERT_NO_FATAL_FAILURE(EditAndRerun("unlinkat #" + std::to_string(when) + " of " + std::to_string(count)));
    most_saved = std::max(most_saved, static_cast<int>(FilesBelow(home_.zolvane_home() + "/recovery").size()));
    if (HasFailure()) return;
  }
  EXPECT_GT(most_saved, 8) << "no kill point made recovery save more copies than the report shows";
}

TEST_F(KitUninstallRecovery, KilledAtRandomMomentsEveryKeptAndSavedFileIsNamed) {
  ASSERT_NO_FATAL_FAILURE(Fresh());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(RunZv(home_.home(), Uninstall(), Opts()).exit_code, 0);
  const int whole_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count());
  std::mt19937 rnd(std::random_device{}());
  for (int i = 0; i < 10; ++i) {
    const int ms = 1 + static_cast<int>(rnd() % static_cast<unsigned>(std::max(whole_ms, 2)));
    ASSERT_NO_FATAL_FAILURE(Fresh());
    RunResult killed = RunZv(home_.home(), Uninstall(), Opts(ms));
    ASSERT_TRUE(killed.exit_code == 137 || killed.exit_code == 0) << killed.out << killed.err;
    ASSERT_NO_FATAL_FAILURE(EditAndRerun("killed after " + std::to_string(ms) + " ms"));
    if (HasFailure()) return;
  }
}

}  // namespace
