/*
 * Turns a prepared or applied run into one report and that report into JSON. NewVendraPlanData
 * copies the releases and target plans out of the VendraApply, makes alias-relative paths full,
 * works out whether anything changes and gathers the warnings. VendraPlanData::ToValue then writes
 * the fields under fixed names in a fixed order. Values stay raw in both steps.
 */
#include "kits/skilltransition/plan_report.h"

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/skilltransition/neutralize.h"

namespace zv::skilltransition {

namespace {

// Starts from an array, so an empty list gives [] and not null.
json::Value Strings(const std::vector<std::string>& list) {
  json::Array a;
  for (const std::string& s : list) a.emplace_back(s);
  return json::Value(std::move(a));
}

}  // namespace

json::Value VendraPlanData::ToValue() const {
  json::Object o;
  o.Append("operation", json::Value(Operation));
  o.Append("scope", json::Value(Scope));
  o.Append("dryRun", json::Value(DryRun));
  o.Append("applied", json::Value(Applied));
  o.Append("changed", json::Value(Changed));
  o.Append("planDigest", json::Value(PlanDigest));
  o.Append("lockPath", json::Value(LockPath));
  // The cast names one integer type, whichever one uint64_t stands for on the platform.
  o.Append("lockGeneration", json::Value(static_cast<unsigned long long>(LockGeneration)));
  json::Array pkgs;
  for (const VendraPlanPackage& p : Packages) {
    json::Object po;
    po.Append("identity", json::Value(p.Identity));
    po.Append("version", json::Value(p.Version));
    po.Append("releaseDigest", json::Value(p.ReleaseDigest));
    po.Append("trust", json::Value(p.Trust));
    po.Append("exposure", json::Value(p.Exposure));
    po.Append("alias", json::Value(p.Alias));
    po.Append("host", json::Value(p.Host));
    po.Append("keyId", json::Value(p.KeyID));
    po.Append("manifestDigest", json::Value(p.ManifestDigest));
    po.Append("declaredScripts", Strings(p.DeclaredScripts));
    po.Append("executable", json::Value(p.Executable));
    po.Append("fromStore", json::Value(p.FromStore));
    pkgs.emplace_back(std::move(po));
  }
  o.Append("packages", json::Value(std::move(pkgs)));
  json::Array targets;
  for (const VendraPlanTarget& t : Targets) {
    json::Object to;
    to.Append("runtime", json::Value(t.Runtime));
    to.Append("root", json::Value(t.Root));
    to.Append("rootIdentity", json::Value(t.RootIdentity));
    to.Append("alias", json::Value(t.Alias));
    to.Append("action", json::Value(t.Action));
    to.Append("projectionDigest", json::Value(t.ProjectionDigest));
    to.Append("writes", Strings(t.Writes));
    to.Append("removes", Strings(t.Removes));
    to.Append("preserved", Strings(t.Preserved));
    targets.emplace_back(std::move(to));
  }
  o.Append("targets", json::Value(std::move(targets)));
  o.Append("warnings", Strings(Warnings));
  // Left out when empty, unlike the lists above, which appear even with no entries.
  if (!Snapshot.empty()) o.Append("snapshot", json::Value(Snapshot));
  return json::Value(std::move(o));
}

VendraPlanData NewVendraPlanData(std::string_view operation, const VendraApply& apply, bool dryRun,
                                 bool applied) {
  VendraPlanData d;
  d.Operation = std::string(operation);
  d.Scope = apply.sc->scope;
  d.DryRun = dryRun;
  d.Applied = applied;
  // A dirty lock or an extra entry counts as a change even if each target plan is unchanged;
  // below, any other action counts too, including a release that only edits a receipt. In a dry
  // run this says what would change.
  d.Changed = apply.lockDirty || !apply.extra.empty();
  for (const planPtr& p : apply.plans)
    if (p->action != kActionUnchanged) d.Changed = true;
  d.PlanDigest = apply.PlanDigest(operation);
  d.LockPath = apply.sc->LockPath();
  d.LockGeneration = apply.sc->lock.Generation();
  std::vector<std::string> warnings;
  for (const ReleasePtr& r : apply.releases) {
    VendraPlanPackage p;
    p.Identity = r->identity;
    p.Version = r->version;
    p.ReleaseDigest = r->digest;
    p.Trust = r->trust;
    p.Exposure = r->exposure;
    p.Alias = r->alias;
    p.Host = r->source.Host;
    p.KeyID = r->source.KeyID;
    p.ManifestDigest = r->source.ManifestDigest;
    p.DeclaredScripts = r->declared;
    p.FromStore = r->fromStore;
    d.Packages.push_back(std::move(p));
    warnings.insert(warnings.end(), r->warnings.begin(), r->warnings.end());
  }
  for (const planPtr& p : apply.plans) {
    VendraPlanTarget t;
    t.Runtime = p->target->runtime;
    t.Root = p->target->root;
    t.RootIdentity = p->target->identity;
    t.Alias = p->alias;
    t.Action = p->action;
    t.ProjectionDigest = p->projectionDigest;
    // Plans hold paths below the alias directory, so x.md of alias notes in root /r becomes
    // /r/notes/x.md. Preserved paths are copied as they are, since PlanDrop stored them in full.
    for (const std::string& w : p->writes) t.Writes.push_back(AliasPath(t.Root, p->alias, w));
    for (const std::string& r : p->removes) t.Removes.push_back(AliasPath(t.Root, p->alias, r));
    t.Preserved = p->preserved;
    t.warnings = p->warnings;
    warnings.insert(warnings.end(), p->warnings.begin(), p->warnings.end());
    d.Targets.push_back(std::move(t));
  }
  warnings.insert(warnings.end(), apply.warnings.begin(), apply.warnings.end());
  // Warnings from releases, plans and the run can repeat, for instance the same one for two
  // targets; Compact sorts them and keeps one of each.
  d.Warnings = Compact(warnings);
  return d;
}

}  // namespace zv::skilltransition
