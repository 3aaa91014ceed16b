/*
 * Connects the audit ledger to a polling watcher and passes on whether the window has the user's
 * attention. Start, Stop and SetWindowAttended share the watcher through one atomic pointer, and
 * each works on its own counted reference, so a swap cannot free it under a running call.
 */
#include "gui/api/releasealerts.h"

#include "gui/api/desktoplog.h"
#include "secrets/secrets/audit.h"

namespace zv::api {

releasealerts::Reader LedgerReleaseReader(std::string home) {
  return [home = std::move(home)](const ctx::Context& ctx, int64_t since_ms) -> Result<releasealerts::ReadResult> {
    operationalstore::SecretsAuditFilter f;
    f.Decision = "allow";
    f.SinceMS = since_ms;
    f.ExcludeCompareChecks = true;
    f.Limit = 500;
    ZV_ASSIGN_OR_RETURN(secrets::AuditPage page, secrets::QueryAudit(ctx, home, 500, f));
    return releasealerts::ReadResult{std::move(page.rows), page.has_more};
  };
}

void ReleaseAlertsAPI::Start(const ctx::Context& ctx, releasealerts::Notifier* notifier, Logger* log) {
  auto on_error = [log](const Error& err) {
    if (log != nullptr) log->Warning("release alerts: notification delivery failed error=" + err.Message());
  };
  auto w = std::make_shared<releasealerts::Watcher>(
      LedgerReleaseReader(home_), notifier, on_error,
      std::vector<releasealerts::Option>{releasealerts::WithPollInterval(pollInterval_)});
  w->Start(ctx);
  // On a second Start the new watcher is already running when it takes the old one's place, and
  // only then is the old one stopped.
  if (auto old = watcher_.exchange(w)) old->Stop();
}

void ReleaseAlertsAPI::Stop() {
  // The pointer stays set, so the destructor stops the same watcher again; the watcher has to bear
  // that.
  if (auto w = watcher_.load()) w->Stop();
}

void ReleaseAlertsAPI::SetWindowAttended(bool attended) {
  if (auto w = watcher_.load()) w->SetAttended(attended);
}

std::shared_ptr<BoundObject> NewReleaseAlertsAPIObject(std::shared_ptr<ReleaseAlertsAPI> api) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "ReleaseAlertsAPI";
  obj->Methods["SetWindowAttended"] = [api](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(bool attended, BoolArg(a, 0, "SetWindowAttended"));
    api->SetWindowAttended(attended);
    return json::Value();
  };
  return obj;
}

}  // namespace zv::api
