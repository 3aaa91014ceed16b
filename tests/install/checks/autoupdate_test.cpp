#include "install/checks/autoupdate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/timefmt/timefmt.h"
#include "platform/projectregistry/projectregistry.h"
#include "state/autoupdate/state.h"
#include "support/testenv.h"

namespace zv::checks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using autoupdate::Time;

const ctx::Context kBg = ctx::Context::Background();

// A product home of its own, with config.yaml and the state document as
// each case writes them, run at a fixed time.
struct Home {
  testing::ScopedHome scoped;
  std::string home = scoped.zolvane_home();
  autoupdate::Paths paths = autoupdate::PathsFor(home);
  Time now = std::chrono::system_clock::from_time_t(1'800'000'000);

  void Config(const std::string& yaml) { testing::WriteFile(home + "/config.yaml", yaml); }
  void State(const autoupdate::State& st) { ASSERT_FALSE(autoupdate::SaveState(paths.StateFile, st)); }
  void RunLockFile() { testing::WriteFile(paths.RunLock, ""); }

  doctor::CheckResult Run(bool alive = false) {
    AutoUpdateCheck c;
    c.Home = home;
    c.Now = [this] { return now; };
    c.Alive = [alive](int64_t) { return alive; };
    doctor::CheckResult r;
    EXPECT_FALSE(c.Run(kBg, r));
    return r;
  }
  std::string Local(Time t) const {
    return timefmt::FormatRFC3339Local(std::chrono::system_clock::to_time_t(t));
  }
};

TEST(AutoUpdateCheck, SettingsOffAndUnreadable) {
  Home h;
  doctor::CheckResult r = h.Run();
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "disabled (enable with: zv update --schedule daily)");
  EXPECT_EQ(r.Details.at("schedule").as_string(), "off");
  EXPECT_EQ(r.FixCmd, "");

  h.Config("auto_update:\n  schedule: \"  Hourly \"\n");
  r = h.Run();
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence, "auto_update.schedule \"Hourly\" is not daily, weekly, or off; background updates are off");
  EXPECT_EQ(r.FixCmd, "zv update --schedule daily");

  h.Config("auto_update: [not, a, map\n");
  r = h.Run();
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence.rfind("auto-update settings unreadable: ", 0), 0u) << r.Evidence;
}

// The first problem names the fix; warnings come before the information;
// a directory with a space is quoted in its own fix.
TEST(AutoUpdateCheck, OptedInProjectsAndNoRunYet) {
  Home h;
  const std::string live = h.scoped.home() + "/work/live";
  const std::string gone = h.scoped.home() + "/work/gone";
  const std::string spaced = h.scoped.home() + "/work/not registered";
  fs::create_directories(live);
  fs::create_directories(gone);
  ASSERT_FALSE(projectregistry::AddFrom(kBg, h.home, live));
  ASSERT_FALSE(projectregistry::AddFrom(kBg, h.home, gone));
  fs::remove_all(gone);
  h.Config("auto_update:\n  schedule: Weekly\n  projects:\n    - \"" + spaced + "\"\n    - " + gone +
           "\n    - " + live + "\n");
  doctor::CheckResult r = h.Run();
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence, "opted-in project not registered: " + spaced +
                            "; opted-in project directory missing: " + gone +
                            "; schedule weekly; 3 opted-in project(s); no background run yet; the next zv "
                            "command starts one");
  EXPECT_EQ(r.FixCmd, "zv update --no-project \"" + spaced + "\"");
  EXPECT_EQ(r.Details.at("schedule").as_string(), "weekly");
  EXPECT_FALSE(r.Details.at("running").as_bool());
}

TEST(AutoUpdateCheck, MalformedStateKeepsTheScheduleInformation) {
  Home h;
  h.Config("auto_update:\n  schedule: daily\n");
  testing::WriteFile(h.paths.StateFile, "{not json");
  doctor::CheckResult r = h.Run();
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence, "auto-update state file is malformed: " + h.paths.StateFile + "; schedule daily");
  EXPECT_EQ(r.FixCmd, "zv update --schedule off && zv update --schedule daily");
  EXPECT_EQ(r.Details.count("result"), 0u);
}

TEST(AutoUpdateCheck, TheRunningPass) {
  struct Case {
    const char* name;
    bool lockFile, holdLock, alive;
    std::chrono::minutes age;
    const char* want;
    bool running;
  };
  const Case cases[] = {
      {"no run lock file: interrupted", false, false, true, 10min,
       "previous run was interrupted; it will retry", false},
      {"alive within the lease", true, false, true, 45min, "background update running (pid 4242, started 45m0s ago)",
       true},
      {"past the lease, lock free", true, false, true, 125min, "previous run was interrupted; it will retry", false},
      {"runner dead", true, false, false, 10min, "previous run was interrupted; it will retry", false},
      {"lock held for over two hours", true, true, false, 125min,
       "stuck background update: runner pid 4242 has held the run lock for 2h5m0s (see ", true},
      {"lock held, young", true, true, false, 30min, "background update running (pid 4242, started 30m0s ago)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    h.Config("auto_update:\n  schedule: daily\n");
    autoupdate::State st;
    st.RunStartedAt = h.now - c.age;
    st.RunnerPID = 4242;
    h.State(st);
    if (c.lockFile) h.RunLockFile();
    std::optional<autoupdate::Release> held;
    if (c.holdLock) {
      auto lock = autoupdate::AcquireRunLock(kBg, h.paths);
      ASSERT_TRUE(lock.ok()) << lock.error().Message();
      held = *lock;
    }
    doctor::CheckResult r = h.Run(c.alive);
    if (held) (*held)();
    EXPECT_NE(r.Evidence.find(c.want), std::string::npos) << r.Evidence;
    EXPECT_EQ(r.Details.at("running").as_bool(), c.running);
  }
}

TEST(AutoUpdateCheck, LastResultDeferralsAndStaleSuccess) {
  Home h;
  h.Config("auto_update:\n  schedule: daily\n");
  autoupdate::State st;
  st.Result = "failed";
  st.Reason = "network";
  st.Detail = "timeout";
  st.LastSuccess = h.now - 72h;
  st.BackoffUntil = h.now + 1h;
  st.ConsecutiveDeferrals = 1;
  st.Projects = {{"/a", "pending", "busy"}, {"/b", "pending", "busy"}, {"/c", "failed", ""},
                 {"/d", "updated", ""}, {"/e", "skipped", "dirty"}};
  h.State(st);
  doctor::CheckResult r = h.Run();
  EXPECT_EQ(r.Status, "warn");
  const std::string log = h.paths.LogFile;
  EXPECT_EQ(r.Evidence, "last background update failed (network: timeout); see " + log +
                            "; no successful background update since " + h.Local(st.LastSuccess) + "; see " +
                            log + "; schedule daily; last result failed (network); last success " +
                            h.Local(st.LastSuccess) + "; backoff until " + h.Local(st.BackoffUntil) +
                            "; 2 pending: busy; 1 skipped: dirty; 1 failed");
  EXPECT_EQ(r.FixCmd, "zv update --status");
  EXPECT_EQ(r.Details.at("result").as_string(), "failed");
  EXPECT_EQ(r.Details.at("consecutive_deferrals").number_text(), "1");

  // Three deferrals in a row outrank the failure; a recent success and a
  // past backoff say nothing more.
  st.ConsecutiveDeferrals = 3;
  st.Reason.clear();
  st.LastSuccess = h.now - 12h;
  st.BackoffUntil = h.now - 1h;
  st.Projects.clear();
  h.State(st);
  r = h.Run();
  EXPECT_EQ(r.Evidence, "background update deferred 3 times in a row (no reason recorded); see " + log +
                            "; schedule daily; last result failed; last success " + h.Local(st.LastSuccess));

  // A clean state is "ok" with the information alone.
  st = autoupdate::State{};
  st.Result = "updated";
  st.LastSuccess = h.now - 1h;
  h.State(st);
  r = h.Run();
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.FixCmd, "");
  EXPECT_EQ(r.Evidence, "schedule daily; last result updated; last success " + h.Local(st.LastSuccess));
}

}  // namespace
}  // namespace zv::checks
