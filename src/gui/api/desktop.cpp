#include "gui/api/desktop.h"

#include "adapters/framework/homes.h"
#include "gui/api/agentmodels.h"
#include "gui/api/approvals.h"
#include "gui/api/audit.h"
#include "gui/api/grants.h"
#include "gui/api/health.h"
#include "gui/api/kitrecovery.h"
#include "gui/api/kits.h"
#include "gui/api/kitsresolver.h"
#include "gui/api/kitupdate.h"
#include "gui/api/kitviews.h"
#include "gui/api/localkits.h"
#include "gui/api/migrate.h"
#include "gui/api/personalkits.h"
#include "gui/api/plans.h"
#include "gui/api/readviews.h"
#include "gui/api/releasealerts.h"
#include "gui/api/secrets.h"
#include "gui/api/secretsync.h"
#include "gui/api/settings.h"
#include "gui/api/surfaces.h"

namespace zv::api {

void QuitSlot::Set(std::function<void()> quit) {
  std::lock_guard lock(mu_);
  quit_ = std::move(quit);
}

bool QuitSlot::Quit() const {
  std::function<void()> quit;
  {
    std::lock_guard lock(mu_);
    quit = quit_;
  }
  if (!quit) return false;
  quit();
  return true;
}

DesktopAPIs::DesktopAPIs(ctx::Context ctx, EmitFunc emit, DesktopOptions opts)
    : opts_(std::move(opts)) {
  analytics_ = NewAnalyticsUpkeep(opts_.Home);
  stores_ = std::make_shared<Stores>(opts_.Home, ctx, opts_.Revealer);
  projects_ = std::make_shared<Projects>(opts_.Home, ctx, opts_.FolderPicker);
  // The agents' session stores, with Claude Code's where it is set up.
  Result<std::string> claude = framework::ResolveClaudeHome("");
  projects_->SetActivityRoots(
      projects::DefaultActivityRoots(claude.ok() ? *claude : std::string()));
  // The kits plumbing: one resolver behind the loader's source, and every
  // install-state invalidation of the kit list makes it decide again.
  resolver_ = std::make_shared<KitsSourceResolver>(opts_.KitsDir);
  auto loader =
      std::make_shared<LocalKitLoader>(opts_.KitsDir, NewResolverBoundSource(resolver_));
  loader->SetInstallStateInvalidatedHook([r = resolver_] { r->Invalidate(); });
  kits_ = std::make_shared<KitsAPI>(loader, opts_.Version, opts_.Home);

  const KitFolders kits = ResolverKitFolders(resolver_);
  // In binding order; the objects later work adds take their places between.
  services_.push_back(NewHealthAPI(opts_.Version));
  services_.push_back(NewSurfacesAPI());
  services_.push_back(BindKitsAPI(kits_));
  services_.push_back(
      BindKitUpdateAPI(std::make_shared<KitUpdateAPI>(opts_.KitsDir, opts_.Version, opts_.Home)));
  services_.push_back(NewScriptAuditAPI(kits));
  services_.push_back(
      BindPersonalKitsAPI(std::make_shared<PersonalKitsAPI>(opts_.Home, opts_.KitsDir)));
  services_.push_back(NewEffectiveConfigAPI(kits));
  services_.push_back(BindSettingsAPI(std::make_shared<SettingsAPI>(opts_.Home)));
  services_.push_back(BindAgentModelsAPI(std::make_shared<AgentModelsAPI>(opts_.Home)));
  services_.push_back(NewProjectsAPI(projects_));
  services_.push_back(NewHookDiagnosticsAPI(opts_.Home));
  services_.push_back(NewProjectConfigAPI(opts_.Home));
  services_.push_back(BindPlansAPI(std::make_shared<PlansAPI>(opts_.Home)));
  services_.push_back(NewStoresAPI(stores_));
  services_.push_back(NewJournalsAPI(opts_.Home));
  secrets_ = std::make_shared<SecretsAPI>(opts_.Home);
  secrets_->SyncFactory = NewSecretsSyncActions;
  services_.push_back(NewSecretsAPIObject(secrets_));
  services_.push_back(NewGrantsAPIObject(std::make_shared<GrantsAPI>(opts_.Home)));
  services_.push_back(NewApprovalsAPIObject(std::make_shared<ApprovalsAPI>(opts_.Home)));
  services_.push_back(NewAuditAPI(opts_.Home));
  services_.push_back(NewBackupsAPI());
  releaseAlerts_ = std::make_shared<ReleaseAlertsAPI>(opts_.Home);
  services_.push_back(NewReleaseAlertsAPIObject(releaseAlerts_));
  migrate_ = std::make_shared<MigrateAPI>(ctx, opts_.Home, claude.ok() ? *claude : std::string(),
                                          opts_.KitsDir, emit, opts_.Version);
  if (!claude.ok()) migrate_->SetClaudeHomeError(claude.error());
  services_.push_back(BindMigrateAPI(migrate_));
  KitRecoveryDeps recovery = DefaultKitRecoveryDeps(kits_, opts_.Home, opts_.Version);
  recovery.Log = opts_.Log;
  recovery_ = std::make_shared<KitRecoveryAPI>(opts_.Home, opts_.Version, std::move(recovery));
  services_.push_back(BindKitRecoveryAPI(recovery_));
}

void DesktopAPIs::StartReleaseAlerts(const ctx::Context& ctx, releasealerts::Notifier* notifier, Logger* log) {
  releaseAlerts_->Start(ctx, notifier, log);
}

Error DesktopAPIs::SetEmitter(ctx::Context ctx, EmitFunc emit) {
  stores_->SetContext(ctx);
  projects_->SetContext(ctx);
  if (Error err = migrate_->SetEmitter(ctx, emit); !err.ok()) return err;
  for (const auto& hub : hubs_) {
    if (Error err = hub->SetEmitter(ctx, emit); !err.ok()) return err;
  }
  return {};
}

void DesktopAPIs::SetQuit(std::function<void()> quit) {
  if (recovery_ != nullptr) recovery_->SetQuit(quit);
  quit_->Set(std::move(quit));
}

void DesktopAPIs::StartReconciler(const ctx::Context& ctx) {
  if (analytics_) analytics_->Start(ctx);
}

void DesktopAPIs::OnShutdown() {
  if (analytics_) (void)analytics_->Stop();
  for (const auto& hub : hubs_) hub->CancelAll();
  if (migrate_) migrate_->CancelAll();
  if (releaseAlerts_) releaseAlerts_->Stop();
  // The passphrase never outlives the window.
  if (secrets_) secrets_->LockVault();
}

}  // namespace zv::api
