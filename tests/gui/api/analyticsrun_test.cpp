#include "gui/api/analyticsrun.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "support/testenv.h"

namespace zv::api {
namespace {

std::shared_ptr<analyticsindex::Service> NewService(const std::string& home) {
  analyticsindex::Config cfg = analyticsindex::DefaultIndexConfig(home, home + "/.claude");
  return std::make_shared<analyticsindex::Service>(
      home, cfg, [](const ctx::Context&, bool) { return Error{}; });
}

// The reconciler's first wait stands for its whole run: it reports that it
// began and then holds until the context ends (or, for a stuck pass, until
// the test lets it go).
struct Probe {
  std::atomic<int> Runs{0};
  std::promise<void> Began;
  std::atomic<bool> IgnoreCancel{false};
  std::atomic<bool> Release{false};
  std::promise<void> Ended;
  analyticsindex::Reconciler Reconciler() {
    analyticsindex::Reconciler r;
    r.wait = [this](const ctx::Context& c, std::chrono::nanoseconds) {
      if (Runs.fetch_add(1) == 0) Began.set_value();
      while (IgnoreCancel ? !Release.load() : !c.Done()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (IgnoreCancel) Ended.set_value();
      return false;
    };
    return r;
  }
};

TEST(AnalyticsUpkeep, StartsOnceAndStopsWithTheWindow) {
  testing::ScopedHome home;
  Probe probe;
  AnalyticsUpkeep upkeep(NewService(home.zolvane_home()), probe.Reconciler());
  EXPECT_TRUE(upkeep.Stop()) << "a stop before any start returns at once";
  EXPECT_FALSE(upkeep.Started());
  ctx::Cancellable window = ctx::WithCancel(ctx::Context::Background());
  upkeep.Start(window.ctx);
  upkeep.Start(window.ctx);
  probe.Began.get_future().wait();
  EXPECT_TRUE(upkeep.Stop());
  EXPECT_EQ(probe.Runs.load(), 1);
  // Never revived after a stop.
  upkeep.Start(window.ctx);
  EXPECT_TRUE(upkeep.Stop());
  EXPECT_EQ(probe.Runs.load(), 1);
  window.cancel();
}

TEST(AnalyticsUpkeep, TheWindowsContextEndingEndsTheTask) {
  testing::ScopedHome home;
  Probe probe;
  AnalyticsUpkeep upkeep(NewService(home.zolvane_home()), probe.Reconciler());
  ctx::Cancellable window = ctx::WithCancel(ctx::Context::Background());
  upkeep.Start(window.ctx);
  probe.Began.get_future().wait();
  window.cancel();
  EXPECT_TRUE(upkeep.Stop());
}

TEST(AnalyticsUpkeep, AStuckPassDoesNotHoldTheShutdown) {
  testing::ScopedHome home;
  Probe probe;
  probe.IgnoreCancel = true;
  {
    AnalyticsUpkeep upkeep(NewService(home.zolvane_home()), probe.Reconciler());
    upkeep.Start(ctx::Context::Background());
    probe.Began.get_future().wait();
    EXPECT_FALSE(upkeep.Stop(std::chrono::milliseconds(20)));
  }
  // The object is gone; the pass still ends on its own.
  probe.Release = true;
  probe.Ended.get_future().wait();
}

TEST(NewAnalyticsUpkeep, NoHomeNoUpkeep) {
  testing::ScopedHome home;
  EXPECT_EQ(NewAnalyticsUpkeep(""), nullptr);
  EXPECT_NE(NewAnalyticsUpkeep(home.zolvane_home()), nullptr);
}

}  // namespace
}  // namespace zv::api
