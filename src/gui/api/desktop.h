// The bridge assembly: every bound object built in one constructor, bound to
// the page in a fixed order, and driven through the window's start-up and
// shutdown.
//
// The kit-reading views share one KitFolders, so they agree on where the
// kits come from.
//
// The binding order is part of the page's contract; objects that later
// work adds take their own places in it. Start-up hands the window's
// context and event emitter to the streaming objects; until then their
// events go to the no-op emitter. Shutdown cancels every open stream and
// locks the secrets vault; the release alerts start when the window asks
// and stop at shutdown.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "gui/api/dispatch.h"
#include "gui/api/folderpick.h"
#include "gui/api/projects.h"
#include "gui/api/stores.h"
#include "gui/api/streams.h"

namespace zv::releasealerts {
class Notifier;
}
namespace zv::api {

class ActivityAPI;
class AnalyticsAPI;
class AssistantAPI;
class KitRecoveryAPI;
class MigrateAPI;
class KitsAPI;
class KitsSourceResolver;
class Logger;
class ReleaseAlertsAPI;
class SecretsAPI;
class SessionsAPI;

struct DesktopOptions {
  std::string Version;
  std::string Home;
  std::string KitsDir;
  ProjectFolderPicker FolderPicker;  // may be empty: no dialog to offer
  StoreRevealer Revealer;            // may be empty: reveals answer false
  Logger* Log = nullptr;  // the desktop log, for the kit recovery's transitions
};

// The function that closes the window, handed over at start-up to the
// objects built before it existed (a kit recovery that must restart the
// app closes the window through it).
class QuitSlot {
 public:
  void Set(std::function<void()> quit);
  // Closes the window; false when no window has handed its quit over yet.
  bool Quit() const;

 private:
  mutable std::mutex mu_;
  std::function<void()> quit_;
};

class DesktopAPIs {
 public:
  DesktopAPIs(ctx::Context ctx, EmitFunc emit, DesktopOptions opts);

  // The bound objects in binding order.
  const std::vector<std::shared_ptr<BoundObject>>& Bind() const { return services_; }

  // The window's context and emitter, for every streaming object.
  Error SetEmitter(ctx::Context ctx, EmitFunc emit);
  // The window's quit function, for the objects that may close it (a kit
  // recovery that must restart the app).
  void SetQuit(std::function<void()> quit);
  // Starts the analytics index's upkeep under the window's context.
  void StartReconciler(const ctx::Context& ctx);
  // Starts the release alerts watcher; notifier and log (may be null)
  // must outlive the window.
  void StartReleaseAlerts(const ctx::Context& ctx, releasealerts::Notifier* notifier, Logger* log);
  // Stops the analytics upkeep (waiting a bounded time), then cancels every
  // stream the objects hold.
  void OnShutdown();

  const std::shared_ptr<QuitSlot>& Quit() const { return quit_; }

  const DesktopOptions& Options() const { return opts_; }
  // The one kits source resolver of the window, shared by every object that
  // reads kit content.
  const std::shared_ptr<KitsSourceResolver>& Resolver() const { return resolver_; }


 private:
  DesktopOptions opts_;
  std::shared_ptr<Stores> stores_;
  std::shared_ptr<Projects> projects_;
  std::shared_ptr<QuitSlot> quit_ = std::make_shared<QuitSlot>();
  std::shared_ptr<AnalyticsAPI> analytics_;
  std::shared_ptr<KitsSourceResolver> resolver_;
  std::shared_ptr<KitsAPI> kits_;
  std::shared_ptr<KitRecoveryAPI> recovery_;
  std::shared_ptr<MigrateAPI> migrate_;
  std::vector<std::shared_ptr<BoundObject>> services_;
  std::vector<std::shared_ptr<StreamHub>> hubs_;
  std::shared_ptr<SecretsAPI> secrets_;
  std::shared_ptr<ReleaseAlertsAPI> releaseAlerts_;
  std::shared_ptr<ActivityAPI> activity_;
  std::shared_ptr<AssistantAPI> assistant_;
  std::shared_ptr<SessionsAPI> sessions_;
};

}  // namespace zv::api
