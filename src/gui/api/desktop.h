// The bridge assembly: every bound object built in one constructor, bound to
// the page in a fixed order, and driven through the window's start-up and
// shutdown.
//
// The binding order is part of the page's contract; objects that later
// work adds take their own places in it. Start-up hands the window's
// context and event emitter to the streaming objects; until then their
// events go to the no-op emitter. Shutdown cancels every open stream.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "gui/api/dispatch.h"
#include "gui/api/streams.h"

namespace zv::api {

class KitRecoveryAPI;
class KitsAPI;
class KitsSourceResolver;
class Logger;

struct DesktopOptions {
  std::string Version;
  std::string Home;
  std::string KitsDir;
  Logger* Log = nullptr;  // the desktop log, for the kit recovery's transitions
};

class DesktopAPIs {
 public:
  DesktopAPIs(ctx::Context ctx, EmitFunc emit, DesktopOptions opts);

  // The bound objects in binding order.
  const std::vector<std::shared_ptr<BoundObject>>& Bind() const { return services_; }

  // The window's context and emitter, for every streaming object.
  Error SetEmitter(ctx::Context ctx, EmitFunc emit);
  // Cancels every stream the objects hold.
  void OnShutdown();
  // Gives the kit recovery the function that closes the window.
  void SetQuit(std::function<void()> quit);

  const DesktopOptions& Options() const { return opts_; }
  // The one kits source resolver of the window, shared by every object that
  // reads kit content.
  const std::shared_ptr<KitsSourceResolver>& Resolver() const { return resolver_; }


 private:
  DesktopOptions opts_;
  std::shared_ptr<KitsSourceResolver> resolver_;
  std::shared_ptr<KitsAPI> kits_;
  std::shared_ptr<KitRecoveryAPI> recovery_;
  std::vector<std::shared_ptr<BoundObject>> services_;
  std::vector<std::shared_ptr<StreamHub>> hubs_;
};

}  // namespace zv::api
