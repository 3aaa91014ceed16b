#include "gui/api/desktop.h"

#include "gui/api/agentmodels.h"
#include "gui/api/health.h"
#include "gui/api/kitrecovery.h"
#include "gui/api/kits.h"
#include "gui/api/kitsresolver.h"
#include "gui/api/kitupdate.h"
#include "gui/api/localkits.h"
#include "gui/api/personalkits.h"
#include "gui/api/readviews.h"
#include "gui/api/surfaces.h"

namespace zv::api {

DesktopAPIs::DesktopAPIs(ctx::Context /*ctx*/, EmitFunc /*emit*/, DesktopOptions opts)
    : opts_(std::move(opts)) {
  // The kits plumbing: one resolver behind the loader's source, and every
  // install-state invalidation of the kit list makes it decide again.
  resolver_ = std::make_shared<KitsSourceResolver>(opts_.KitsDir);
  auto loader =
      std::make_shared<LocalKitLoader>(opts_.KitsDir, NewResolverBoundSource(resolver_));
  loader->SetInstallStateInvalidatedHook([r = resolver_] { r->Invalidate(); });
  kits_ = std::make_shared<KitsAPI>(loader, opts_.Version, opts_.Home);

  // In binding order; the objects later work adds take their places between.
  services_.push_back(NewHealthAPI(opts_.Version));
  services_.push_back(NewSurfacesAPI());
  services_.push_back(BindKitsAPI(kits_));
  services_.push_back(
      BindKitUpdateAPI(std::make_shared<KitUpdateAPI>(opts_.KitsDir, opts_.Version, opts_.Home)));
  services_.push_back(
      BindPersonalKitsAPI(std::make_shared<PersonalKitsAPI>(opts_.Home, opts_.KitsDir)));
  services_.push_back(BindAgentModelsAPI(std::make_shared<AgentModelsAPI>(opts_.Home)));
  services_.push_back(NewHookDiagnosticsAPI(opts_.Home));
  services_.push_back(NewBackupsAPI());
  KitRecoveryDeps recovery = DefaultKitRecoveryDeps(kits_, opts_.Home, opts_.Version);
  recovery.Log = opts_.Log;
  recovery_ = std::make_shared<KitRecoveryAPI>(opts_.Home, opts_.Version, std::move(recovery));
  services_.push_back(BindKitRecoveryAPI(recovery_));
}

Error DesktopAPIs::SetEmitter(ctx::Context ctx, EmitFunc emit) {
  for (const auto& hub : hubs_) {
    if (Error err = hub->SetEmitter(ctx, emit); !err.ok()) return err;
  }
  return {};
}

void DesktopAPIs::SetQuit(std::function<void()> quit) {
  if (recovery_ != nullptr) recovery_->SetQuit(std::move(quit));
}

void DesktopAPIs::OnShutdown() {
  for (const auto& hub : hubs_) hub->CancelAll();
}

}  // namespace zv::api
