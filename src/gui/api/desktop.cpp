#include "gui/api/desktop.h"

#include "gui/api/approvals.h"
#include "gui/api/audit.h"
#include "gui/api/grants.h"
#include "gui/api/health.h"
#include "gui/api/readviews.h"
#include "gui/api/releasealerts.h"
#include "gui/api/secrets.h"
#include "gui/api/secretsync.h"
#include "gui/api/surfaces.h"

namespace zv::api {

DesktopAPIs::DesktopAPIs(ctx::Context /*ctx*/, EmitFunc /*emit*/, DesktopOptions opts)
    : opts_(std::move(opts)) {
  // In binding order; the objects later work adds take their places between.
  services_.push_back(NewHealthAPI(opts_.Version));
  services_.push_back(NewSurfacesAPI());
  services_.push_back(NewHookDiagnosticsAPI(opts_.Home));
  secrets_ = std::make_shared<SecretsAPI>(opts_.Home);
  secrets_->SyncFactory = NewSecretsSyncActions;
  services_.push_back(NewSecretsAPIObject(secrets_));
  services_.push_back(NewGrantsAPIObject(std::make_shared<GrantsAPI>(opts_.Home)));
  services_.push_back(NewApprovalsAPIObject(std::make_shared<ApprovalsAPI>(opts_.Home)));
  services_.push_back(NewAuditAPI(opts_.Home));
  services_.push_back(NewBackupsAPI());
  releaseAlerts_ = std::make_shared<ReleaseAlertsAPI>(opts_.Home);
  services_.push_back(NewReleaseAlertsAPIObject(releaseAlerts_));
}

void DesktopAPIs::StartReleaseAlerts(const ctx::Context& ctx, releasealerts::Notifier* notifier, Logger* log) {
  releaseAlerts_->Start(ctx, notifier, log);
}

Error DesktopAPIs::SetEmitter(ctx::Context ctx, EmitFunc emit) {
  for (const auto& hub : hubs_) {
    if (Error err = hub->SetEmitter(ctx, emit); !err.ok()) return err;
  }
  return {};
}

void DesktopAPIs::OnShutdown() {
  for (const auto& hub : hubs_) hub->CancelAll();
  if (releaseAlerts_) releaseAlerts_->Stop();
  // The passphrase never outlives the window.
  if (secrets_) secrets_->LockVault();
}

}  // namespace zv::api
