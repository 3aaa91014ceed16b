/*
 * Carries an install or a remove from planning to activation. VendraDriver holds the shared
 * sequence: recover the store, load the scope, prepare, load content, activate. Each operation
 * supplies a prepare callback that fills a VendraApply with plans and edits the scope. A dry run
 * stops after prepare and takes no lock; a real run holds the lifecycle lock throughout. The
 * install functions validate and resolve the reference before the driver starts, while remove
 * works from the lock and the receipts without a provider.
 */
#include "kits/skilltransition/driver.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strutil/strutil.h"
#include "core/skillsource/errors.h"
#include "core/vendrasource/client.h"
#include "install/skillstore/mode.h"
#include "install/skilltree/identity.h"
#include "kits/skilltransition/neutralize.h"
#include "kits/skilltransition/registry_errors.h"
#include "kits/skilltransition/registry_ref.h"
#include "platform/lockhome/lockhome.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::skilltransition {
namespace {

// Runs on every way out unless disarmed.
class CleanupGuard {
 public:
  explicit CleanupGuard(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~CleanupGuard() {
    if (fn_) fn_();
  }
  // Called once activation has succeeded, when the created roots are in use and must stay.
  void Disarm() { fn_ = nullptr; }
  // A copy would run the same cleanup a second time.
  CleanupGuard(const CleanupGuard&) = delete;
  CleanupGuard& operator=(const CleanupGuard&) = delete;

 private:
  std::function<void()> fn_;
};

// Removes, deepest first, the still-empty directories ensureRoot created.
void RemoveCreatedRoots(const VendraScope& sc) {
  // The list is walked as it stands, so it has to be ordered with children before parents. Errors
  // are ignored, and a directory that cannot be removed stays.
  for (const TargetPtr& t : sc.targets)
    for (const std::string& d : t->createdDirs) (void)RemoveEmptyDir(t->createdAnchor, d);
}

bool NothingToDo(const VendraApply& a) {
  if (a.lockDirty || !a.extra.empty()) return false;
  // An empty plan list also gives true, so a remove that finds neither a projection nor a lock
  // owner ends as nothing to do.
  return std::all_of(a.plans.begin(), a.plans.end(),
                     [](const planPtr& p) { return p->action == kActionUnchanged; });
}

bool WritesFiles(const VendraApply& a, const VendraRelease* r) {
  // Plans are matched to their release by address. A release whose plans only remove or keep files
  // needs no content, so apply() does not load it.
  return std::any_of(a.plans.begin(), a.plans.end(),
                     [&](const planPtr& p) { return p->release == r && !p->writes.empty(); });
}

}  // namespace

Error VendraDriver::CheckConfirmed(const VendraApply& a) const {
  std::string now = a.PlanDigest(operation);
  if (now == confirm) return {};
  return NewLifecycleError(
      "confirm.plan_changed",
      fmt::format("the {} plan is now {}, not the confirmed {}: the lock, the release or a target "
                  "changed since it was planned; no skill, root, receipt or lock was written. Plan "
                  "again and confirm the new plan",
                  operation, now, confirm));
}

Result<VendraPlanData> VendraDriver::Run(const ctx::Context& ctx) {
  // Planning with applying false creates no root, and store recovery is skipped too. Without the
  // lock the shown plan can be outdated by the time of the real run, which the confirm digest
  // detects.
  if (dryRun) {
    auto sc = LoadVendraScope(home, projectDir, scope);
    if (!sc.ok()) return ClassifyLifecycleError(sc.error());
    VendraApply a;
    a.sc = &*sc;
    if (Error e = prepare(*sc, false, a)) return ClassifyLifecycleError(e);
    return NewVendraPlanData(operation, a, true, false);
  }
  ctx::Context locked = ctx;
  std::function<void()> release;
  // A caller that already holds the lock says so through ctx. It is then not taken again, and
  // release stays empty so that the caller's lock is not given up here.
  if (!lockhome::KitLifecycleLockHeld(ctx)) {
    auto held = AcquireVendraLock(ctx, home);
    if (!held.ok()) return ClassifyLifecycleError(held.error());
    locked = held->ctx;
    release = held->release;
  }
  auto result = apply(locked);
  // Comes before the result is examined, so success and failure both give the lock back.
  if (release) release();
  if (!result.ok()) return ClassifyLifecycleError(result.error());
  return result;
}

Result<VendraPlanData> VendraDriver::apply(const ctx::Context& ctx) {
  // Recovery must come before the scope is loaded, since settling an interrupted transaction can
  // change the files the scope is read from.
  ZV_ASSIGN_OR_RETURN(skillstore::Store store, RecoverVendraStore(ctx, home, projectDir));
  ZV_ASSIGN_OR_RETURN(VendraScope sc, LoadVendraScope(home, projectDir, scope));
  // This first pass finds a mismatch before any root directory is created. prepare edits the
  // scope's targets and lock, so the scope is loaded again; otherwise the real pass would start
  // from edits already made.
  if (!confirm.empty()) {
    VendraApply check;
    check.sc = &sc;
    ZV_TRY_STATUS(prepare(sc, false, check));
    ZV_TRY_STATUS(CheckConfirmed(check));
    ZV_ASSIGN_OR_RETURN(sc, LoadVendraScope(home, projectDir, scope));
  }
  VendraApply a;
  a.sc = &sc;
  // Declared after store, sc and a, so it is destroyed before them and its references still hold.
  // It also covers the nothing-to-do return, which removes roots created for no purpose.
  CleanupGuard cleanup([&] {
    a.Discard(&store);
    RemoveCreatedRoots(sc);
  });
  ZV_TRY_STATUS(prepare(sc, true, a));
  // Checks the plan that will be applied. Binding() reports roots created by this run as absent,
  // so creating them does not by itself change the digest.
  if (!confirm.empty()) ZV_TRY_STATUS(CheckConfirmed(a));
  if (NothingToDo(a)) return NewVendraPlanData(operation, a, false, false);

  ProviderPtr provider;
  bool opened = false;
  for (const ReleasePtr& r : a.releases) {
    if (!WritesFiles(a, r.get())) continue;
    // The provider is opened at most once, and only for a writing release without content. If open
    // is unset it stays null, and LoadContent() can then use just the store.
    if (!r->content && open && !opened) {
      ZV_ASSIGN_OR_RETURN(provider, open());
      opened = true;
    }
    ZV_TRY_STATUS(LoadContent(ctx, store, provider.get(), *r));
  }
  // The hook runs before changes() builds its list, so changes it adds to a.extra join the same
  // activation.
  if (stage) ZV_TRY_STATUS(stage(ctx, store, a));
  ZV_TRY_STATUS(a.activate(ctx, store));
  cleanup.Disarm();
  if (warn)
    for (const std::string& dir : a.pruneFailed)
      warn(fmt::format(
          "could not remove the emptied directory {}; it is left in place and a later install "
          "reuses it",
          dir));
  return NewVendraPlanData(operation, a, false, true);
}

// ---- install -----------------------------------------------------------------

Error RefuseCachedOrYanked(const std::string& identity, const std::string& version,
                           const std::vector<std::string>& warnings) {
  auto has = [&](std::string_view w) {
    return std::find(warnings.begin(), warnings.end(), w) != warnings.end();
  };
  // Tested first, so a release that is both yanked and stale is reported as revoked.
  if (has("yanked"))
    return skillsource::Errorf(skillsource::kCodeRevoked,
                               "{}@{} is yanked; a new install never selects a yanked release",
                               identity, version);
  if (has("offline_stale"))
    return skillsource::Errorf(skillsource::kCodeOffline,
                               "Vendra is unreachable; a first install of {}@{} never uses cached "
                               "data",
                               identity, version);
  return {};
}

Result<ReleasePtr> ResolveForInstall(const ctx::Context& ctx, skillsource::Provider& provider,
                                     const skillsource::Reference& ref) {
  ZV_ASSIGN_OR_RETURN(skillsource::Resolution res, provider.Resolve(ctx, ref));
  // Resolve and Inspect report their own warnings, so both sets are tested. The first test spares
  // the metadata request for a refused version.
  ZV_TRY_STATUS(RefuseCachedOrYanked(res.Identity, res.Version, res.Warnings));
  ZV_ASSIGN_OR_RETURN(skillsource::Metadata meta, provider.Inspect(ctx, res));
  ZV_TRY_STATUS(RefuseCachedOrYanked(res.Identity, res.Version, meta.Warnings));
  // An empty tree digest is refused even when the reference pins none, because the release is
  // stored and verified by it. A pinned digest must match exactly.
  if (res.TreeDigest.empty() || (!ref.Digest.empty() && ref.Digest != res.TreeDigest))
    return skillsource::Errorf(skillsource::kCodeDigestMismatch,
                               "{}@{} resolved to {}, not the requested {}", res.Identity,
                               res.Version, strutil::Quote(res.TreeDigest), ref.Digest);
  auto [rel, err] = ReleaseFromProvider(res, meta);
  if (err) return err;
  return rel;
}

Result<VendraPlanData> RunVendraInstall(const ctx::Context& ctx, const std::string& home,
                                        const std::string& projectDir, const ProviderPtr& provider,
                                        const WarnFn& warn, const VendraInstallRequest& req) {
  const std::vector<std::string> runtimes =
      req.runtimes.empty() ? std::vector<std::string>{std::string(runtimeinfo::DefaultTarget())}
                           : req.runtimes;
  auto resolved = ResolveForInstall(ctx, *provider, req.ref);
  if (!resolved.ok()) return ClassifyLifecycleError(resolved.error());
  ReleasePtr rel = *resolved;
  // Placed before d.Run() takes the lifecycle lock, so the download can start without it. A dry
  // run writes nothing and skips it.
  if (!req.dryRun)
    if (auto* client = dynamic_cast<vendrasource::Client*>(provider.get()))
      (void)client->Prefetch(ctx, rel->res);  // a lasting failure shows when content loads

  VendraDriver d;
  d.home = home;
  d.projectDir = projectDir;
  d.operation = "install";
  d.scope = req.scope;
  d.runtimes = req.runtimes;
  d.dryRun = req.dryRun;
  d.confirm = req.confirm;
  d.prepare = [rel, runtimes](VendraScope& sc, bool applying, VendraApply& a) -> Error {
    // With a confirm digest this callback runs twice on the same shared rel, so the plans of the
    // first pass must be cleared or each target would be listed twice.
    rel->plans.clear();
    a.releases = {rel};
    for (const std::string& rt : runtimes) {
      ZV_ASSIGN_OR_RETURN(TargetPtr t, sc.ResolveTarget(rt));
      // The root has to exist before PlanInstall() so that the plan is made against the real
      // directory; a pass that only plans leaves the disk alone.
      if (applying) ZV_TRY_STATUS(sc.EnsureRoot(*t));
      ZV_ASSIGN_OR_RETURN(planPtr plan, PlanInstall(sc, t, *rel));
      a.plans.push_back(plan);
      rel->plans.push_back(plan);
    }
    a.lockDirty = RecordInstall(sc, *rel);
    return {};
  };
  d.open = [provider]() -> Result<ProviderPtr> { return provider; };
  d.warn = warn;
  ZV_ASSIGN_OR_RETURN(VendraPlanData data, d.Run(ctx));
  // Merged after the run because StageRelease() can add fetch warnings to the shared rel while
  // content is loaded.
  std::vector<std::string> w = data.Warnings;
  w.insert(w.end(), rel->warnings.begin(), rel->warnings.end());
  data.Warnings = Compact(w);
  return data;
}

Error CheckInstallRef(const skillsource::Reference& ref) {
  ZV_TRY_STATUS(skilltree::CheckPublisher(ref.Identity, skilltree::kProviderVendra));
  return skilltree::CheckDirectoryAlias(ref.Identity, IdentitySlug(ref.Identity));
}

Result<VendraPlanData> VendraInstallRun(const ctx::Context& ctx, const std::string& ref,
                                        const std::function<Result<ProviderPtr>()>& opener,
                                        const WarnFn& warn, const VendraMutateOptions& options) {
  // The checks on scope, runtimes and reference come before opener(), so bad input is reported
  // without opening a provider.
  ZV_TRY_STATUS(CheckVendraEnabled());
  const ctx::Context sctx = skillstore::WithOperationScope(ctx, options.scope == kScopeGlobal, "");
  ZV_TRY_STATUS(RequireSkillStore(sctx));
  ZV_TRY_STATUS(CheckScope(options.scope));
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> runtimes, CheckRuntimes(options.runtimes));
  auto parsed = ParseVendraRef(ref);
  if (!parsed.ok()) return ValidationError(parsed.error());
  if (Error e = CheckInstallRef(*parsed)) return ValidationError(e);
  ZV_ASSIGN_OR_RETURN(VendraEnv env, NewVendraEnv());
  auto provider = opener();
  if (!provider.ok()) return ClassifyVendraError(provider.error());
  VendraInstallRequest req{*parsed, options.scope, runtimes, options.dryRun, options.confirmDigest};
  return RunVendraInstall(sctx, env.home, env.projectDir, *provider, warn, req);
}

// ---- remove ------------------------------------------------------------------

bool UserStillProjects(const VendraScope& sc, std::string_view identity) {
  // Judges the receipts as they will be after this run: an edit overrides the entry with its alias
  // key, and a null edit means the projection goes away. If a user owns the skill in two targets
  // and only one has a null edit, the result is still true.
  for (const TargetPtr& t : sc.targets) {
    if (!t->receipt) continue;
    for (const skillstate::Object& p : t->receipt->Projections()) {
      const skillstate::Object* rec = &p;
      auto it = t->edits.find(skillstate::AliasKey(p.Str("alias")));
      if (it != t->edits.end()) {
        if (!it->second) continue;
        rec = &*it->second;
      }
      for (const skillstate::ReceiptOwner& o : skillstate::ProjectionOwners(*rec))
        if (o.Owner == kOwnerUser && o.Identity == identity) return true;
    }
  }
  return false;
}

Result<std::string> ParseVendraIdentity(const std::string& arg) {
  ZV_ASSIGN_OR_RETURN(skillsource::Reference ref, ParseVendraRef(arg));
  if (!ref.Version.empty() || !ref.Digest.empty())
    return Errorf("remove takes @publisher/slug without a version or digest, got {}",
                  strutil::Quote(arg));
  ZV_TRY_STATUS(skilltree::CheckPublisher(ref.Identity, skilltree::kProviderVendra));
  return ref.Identity;
}

Result<VendraPlanData> RunVendraRemove(const ctx::Context& ctx, const std::string& home,
                                       const std::string& projectDir, const std::string& identity,
                                       const WarnFn& warn, const std::string& scope,
                                       const std::vector<std::string>& runtimes, bool dryRun,
                                       const std::string& confirm) {
  // An empty list means every runtime of StoreRuntimes(), unlike an install, which falls back to
  // one default target.
  const std::vector<std::string> requested = runtimes.empty() ? StoreRuntimes() : runtimes;
  VendraDriver d;
  d.home = home;
  d.projectDir = projectDir;
  d.operation = "remove";
  d.scope = scope;
  d.runtimes = runtimes;
  d.dryRun = dryRun;
  d.confirm = confirm;
  d.prepare = [identity, requested](VendraScope& sc, bool, VendraApply& a) -> Error {
    std::string digest;
    // Read before RemoveOwner() can drop the entry. Without a user-owned entry the digest stays
    // empty and the plan is bound to the identity alone.
    if (auto hit = sc.lock.OwnerEntry(identity, kOwnerUser))
      digest = hit->package->Str("treeDigest");
    a.removing = skillstate::PlanPackage{identity, digest};
    for (const std::string& rt : StoreRuntimes()) {
      // Resolved before the filter, so runtimes that were not requested are resolved too and
      // UserStillProjects() can take their receipts into account.
      ZV_ASSIGN_OR_RETURN(TargetPtr t, sc.ResolveTarget(rt));
      if (std::find(requested.begin(), requested.end(), rt) == requested.end()) continue;
      if (t->identity.empty()) continue;
      ZV_ASSIGN_OR_RETURN(planPtr plan, PlanRemove(sc, t, identity));
      if (plan) a.plans.push_back(plan);
    }
    // Must follow the loop, since it depends on the edits made by PlanRemove(). Removing a skill
    // from one of two runtimes keeps the user as owner in the lock; removing it from the last one
    // drops the owner.
    if (!UserStillProjects(sc, identity)) a.lockDirty = sc.lock.RemoveOwner(identity, kOwnerUser);
    return {};
  };
  d.warn = warn;
  return d.Run(ctx);
}

}  // namespace zv::skilltransition
