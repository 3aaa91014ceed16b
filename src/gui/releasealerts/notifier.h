// Where release notices go: the operating system's notifications, behind
// one small interface, so the watcher runs the same on every platform and
// in tests.
//
// The platform notifier (a D-Bus client on Linux desktops) lives with the
// window build; this package keeps the parts every build shares: the
// unsupported error a notifier answers when it cannot show anything, a
// notifier that always answers it, and a lazy wrapper that builds the
// platform notifier on the first notice, so a window that never releases
// a secret never connects to the session bus, and a notifier built after
// Close is closed at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "gui/releasealerts/notice.h"

namespace zv::releasealerts {

// "releasealerts: OS notifications are not supported on this build"
const Error& ErrNotificationsUnsupported();

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Error Close() = 0;
  virtual Error Notify(const ctx::Context& ctx, const Notice& n) = 0;
};

class UnsupportedNotifier : public Notifier {
 public:
  Error Close() override { return {}; }
  Error Notify(const ctx::Context&, const Notice&) override { return ErrNotificationsUnsupported(); }
};

class LazyNotifier : public Notifier {
 public:
  using Build = std::function<std::unique_ptr<Notifier>()>;
  explicit LazyNotifier(Build build) : build_(std::move(build)) {}
  Error Close() override;
  Error Notify(const ctx::Context& ctx, const Notice& n) override;

 private:
  Notifier* Ensure();
  Build build_;
  std::once_flag once_;
  std::mutex mu_;
  std::unique_ptr<Notifier> inner_;
  std::shared_ptr<Notifier> closedInner_;  // kept alive for a Notify racing Close
  bool closed_ = false;
};

}  // namespace zv::releasealerts
