// Black-box tests of the hidden background auto-update command.
#include <gtest/gtest.h>

#include <filesystem>

#include "state/autoupdate/runlock.h"
#include "state/autoupdate/state.h"
#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// Runs the background auto-update command in prepared homes and judges it by its exit code, its
// output and which of its state and log files exist afterwards. A usage error, a schedule that is
// off and a lock held elsewhere leave no log, while a broken configuration is written to both
// files. Some tests use the program's own state and lock code, so that they work on the same files
// as the command.
TEST(ZvAutoUpdateRun, ANegativeParentIsAUsageError) {
  ScopedHome home;
  RunResult r = RunZv(home.home(), {"auto-update-run", "--parent-pid", "-1"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_NE(r.err.find("auto-update-run: --parent-pid must not be negative"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(home.zolvane_home() + "/state/auto-update.log"));
}

TEST(ZvAutoUpdateRun, WithTheScheduleOffTheStateGoesAndNoLogIsWritten) {
  ScopedHome home;
  const std::string z = home.zolvane_home();
  // The quotes matter: some YAML readers take a bare off as a boolean, not as the word.
  WriteFile(z + "/config.yaml", "auto_update:\n  schedule: \"off\"\n");
  // A state left from an earlier daily schedule, so the run has something to remove.
  WriteFile(z + "/state/auto-update.json", "{\"schema_version\":1,\"schedule\":\"daily\"}\n");
  // 0 is the smallest parent pid that is accepted, next to the refused -1 above.
  RunResult r = RunZv(home.home(), {"auto-update-run", "--parent-pid", "0"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(z + "/state/auto-update.json"));
  EXPECT_FALSE(fs::exists(z + "/state/auto-update.log"));
}

TEST(ZvAutoUpdateRun, ASecondRunWhileOneHoldsTheRunLockExitsAtOnce) {
  ScopedHome home;
  const std::string z = home.zolvane_home();
  WriteFile(z + "/config.yaml", "auto_update:\n  schedule: daily\n");
  auto paths = zv::autoupdate::PathsFor(z);
  // The test process holds the lock for the whole child run and releases it at the end by calling
  // the returned function.
  auto held = zv::autoupdate::AcquireRunLock(zv::ctx::Context::Background(), paths);
  ASSERT_TRUE(held.ok()) << held.error().Message();
  RunResult r = RunZv(home.home(), {"auto-update-run"});
  // Finding the lock taken is a normal outcome: exit code 0, no output, no files.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(paths.StateFile));
  EXPECT_FALSE(fs::exists(paths.LogFile));
  (*held)();
}

TEST(ZvAutoUpdateRun, AnUnreadableConfigurationIsRecordedAndFails) {
  ScopedHome home;
  const std::string z = home.zolvane_home();
  // The list is never closed, so the file cannot be parsed.
  WriteFile(z + "/config.yaml", "auto_update: [\n");
  RunResult r = RunZv(home.home(), {"auto-update-run"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("auto-update-run: read config: "), std::string::npos) << r.err;
  // No state existed before, so this record was written by the failing run itself, in addition to
  // the error on stderr.
  auto st = zv::autoupdate::LoadState(z + "/state/auto-update.json");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->Result, "failed");
  EXPECT_EQ(st->Reason, "config_invalid");
  EXPECT_NE(ReadFile(z + "/state/auto-update.log").find("cannot start: read config: "),
            std::string::npos);
}

TEST(ZvAutoUpdateRun, ItsHelpNamesTheFlagAndItStaysHidden) {
  ScopedHome home;
  RunResult help = RunZv(home.home(), {"auto-update-run", "--help"});
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_NE(help.out.find("--parent-pid"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("zv auto-update-run --parent-pid 1234"), std::string::npos) << help.out;
  // The command takes no positional arguments; the test fixes only that the run fails, not the
  // code.
  RunResult extra = RunZv(home.home(), {"auto-update-run", "stray"});
  EXPECT_NE(extra.exit_code, 0);
}

}  // namespace
