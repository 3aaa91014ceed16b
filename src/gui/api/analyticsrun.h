// The analytics index's background upkeep while the window is open: one
// reconciler task per window, started at window start-up and stopped at
// shutdown.
//
// The task keeps the index in step with the session sources (first pass
// after 45 s, then every 5 min, backing off to 30 min after failures) and
// stands aside while the page has a plan open. It starts at most once per
// object, even after a stop, so a late start-up call cannot revive it.
// Stopping waits a bounded time: a pass still busy then finishes on its
// own while the window closes. Its warnings go to standard error, not to
// the desktop log, as the command line's would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/ctx/context.h"
#include "insight/analyticsindex/lifecycle.h"

namespace zv::api {

class AnalyticsUpkeep {
 public:
  // reconciler.service is set from service; its other fields are kept
  // (tests shorten the waits).
  AnalyticsUpkeep(std::shared_ptr<analyticsindex::Service> service,
                  analyticsindex::Reconciler reconciler);
  ~AnalyticsUpkeep();

  // Starts the task under a child of ctx; later calls do nothing.
  void Start(const ctx::Context& ctx);
  // Cancels the task and waits up to limit for it to return; true when it
  // has (or never started).
  bool Stop(std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool Started() const;

 private:
  struct Task {
    std::mutex Mu;
    std::condition_variable Cv;
    bool Done = false;
  };
  std::shared_ptr<analyticsindex::Service> service_;
  analyticsindex::Reconciler reconciler_;
  mutable std::mutex mu_;
  bool started_ = false;
  std::function<void()> cancel_;
  std::shared_ptr<Task> task_;
};

// The lifecycle service of the home's index; none without a home.
std::shared_ptr<analyticsindex::Service> NewAnalyticsService(const std::string& home,
                                                             const std::string& claude_home);
// The reconciler the window runs: the default timing, warnings to standard
// error.
analyticsindex::Reconciler DesktopReconciler();

// The window's upkeep over the home's index, reading Claude Code's home as
// the command line does; none without a home.
std::unique_ptr<AnalyticsUpkeep> NewAnalyticsUpkeep(const std::string& home);

}  // namespace zv::api
