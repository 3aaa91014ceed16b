// ReleaseAlertsAPI: the window's end of the release alerts. Start-up builds
// the watcher over the home's audit ledger and the window's notifier; the
// page reports while it has the user's attention, so that releases it can
// already see raise no notification; shutdown stops the watcher.
//
// The ledger is read for released rows only, compare checks left out, 500
// at a time. The watcher's errors (an unreadable ledger, a failed or
// unsupported notifier) go to the desktop log at warning level, each kind
// once until it clears.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/ctx/context.h"
#include "gui/api/dispatch.h"
#include "gui/releasealerts/watcher.h"

namespace zv::api {

class Logger;

// The reader of the release alerts over the ledger of home.
releasealerts::Reader LedgerReleaseReader(std::string home);

class ReleaseAlertsAPI {
 public:
  explicit ReleaseAlertsAPI(std::string home, std::chrono::nanoseconds poll_interval = {})
      : home_(std::move(home)), pollInterval_(poll_interval) {}
  ~ReleaseAlertsAPI() { Stop(); }

  // notifier and log (may be null) must outlive the watcher.
  void Start(const ctx::Context& ctx, releasealerts::Notifier* notifier, Logger* log);
  void Stop();
  // Nothing before Start.
  void SetWindowAttended(bool attended);

 private:
  std::string home_;
  std::chrono::nanoseconds pollInterval_;
  std::atomic<std::shared_ptr<releasealerts::Watcher>> watcher_;
};

std::shared_ptr<BoundObject> NewReleaseAlertsAPIObject(std::shared_ptr<ReleaseAlertsAPI> api);

}  // namespace zv::api
