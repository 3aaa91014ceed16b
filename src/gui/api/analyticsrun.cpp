#include "gui/api/analyticsrun.h"

#include <thread>

#include "adapters/framework/homes.h"
#include "base/strutil/strutil.h"
#include "gui/api/desktoplog.h"

namespace zv::api {

AnalyticsUpkeep::AnalyticsUpkeep(std::shared_ptr<analyticsindex::Service> service,
                                 analyticsindex::Reconciler reconciler)
    : service_(std::move(service)), reconciler_(std::move(reconciler)) {
  reconciler_.service = service_.get();
}

AnalyticsUpkeep::~AnalyticsUpkeep() {
  // The task owns its data; it only needs to be told to end.
  std::lock_guard lock(mu_);
  if (cancel_) cancel_();
}

bool AnalyticsUpkeep::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

void AnalyticsUpkeep::Start(const ctx::Context& ctx) {
  std::lock_guard lock(mu_);
  if (started_ || !service_) return;
  started_ = true;
  ctx::Cancellable child = ctx::WithCancel(ctx);
  cancel_ = child.cancel;
  task_ = std::make_shared<Task>();
  // The thread owns what it uses, so a pass that outlives Stop's wait (and
  // this object) still runs on live data.
  std::thread([service = service_, reconciler = reconciler_, task = task_,
               run_ctx = child.ctx]() mutable {
    reconciler.service = service.get();
    reconciler.Run(run_ctx);
    std::lock_guard l(task->Mu);
    task->Done = true;
    task->Cv.notify_all();
  }).detach();
}

bool AnalyticsUpkeep::Stop(std::chrono::milliseconds limit) {
  std::shared_ptr<Task> task;
  {
    std::lock_guard lock(mu_);
    if (!started_) return true;
    if (cancel_) cancel_();
    task = task_;
  }
  std::unique_lock l(task->Mu);
  return task->Cv.wait_for(l, limit, [&] { return task->Done; });
}

std::shared_ptr<analyticsindex::Service> NewAnalyticsService(const std::string& home,
                                                             const std::string& claude_home) {
  // No home, no index: a relative path would be the working folder's.
  if (home.empty()) return nullptr;
  return analyticsindex::NewIndexService(home, analyticsindex::DefaultIndexConfig(home, claude_home));
}

analyticsindex::Reconciler DesktopReconciler() {
  analyticsindex::Reconciler reconciler;
  reconciler.Logf = [](const std::string& msg) {
    static ConsoleLogger console;
    console.Warning(strutil::TrimSpace(msg));
  };
  return reconciler;
}

std::unique_ptr<AnalyticsUpkeep> NewAnalyticsUpkeep(const std::string& home) {
  // Without Claude Code's home the index still covers the other sources.
  Result<std::string> claude = framework::ResolveClaudeHome("");
  std::shared_ptr<analyticsindex::Service> service =
      NewAnalyticsService(home, claude.ok() ? *claude : std::string());
  if (!service) return nullptr;
  return std::make_unique<AnalyticsUpkeep>(std::move(service), DesktopReconciler());
}

}  // namespace zv::api
