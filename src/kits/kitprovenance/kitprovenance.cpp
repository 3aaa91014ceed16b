#include "kits/kitprovenance/kitprovenance.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/strutil/strutil.h"
#include "core/remote_registry/registry.h"
#include "platform/env/env.h"

namespace zv::kitprovenance {

std::string RemoteInstalledVersion(const SourceRequest& req,
                                   const kitchannel::InstalledKitLookup& lookup) {
  // An explicitly requested release may be older than the installed one.
  if (!strutil::TrimSpace(req.version).empty() || req.buildOnly) return "";
  return kitchannel::InstalledKitRegistryVersion(req.kitName, req.targets, req.global, req.baseDir,
                                                 req.channel, lookup);
}

remote_registry::MaterializeParams MakeMaterializeParams(const SourceRequest& req,
                                                         const kitchannel::InstalledKitLookup& lookup) {
  remote_registry::MaterializeParams p;
  p.KitName = req.kitName;
  p.Targets = req.targets;
  p.RegistryURL = req.registryURL;
  p.Channel = req.channel;
  p.Version = req.version;
  p.CurrentVersion = req.currentVersion;
  p.InstalledVersion = RemoteInstalledVersion(req, lookup);
  return p;
}

Result<remote_registry::Materialized> MaterializeRemoteKit(
    const ctx::Context& ctx, const SourceRequest& req, const kitchannel::InstalledKitLookup& lookup,
    const RegistryCalls& calls) {
  auto params = MakeMaterializeParams(req, lookup);
  if (req.session) return calls.materialize_with_session(ctx, params, *req.session);
  return calls.materialize(ctx, params);
}

Result<NeutralTree> MaterializeNeutralKit(const ctx::Context& ctx, const SourceRequest& req,
                                          const kitpackage::NeutralStore& store) {
  auto wrap = [](const Error& e) { return Errorf("init: --neutral-package: {}", e); };
  auto runtime = remote_registry::RemoteRuntimeFromTargets(req.targets);
  if (!runtime.ok()) return wrap(runtime.error());
  kitpackage::NeutralStore s = store;
  if (s.Base.empty()) {
    auto base = remote_registry::CacheBaseDir();
    if (!base.ok()) return wrap(base.error());
    s.Base = *base;
  }
  Result<kitpackage::NeutralInstall> inst = Error::New("init: no neutral package");
  if (req.kitName == "bundle") {
    inst = s.MaterializeBundle(ctx, req.neutralPackages, *runtime);
  } else if (req.neutralPackages.size() == 1) {
    inst = s.Materialize(ctx, req.neutralPackages[0], req.kitName, *runtime);
  } else {
    inst = Error::New(
        fmt::format("kit {} installs from exactly one archive; only the {} kit composes several",
                    req.kitName, "bundle"));
  }
  if (!inst.ok()) return wrap(inst.error());
  NeutralTree out;
  out.root = inst->Root;
  out.provenance.Origin = "local";
  out.provenance.ArtifactSHA256 = inst->ArtifactSHA256;
  out.provenance.Runtime = *runtime;
  out.provenance.PackageFormat = "neutral-v1";
  out.provenance.AdapterSchemaVersion = "zolvane-adapter.v1";
  auto held = std::make_shared<kitpackage::NeutralInstall>(std::move(*inst));
  out.release = [held]() { return held->Release(); };
  return out;
}

Result<KitSource> ResolveKitSource(const std::string& kits_dir) {
  std::string dir = kits_dir;
  if (dir.empty()) {
    dir = env::Get("ZOLVANE_KITS_DIR");
  }
  if (dir.empty()) dir = "./kits";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return Error::New(fmt::format("kit source {}: does not exist", strutil::Quote(dir)));
  if (!S_ISDIR(st.st_mode))
    return Error::New(fmt::format("kit source {}: not a directory", strutil::Quote(dir)));
  auto src = kitsource::NewLocalFS(dir);
  if (!src.ok()) return src.error();
  return KitSource{*src, dir};
}

framework::InstallProvenance InstallProvenanceForRoute(
    bool global, const std::string& current_version, const Provenance& source,
    const installtxn::InstallTargetRoute& route) {
  framework::InstallProvenance p;
  p.Origin = source.Origin.empty() ? "local" : source.Origin;
  if (source.Origin == "remote") {
    p.RegistryVersion = source.RegistryVersion;
    p.Channel = source.Channel;
    p.RequiredCLIVersion = source.RequiredCLIVersion;
    p.SourceCommit = source.SourceCommit;
    p.ArtifactSHA256 = source.ArtifactSHA256;
  }
  std::string cli(strutil::TrimSpace(current_version));
  p.EmittedByCLI = cli.empty() ? "unknown" : cli;
  p.Runtime = route.Target;
  p.Scope = route.ProjectDir.empty() && global ? "global" : "project";
  p.DeliveryMode = runtimeinfo::IsPluginDestination(route.Destination) ? "plugin" : "native";
  if (!source.PackageFormat.empty()) {
    p.PackageFormat = source.PackageFormat;
    p.AdapterSchemaVersion = source.AdapterSchemaVersion;
    p.ArtifactSHA256 = source.ArtifactSHA256;
  }
  return p;
}

}  // namespace zv::kitprovenance
