/*
 * Carries out a locked sync: VendraSyncRun validates the request, and RunVendraSync fills a
 * VendraDriver whose prepare callback does the planning. For each pin the callback picks runtimes,
 * rebuilds a release from the local store, and turns to SyncState when that copy is missing or not
 * intact; it then queues an install plan per runtime. The callbacks share one SyncState, which
 * keeps the opened provider and the resolved releases, so a repeated prepare reuses them. Failures
 * tied to a single pin are gathered and reported together, while other errors end prepare at once.
 */
#include "kits/skilltransition/locked_sync.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strutil/strutil.h"
#include "core/skillsource/errors.h"
#include "install/skillstore/mode.h"
#include "install/skilltree/identity.h"
#include "kits/skilltransition/registry_errors.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::skilltransition {
namespace {

// Formerly `member`.
std::string MemberString(const skillstate::Object& obj, std::string_view outer,
                         std::string_view inner) {
  // A missing outer member and one that is not an object both read as "", so a lock entry without
  // these details still yields a pin.
  const json::Value* v = obj.Get(outer);
  return v && v->is_object() ? v->GetString(inner) : "";
}

}  // namespace

std::vector<LockedVendra> LockedVendraPackages(const skillstate::Lock& lock) {
  std::vector<LockedVendra> out;
  for (const skillstate::Object& pkg : lock.Packages())
    for (const skillstate::Object& src : skillstate::Lock::Sources(pkg)) {
      // Filtering is per source, not per package: a package with two matching sources gives two
      // pins, and one with none gives no pin.
      if (src.Str("owner") != kOwnerUser || src.Str("provider") != skilltree::kProviderVendra)
        continue;
      out.push_back({pkg.Str("identity"), pkg.Str("treeDigest"),
                     MemberString(src, "release", "version"), MemberString(src, "release", "host"),
                     pkg, src});
    }
  return out;
}

// Combines the lock's identity, version and digest with the files and content of the stored tree.
// The release comes back even when Prepare fails, so callers must look at the error first.
std::pair<ReleasePtr, Error> ReleaseFromLock(const StoredTree& stored, const LockedVendra& lp) {
  auto r = std::make_shared<VendraRelease>();
  r->identity = lp.identity;
  r->version = lp.version;
  r->digest = lp.digest;
  r->trust = std::string(skilltree::kTrustLocalUnverified);
  r->alias = IdentitySlug(lp.identity);
  r->exposure = lp.pkg.Str("exposure");
  r->files = stored.files;
  r->content = stored.content;
  r->fromStore = true;
  r->source = {lp.host, lp.version, MemberString(lp.source, "verified", "keyId"),
               MemberString(lp.source, "verified", "manifestDigest")};
  Error err = r->Prepare();
  return {r, err};
}

Result<std::vector<std::string>> SyncRuntimes(VendraScope& sc, const std::string& identity,
                                              const std::vector<std::string>& requested) {
  if (!requested.empty()) return requested;
  std::vector<std::string> out;
  // Without an explicit request the receipts decide. A runtime counts as soon as one projection
  // has the user as owner under this identity; a target with no receipt is skipped.
  for (const std::string& rt : StoreRuntimes()) {
    ZV_ASSIGN_OR_RETURN(TargetPtr t, sc.ResolveTarget(rt));
    if (!t->receipt) continue;
    bool projects = false;
    for (const skillstate::Object& p : t->receipt->Projections())
      for (const skillstate::ReceiptOwner& o : skillstate::ProjectionOwners(p))
        projects = projects || (o.Owner == kOwnerUser && o.Identity == identity);
    if (projects) out.push_back(rt);
  }
  // A pin projected nowhere still needs a destination. This also keeps the result from ever being
  // empty, which matters because Intact answers true for an empty list.
  if (out.empty()) out.push_back(std::string(runtimeinfo::DefaultTarget()));
  return out;
}

Result<bool> Intact(VendraScope& sc, VendraRelease& rel, const std::vector<std::string>& runtimes) {
  for (const std::string& rt : runtimes) {
    ZV_ASSIGN_OR_RETURN(TargetPtr t, sc.ResolveTarget(rt));
    if (t->identity.empty() || !t->receipt) return false;
    // Planned against a copy so that the real plan's edits stay untouched.
    auto copy = std::make_shared<VendraTarget>(*t);
    // The copy brings along edits already planned on the target; the probe has to start with none.
    copy->edits.clear();
    auto plan = PlanInstall(sc, copy, rel);
    // A planning error counts as "not intact" instead of being returned. The caller then resolves
    // the pin and plans it for real, where such an error does end the sync.
    if (!plan.ok() || (*plan)->action != kActionUnchanged) return false;
  }
  return true;
}

Result<ReleasePtr> SyncState::FromProvider(const ctx::Context& ctx, const LockedVendra& lp,
                                           const skillsource::Reference& ref) {
  ZV_ASSIGN_OR_RETURN(skillsource::Resolution res, p->Resolve(ctx, ref));
  // Checked before Inspect, so no metadata is requested for a tree the lock does not pin.
  if (res.TreeDigest != lp.digest)
    return skillsource::Errorf(skillsource::kCodeDigestMismatch,
                               "{}@{} now resolves to {}, but the lock pins {}; sync never changes "
                               "a locked digest",
                               lp.identity, lp.version, res.TreeDigest, lp.digest);
  ZV_ASSIGN_OR_RETURN(skillsource::Metadata meta, p->Inspect(ctx, res));
  auto [rel, err] = ReleaseFromProvider(res, meta);
  if (err) return err;
  return rel;
}

Result<ReleasePtr> SyncState::ResolveLocked(const ctx::Context& ctx, const ReleasePtr& stored,
                                            const LockedVendra& lp) {
  // The NUL character keeps the two parts apart: "ab" with "c" and "a" with "bc" would otherwise
  // share the key "abc".
  const std::string key = lp.identity + '\0' + lp.digest;
  if (auto it = resolved.find(key); it != resolved.end()) return it->second;
  // The provider is opened when the first pin needs it and kept in p for later pins and later
  // prepare passes.
  if (!p) {
    ZV_ASSIGN_OR_RETURN(p, provider());
  }
  skillsource::Reference ref;
  ref.Identity = lp.identity;
  ref.Version = lp.version;
  ref.Digest = lp.digest;
  ref.Locked = true;
  ref.LockHost = lp.host;
  auto got = FromProvider(ctx, lp, ref);
  ReleasePtr use;
  if (got.ok()) {
    use = *got;
  } else if (skillsource::CodeOf(got.error()) == skillsource::kCodeOffline) {
    // Only an offline answer may fall back to the store copy; other errors are passed on below
    // even when a copy exists.
    if (!stored)
      return skillsource::Errorf(skillsource::kCodeOffline,
                                 "Vendra is unreachable and the local store has no verified copy "
                                 "of {}@{} ({}); nothing was changed",
                                 lp.identity, lp.version, lp.digest);
    std::vector<std::string> w = stored->warnings;
    w.push_back("offline_stale");
    // The warning is added to the shared stored release itself; SortedUnique keeps it from
    // appearing twice.
    stored->warnings = SortedUnique(std::move(w));
    use = stored;
  } else {
    return got.error();
  }
  // Reached only with a usable release, so failures are not remembered and a later call asks
  // again.
  resolved[key] = use;
  return use;
}

// Tells failures that concern one pin, which prepare collects, from the rest, which stop it at the
// first occurrence.
bool PinFailure(const Error& err) {
  const std::string code = skillsource::CodeOf(err);
  return code == skillsource::kCodeRevoked || code == skillsource::kCodeNotFound ||
         code == skillsource::kCodeDigestMismatch || code.starts_with("identity.") ||
         code.starts_with("tree.");
}

Error NamePin(const Error& err, const LockedVendra& lp) {
  const std::string code = skillsource::CodeOf(err);
  // Wrapping needs a code to carry over, so an error without one is returned as it is, without the
  // pin's name.
  if (code.empty()) return err;
  return skillsource::Wrap(code, err, "locked {}@{}: {}", lp.identity, lp.version, err.Message());
}

Error LockedPinsError(const std::vector<LockedPinError>& failures, size_t pins) {
  if (failures.empty()) return {};
  // The lead gives the combined error its code. It is the first failure other than not-found, or
  // the first of all when there is none: for not-found, revoked, digest mismatch the code is
  // revoked.
  const LockedPinError* lead = &failures.front();
  for (const LockedPinError& f : failures)
    if (skillsource::CodeOf(f.err) != skillsource::kCodeNotFound) {
      lead = &f;
      break;
    }
  std::vector<std::string> lines;
  for (const LockedPinError& f : failures)
    lines.push_back(fmt::format("  - {}@{}: {}", f.lp.identity, f.lp.version, f.err.Message()));
  return skillsource::Wrap(
      skillsource::CodeOf(lead->err), lead->err,
      "{} of {} locked Vendra packages could not be resolved, so sync changed nothing (a locked "
      "sync installs every pin or none):\n{}\nRestore access to each, or drop a pin you no longer "
      "need with `zv skills remove <identity> --scope <scope>`, then sync again",
      failures.size(), pins, strutil::Join(lines, "\n"));
}

Result<VendraPlanData> RunVendraSync(const ctx::Context& ctx, const std::string& home,
                                     const std::string& projectDir,
                                     std::function<Result<ProviderPtr>()> open, const WarnFn& warn,
                                     const std::string& scope,
                                     const std::vector<std::string>& runtimes, bool dryRun,
                                     const std::string& confirm) {
  // Shared ownership, because the prepare and open callbacks both hold the state after this
  // function has set them up.
  auto state = std::make_shared<SyncState>();
  state->provider = std::move(open);
  VendraDriver d;
  d.home = home;
  d.projectDir = projectDir;
  d.operation = "sync";
  d.scope = scope;
  d.runtimes = runtimes;
  d.dryRun = dryRun;
  d.confirm = confirm;
  d.prepare = [state, runtimes, home, ctx](VendraScope& sc, bool applying,
                                           VendraApply& a) -> Error {
    const std::vector<LockedVendra> pins = LockedVendraPackages(sc.lock);
    std::vector<LockedPinError> failures;
    for (const LockedVendra& lp : pins) {
      ZV_ASSIGN_OR_RETURN(std::vector<std::string> rts, SyncRuntimes(sc, lp.identity, runtimes));
      ZV_ASSIGN_OR_RETURN(std::optional<StoredTree> stored, ReleaseFromStore(home, lp.digest));
      ReleasePtr copy;
      if (stored) {
        auto [rel, err] = ReleaseFromLock(*stored, lp);
        if (err) return err;
        copy = rel;
      }
      ReleasePtr use;
      if (copy) {
        // Needs a store copy to compare with; if every runtime matches it, the pin is settled
        // without touching the provider.
        ZV_ASSIGN_OR_RETURN(bool whole, Intact(sc, *copy, rts));
        if (whole) use = copy;
      }
      if (!use) {
        auto got = state->ResolveLocked(ctx, copy, lp);
        if (!got.ok()) {
          if (!PinFailure(got.error())) return NamePin(got.error(), lp);
          failures.push_back({lp, got.error()});
          // Moves on to the next pin so that one run names all the broken ones; the error returned
          // after the loop keeps the partial plan from being applied.
          continue;
        }
        use = *got;
      }
      // The release may come from the resolved map and still hold the plans of an earlier prepare
      // pass.
      use->plans.clear();
      for (const std::string& rt : rts) {
        ZV_ASSIGN_OR_RETURN(TargetPtr t, sc.ResolveTarget(rt));
        // Comes before PlanInstall, and only when applying, since a preview must not create
        // directories.
        if (applying) ZV_TRY_STATUS(sc.EnsureRoot(*t));
        ZV_ASSIGN_OR_RETURN(planPtr plan, PlanInstall(sc, t, *use));
        a.plans.push_back(plan);
        use->plans.push_back(plan);
      }
      a.releases.push_back(use);
    }
    return LockedPinsError(failures, pins.size());
  };
  // Hands over whatever provider prepare opened, and a null pointer when no pin needed one; it
  // does not open the registry itself.
  d.open = [state]() -> Result<ProviderPtr> { return state->p; };
  d.warn = warn;
  return d.Run(ctx);
}

Result<VendraPlanData> VendraSyncRun(const ctx::Context& ctx, bool locked,
                                     const std::function<Result<ProviderPtr>()>& opener,
                                     const WarnFn& warn, const VendraMutateOptions& options) {
  ZV_TRY_STATUS(CheckVendraEnabled());
  if (!locked)
    return ValidationErrorf(
        "sync needs --locked: it installs exactly the digests the skill lock pins and never "
        "upgrades");
  // Built first because the store check below runs on this context. An unknown scope counts as not
  // global here until CheckScope rejects it.
  const ctx::Context sctx = skillstore::WithOperationScope(ctx, options.scope == kScopeGlobal, "");
  ZV_TRY_STATUS(RequireSkillStore(sctx));
  ZV_TRY_STATUS(CheckScope(options.scope));
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> runtimes, CheckRuntimes(options.runtimes));
  ZV_ASSIGN_OR_RETURN(VendraEnv env, NewVendraEnv());
  // Delays both the opening and the classifying of its error until a pin needs the registry, so a
  // sync with every pin intact never calls the opener.
  auto lazy = [opener]() -> Result<ProviderPtr> {
    auto p = opener();
    if (!p.ok()) return ClassifyVendraError(p.error());
    return p;
  };
  return RunVendraSync(sctx, env.home, env.projectDir, lazy, warn, options.scope, runtimes,
                       options.dryRun, options.confirmDigest);
}

}  // namespace zv::skilltransition
