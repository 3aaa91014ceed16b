// The bridge assembly: every bound object built in one constructor, bound to
// the page in a fixed order, and driven through the window's start-up and
// shutdown.
//
// The binding order is part of the page's contract; objects that later
// work adds take their own places in it. Start-up hands the window's
// context and event emitter to the streaming objects; until then their
// events go to the no-op emitter. Shutdown cancels every open stream and
// locks the secrets vault; the release alerts start when the window asks
// and stop at shutdown.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "gui/api/dispatch.h"
#include "gui/api/streams.h"

namespace zv::releasealerts {
class Notifier;
}
namespace zv::api {
class Logger;
class ReleaseAlertsAPI;
class SecretsAPI;
}

namespace zv::api {

struct DesktopOptions {
  std::string Version;
  std::string Home;
  std::string KitsDir;
};

class DesktopAPIs {
 public:
  DesktopAPIs(ctx::Context ctx, EmitFunc emit, DesktopOptions opts);

  // The bound objects in binding order.
  const std::vector<std::shared_ptr<BoundObject>>& Bind() const { return services_; }

  // The window's context and emitter, for every streaming object.
  Error SetEmitter(ctx::Context ctx, EmitFunc emit);
  // Starts the release alerts watcher; notifier and log (may be null)
  // must outlive the window.
  void StartReleaseAlerts(const ctx::Context& ctx, releasealerts::Notifier* notifier, Logger* log);
  // Cancels every stream the objects hold.
  void OnShutdown();

  const DesktopOptions& Options() const { return opts_; }

 private:
  DesktopOptions opts_;
  std::vector<std::shared_ptr<BoundObject>> services_;
  std::vector<std::shared_ptr<StreamHub>> hubs_;
  std::shared_ptr<SecretsAPI> secrets_;
  std::shared_ptr<ReleaseAlertsAPI> releaseAlerts_;
};

}  // namespace zv::api
