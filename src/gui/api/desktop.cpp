/*
 * Builds the window's API objects, wires them to each other and drives them through the window's
 * life. The constructor makes the shared objects first, since later ones take them as arguments,
 * and puts each bound object into services_. SetEmitter then moves the streaming objects to a new
 * context and emit function, and StartReconciler and StartReleaseAlerts begin the background work.
 * SetQuit gives one quit function to both the kit recovery object and the quit slot. OnShutdown
 * cancels what runs and locks the vault.
 */
#include "gui/api/desktop.h"

#include "adapters/framework/homes.h"
#include "gui/api/account.h"
#include "gui/api/activity.h"
#include "gui/api/agentmodels.h"
#include "gui/api/analytics.h"
#include "gui/api/announcements.h"
#include "gui/api/approvals.h"
#include "gui/api/assistant.h"
#include "gui/api/audit.h"
#include "gui/api/browsersapi.h"
#include "gui/api/contenteditor.h"
#include "gui/api/hookinventory.h"
#include "gui/api/feedback.h"
#include "gui/api/grants.h"
#include "gui/api/health.h"
#include "gui/api/kitrecovery.h"
#include "gui/api/kits.h"
#include "gui/api/kitsresolver.h"
#include "gui/api/kitupdate.h"
#include "gui/api/kitviews.h"
#include "gui/api/localkits.h"
#include "gui/api/migrate.h"
#include "gui/api/notifications.h"
#include "gui/api/personalkits.h"
#include "gui/api/plans.h"
#include "gui/api/readviews.h"
#include "gui/api/releasealerts.h"
#include "gui/api/secrets.h"
#include "gui/api/secretsync.h"
#include "gui/api/sessions.h"
#include "gui/api/settings.h"
#include "gui/api/surfaces.h"
#include "gui/api/updater.h"

namespace zv::api {

void QuitSlot::Set(std::function<void()> quit) {
  std::lock_guard lock(mu_);
  quit_ = std::move(quit);
}

// The function is copied under the lock and called after it is released, so a quit that takes long
// or comes back into the slot does not run with mu_ held. The answer is false when no function has
// been set.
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

// opts is moved into opts_ before the body runs, so the body must read opts_ and not the
// parameter.
DesktopAPIs::DesktopAPIs(ctx::Context ctx, EmitFunc emit, DesktopOptions opts)
    : opts_(std::move(opts)) {
  activity_ = std::make_shared<ActivityAPI>(ctx, opts_.Home, ResolveActivityClaudeHome(), emit);
  sessions_ = std::make_shared<SessionsAPI>(ctx, opts_.Home, DefaultSessionsClaudeHome(), emit);
  // SetEmitter and OnShutdown loop over these two hubs. The migration and the assistant are
  // handled by name there, as the assistant has to be cancelled last.
  hubs_.push_back(activity_->Hub());
  hubs_.push_back(sessions_->Hub());
  const std::string claude_home = ResolveActivityClaudeHome();
  analytics_ = std::make_shared<AnalyticsAPI>(opts_.Home, claude_home);
  // A change to the index also drops the sessions' cached summaries.
  if (analyticsindex::Service* service = analytics_->Service()) {
    // The hook holds its own shared pointer to the sessions object, so the summary cache still
    // exists whenever the index service calls it. This needs sessions_ to be built before this
    // point.
    service->OnCachePurge = [sessions = sessions_] { return sessions->PurgeSummaryCache(); };
  }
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
  // Set before KitsAPI receives the loader, so an invalidation caused through it already reaches
  // the resolver.
  loader->SetInstallStateInvalidatedHook([r = resolver_] { r->Invalidate(); });
  kits_ = std::make_shared<KitsAPI>(loader, opts_.Version, opts_.Home);

  // Script audit and effective config share these folders, which come from the resolver and not
  // straight from opts_.KitsDir, so they follow the same choice of source as the kit list.
  const KitFolders kits = ResolverKitFolders(resolver_);
  // In binding order; the objects later work adds take their places between.
  services_.push_back(NewHealthAPI(opts_.Version));
  services_.push_back(NewAnalyticsAPIObject(analytics_));
  services_.push_back(NewSurfacesAPI());
  services_.push_back(BindKitsAPI(kits_));
  services_.push_back(
      BindKitUpdateAPI(std::make_shared<KitUpdateAPI>(opts_.KitsDir, opts_.Version, opts_.Home)));
  services_.push_back(NewScriptAuditAPI(kits));
  services_.push_back(NewSessionRedactAPI(opts_.Home));
  services_.push_back(
      BindPersonalKitsAPI(std::make_shared<PersonalKitsAPI>(opts_.Home, opts_.KitsDir)));
  services_.push_back(NewEffectiveConfigAPI(kits));
  services_.push_back(BindContentEditorAPI(std::make_shared<ContentEditorAPI>(opts_.Home)));
  services_.push_back(NewFeedbackAPIObject(std::make_shared<FeedbackAPI>(opts_.Version, opts_.Home)));
  services_.push_back(NewAnnouncementsAPI(opts_.Version));
  services_.push_back(BindSettingsAPI(std::make_shared<SettingsAPI>(opts_.Home)));
  services_.push_back(BindAgentModelsAPI(std::make_shared<AgentModelsAPI>(opts_.Home)));
  services_.push_back(NewProjectsAPI(projects_));
  services_.push_back(NewHookDiagnosticsAPI(opts_.Home));
  services_.push_back(NewProjectConfigAPI(opts_.Home));
  // The registry link keeps its credential in the window's secrets store,
  // behind the window's one passphrase cache.
  secrets_ = std::make_shared<SecretsAPI>(opts_.Home);
  secrets_->SyncFactory = NewSecretsSyncActions;
  auto account = std::make_shared<AccountAPI>();
  // The linker holds the secrets object weakly, so the account object does not keep the store
  // alive. Locking the pointer holds the store for the length of one call; once it is gone, the
  // call gets an error.
  account->WithVendraLinker(NewVendraLinker(
      opts_.Home, SecretsStoreVault([secrets = std::weak_ptr<SecretsAPI>(secrets_)]()
                                        -> Result<std::unique_ptr<secrets::Store>> {
        std::shared_ptr<SecretsAPI> s = secrets.lock();
        if (!s) return Error::New("vendra link: the window's secrets store is closed");
        return s->OpenStore();
      })));
  services_.push_back(BindAccountAPI(account));
  services_.push_back(
      BindBrowsersAPI(std::make_shared<BrowsersAPI>(opts_.KitsDir, opts_.Home, &ctx)));
  services_.push_back(
      BindHookInventoryAPI(std::make_shared<HookInventoryAPI>(opts_.KitsDir, opts_.Home, &ctx)));
  services_.push_back(BindPlansAPI(std::make_shared<PlansAPI>(opts_.Home)));
  services_.push_back(NewStoresAPI(stores_));
  services_.push_back(NewJournalsAPI(opts_.Home));
  services_.push_back(NewSecretsAPIObject(secrets_));
  // Has to come after the secrets, analytics, activity and sessions objects, all of which it is
  // given.
  assistant_ = std::make_shared<AssistantAPI>(opts_.Home, secrets_, analytics_, activity_, sessions_,
                                              ctx, emit);
  // Locking the vault also forgets the revealed provider key.
  secrets_->AddLockListener([assistant = std::weak_ptr<AssistantAPI>(assistant_)] {
    if (auto a = assistant.lock()) a->ClearCachedKey();
  });
  services_.push_back(NewAssistantAPIObject(assistant_));
  services_.push_back(NewGrantsAPIObject(std::make_shared<GrantsAPI>(opts_.Home)));
  services_.push_back(NewApprovalsAPIObject(std::make_shared<ApprovalsAPI>(opts_.Home)));
  services_.push_back(NewAuditAPI(opts_.Home));
  services_.push_back(NewBackupsAPI());
  services_.push_back(NewNotificationsAPI(opts_.Home));
  releaseAlerts_ = std::make_shared<ReleaseAlertsAPI>(opts_.Home);
  services_.push_back(NewReleaseAlertsAPIObject(releaseAlerts_));
  services_.push_back(NewActivityAPIObject(activity_));
  services_.push_back(NewSessionsAPIObject(sessions_));
  migrate_ = std::make_shared<MigrateAPI>(ctx, opts_.Home, claude.ok() ? *claude : std::string(),
                                          opts_.KitsDir, emit, opts_.Version);
  // Tells the migration why its Claude home is empty, which the empty string alone cannot.
  if (!claude.ok()) migrate_->SetClaudeHomeError(claude.error());
  services_.push_back(BindMigrateAPI(migrate_));
  services_.push_back(NewUsageLimitsAPIObject(std::make_shared<UsageLimitsAPI>(
      ctx, opts_.Home, claude_home,
      std::make_shared<usagelimits::Advanced>(opts_.Home, opts_.Version))));
  services_.push_back(NewUsageAPI(ctx, opts_.Home, claude_home));
  auto updater = NewUpdaterAPI(opts_.Log, opts_.Home, opts_.Version);
  services_.push_back(BindUpdaterAPI(updater));
  KitRecoveryDeps recovery = DefaultKitRecoveryDeps(kits_, opts_.Home, updater);
  // The log has to be set before the dependencies are moved into the recovery object below.
  recovery.Log = opts_.Log;
  recovery_ = std::make_shared<KitRecoveryAPI>(opts_.Home, opts_.Version, std::move(recovery));
  services_.push_back(BindKitRecoveryAPI(recovery_));
}

void DesktopAPIs::StartReleaseAlerts(const ctx::Context& ctx, releasealerts::Notifier* notifier, Logger* log) {
  releaseAlerts_->Start(ctx, notifier, log);
}

// The stores and projects take the new context first, and that step reports no error. The
// migration, the activity and sessions hubs and the assistant's hub follow in that order, and the
// first error returns at once, leaving those after it on their former emitter.
Error DesktopAPIs::SetEmitter(ctx::Context ctx, EmitFunc emit) {
  stores_->SetContext(ctx);
  projects_->SetContext(ctx);
  if (Error err = migrate_->SetEmitter(ctx, emit); !err.ok()) return err;
  for (const auto& hub : hubs_) {
    if (Error err = hub->SetEmitter(ctx, emit); !err.ok()) return err;
  }
  if (Error err = assistant_->Hub()->SetEmitter(ctx, emit); !err.ok()) return err;
  return {};
}

void DesktopAPIs::SetQuit(std::function<void()> quit) {
  // Recovery gets a copy, so this has to precede the next line, which moves the function away.
  if (recovery_ != nullptr) recovery_->SetQuit(quit);
  quit_->Set(std::move(quit));
}

void DesktopAPIs::StartReconciler(const ctx::Context& ctx) {
  analytics_->StartReconciler(ctx);
}

// The order matters: indexing, the activity and sessions hubs, the migration and the release
// alerts are stopped first, then the vault is locked, and the assistant's streams are cancelled
// last.
void DesktopAPIs::OnShutdown() {
  analytics_->CancelAll();
  for (const auto& hub : hubs_) hub->CancelAll();
  if (migrate_) migrate_->CancelAll();
  if (releaseAlerts_) releaseAlerts_->Stop();
  // The passphrase never outlives the window.
  if (secrets_) secrets_->LockVault();
  // After the lock: a reply still streaming ends as cancelled.
  assistant_->Hub()->CancelAll();
}

}  // namespace zv::api
