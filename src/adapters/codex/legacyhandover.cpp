#include "adapters/codex/legacyhandover.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "adapters/codex/outputs.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/userenv/userenv.h"
#include "state/backups/store.h"
#include "state/migrate/legacy.h"

namespace zv::codex {

namespace {

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

std::vector<std::string> CodexLegacyReplacementRoots(const std::string& skills_root,
                                                     const std::vector<std::string>& output_roots) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& root : output_roots) {
    auto rel = pathx::Rel(skills_root, root);
    if (!rel.ok() || *rel == "." || pathx::IsAbs(*rel)) continue;
    if (*rel == ".." || rel->starts_with("../")) continue;
    std::string r = *rel;
    std::replace(r.begin(), r.end(), '\\', '/');
    const std::string first = r.substr(0, r.find('/'));
    if (first.empty() || first == ".") continue;
    const std::string path = pathx::Clean(pathx::Join({skills_root, first}));
    if (seen.insert(path).second) out.push_back(path);
  }
  return out;
}

std::string LegacyCodexArchivalWarning(const legacytransition::PreparedLegacyTransition* t) {
  if (t == nullptr) return "";
  int n = 0;
  for (const auto& op : t->plan().Operations)
    if (op.Runtime == "codex" && (op.Op == "quarantine" || op.Op == "archive")) ++n;
  if (n == 0) return "";
  std::string text =
      fmt::format("legacy Codex: archived {} legacy Quillmere skill artifact(s) before refresh", n);
  const std::string archive(strutil::TrimSpace(t->plan().ArchiveRoot));
  if (!archive.empty()) text += " (" + archive + ")";
  return text;
}

std::string LegacyHandoverWarning(const legacytransition::PreparedLegacyTransition& t) {
  return LegacyCodexArchivalWarning(&t);
}

const Error& ErrLegacyCodexRefreshNeedsMigration() {
  static const Error e = Error::Sentinel(
      "legacy Quillmere Codex skills require migration before refreshing; re-run with --force to "
      "archive and migrate them now, or run `zv migrate --from qm` first");
  return e;
}

const Error& ErrLegacyCodexConflict() {
  static const Error e = Error::Sentinel(
      "legacy Quillmere Codex skills conflict with the Zolvane install and cannot be archived "
      "automatically");
  return e;
}

framework::LegacyPreflightServices DefaultLegacyPreflightServices() {
  framework::LegacyPreflightServices s;
  s.skills_root = [](bool global, const std::string& project) {
    return ResolveNativeSkillsRoot(global, project, false);
  };
  s.user_home = [] { return backups::UserHomeDir(); };
  s.product_home = [] { return userenv::Home(); };
  return s;
}

Result<std::shared_ptr<legacytransition::PreparedLegacyTransition>>
PrepareInstallLegacyCodexTransition(const ctx::Context& ctx,
                                    const std::vector<installtxn::InstallTargetRoute>& routes,
                                    const std::vector<std::string>& output_roots,
                                    const framework::InstallRequest& p,
                                    const framework::LegacyPreflightServices& svc) {
  using Out = std::shared_ptr<legacytransition::PreparedLegacyTransition>;
  if (!Has(p.targets, "codex")) return Out();
  const std::string intent = framework::InstallLifecycleIntent(p);
  if (intent == "build-only" || intent == "migration-owned") return Out();
  if (intent != "normal" && intent != "refresh")
    return Errorf("init: unsupported install lifecycle intent {}", strutil::Quote(intent));
  const std::string family = strutil::ToLower(strutil::TrimSpace(p.kitName));
  if (family != "torvik" && family != "velcana") return Out();
  const installtxn::InstallTargetRoute* route = nullptr;
  for (const auto& r : routes)
    if (r.Target == "codex" && route == nullptr) route = &r;
  if (route == nullptr)
    return Errorf("install routes: target {} was not resolved", strutil::Quote("codex"));

  auto skills = svc.skills_root(p.global, route->ProjectDir);
  if (!skills.ok()) return Errorf("init: resolve Codex native skills root: {}", skills.error());
  auto user_home = svc.user_home();
  if (!user_home.ok())
    return Errorf("init: resolve user home for legacy preflight: {}", user_home.error());
  auto home = svc.product_home();
  if (!home.ok()) return Errorf("init: resolve Zolvane home for legacy preflight: {}", home.error());

  migrate::LegacyDiscoverOptions opts;
  opts.HomeDir = *user_home;
  opts.ProjectDir = route->ProjectDir.empty() ? p.baseDir : route->ProjectDir;
  opts.ZolvaneHome = *home;
  opts.IncludeGlobal = p.global;
  opts.IncludeProject = !p.global;
  opts.CodexSkillsRoots = {{p.global ? "global" : "project", *skills}};
  auto discovery = migrate::DiscoverLegacyKits(ctx, opts);
  if (!discovery.ok()) return Errorf("init: legacy Codex preflight: {}", discovery.error());

  if (intent == "refresh") {
    bool movable = false;
    for (const auto& f : discovery->Findings) {
      if (f.Runtime != "codex") continue;
      for (const auto& a : f.Artifacts)
        if (a.Kind == "native-skill" && a.MutationAuthorization == "owner_policy") movable = true;
    }
    if (!movable) return Out();
    if (!p.capabilityOptions.LegacyLayouts.AllowMigration)
      return ErrLegacyCodexRefreshNeedsMigration();
  }

  legacytransition::PrepareRequest req;
  req.discovery = std::move(discovery).value();
  req.home = *home;
  req.kitFamily = family;
  req.replacementRoots = CodexLegacyReplacementRoots(*skills, output_roots);
  req.forced = p.userForce;
  auto prepared = legacytransition::PrepareLegacyDirectoryTransition(ctx, req);
  if (prepared.ok()) return prepared;
  const Error& err = prepared.error();
  if (errors::Is(err, legacytransition::ErrReplacementRootNotOwned())) {
    const std::string rerun =
        "zv kit init " + p.kitName + (p.global ? " --global --force" : " --force");
    return Errorf(
        "init: prepare legacy Codex transition: {}: {}\nTo replace that content with the "
        "Zolvane skill instead, run `{}`",
        ErrLegacyCodexConflict(), err, rerun);
  }
  if (errors::Is(err, legacytransition::ErrUnresolvedConflict())) {
    return Errorf(
        "init: prepare legacy Codex transition: {}: {}\nWhy: legacy Quillmere skills from "
        "another kit family conflict with this kit install; --force preserves unrelated skill "
        "families and does not delete them.\nNext: run `zv migrate --from qm --dry-run=false "
        "--yes` to migrate and archive legacy skills, then re-run this command",
        ErrLegacyCodexConflict(), err);
  }
  return Errorf("init: prepare legacy Codex transition: {}", err);
}

Result<std::shared_ptr<legacytransition::PreparedLegacyTransition>> LegacyHandover(
    const ctx::Context& ctx, const std::vector<installtxn::InstallTargetRoute>& routes,
    const std::vector<std::string>& output_roots, const framework::InstallRequest& p) {
  return PrepareInstallLegacyCodexTransition(ctx, routes, output_roots, p);
}

}  // namespace zv::codex
