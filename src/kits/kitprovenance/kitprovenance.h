// Where an install's kit tree comes from (the registry, neutral kit
// archives or a local kits directory) and the provenance record each
// destination's install manifest keeps of it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adapters/framework/manifest.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "kits/kitchannel/kitchannel.h"
#include "core/kitpackage/store.h"
#include "core/kitsource/kitsource.h"
#include "core/remote_registry/materialize.h"
#include "install/installtxn/routes.h"
#include "secrets/auth/session.h"

namespace zv::kitprovenance {

using Provenance = remote_registry::Provenance;

// The parts of an install request the source step reads.
struct SourceRequest {
  std::string kitName;
  std::string kitsDir;
  std::vector<std::string> neutralPackages;
  bool remote = false;
  std::vector<std::string> targets;
  bool global = false;
  std::string baseDir;
  std::string registryURL;
  std::string channel;                     // the resolved channel
  std::string version;                     // requested release; empty: the channel's latest
  std::string currentVersion;              // the running CLI's version
  const auth::Session* session = nullptr;  // none: the stored sign-in
  bool buildOnly = false;
};

// The registry calls, replaceable in tests.
struct RegistryCalls {
  std::function<Result<remote_registry::Materialized>(const ctx::Context&,
                                                      const remote_registry::MaterializeParams&)>
      materialize = remote_registry::Materialize;
  std::function<Result<remote_registry::Materialized>(
      const ctx::Context&, const remote_registry::MaterializeParams&, const auth::Session&)>
      materialize_with_session = remote_registry::MaterializeWithSession;
};

// The registry version the kit is installed at on the request's channel;
// empty when a version is requested or the run only builds (formerly
// `remoteInstalledVersion`).
std::string RemoteInstalledVersion(const SourceRequest& req,
                                   const kitchannel::InstalledKitLookup& lookup);

// The registry request of the install. Formerly `materializeParams`.
remote_registry::MaterializeParams MakeMaterializeParams(const SourceRequest& req,
                                                         const kitchannel::InstalledKitLookup& lookup);

// The kit fetched from the registry, in the request's session when it has one
// (formerly `materializeRemoteKit`).
Result<remote_registry::Materialized> MaterializeRemoteKit(
    const ctx::Context& ctx, const SourceRequest& req, const kitchannel::InstalledKitLookup& lookup,
    const RegistryCalls& calls = {});

struct NeutralTree {
  std::string root;  // the store's projection dir
  Provenance provenance;
  // Removes the store's run dir; safe to call more than once.
  std::function<Error()> release;
};

// The tree of the neutral archives: the bundle kit composes them all, any
// other kit takes exactly one. Failures: "init: --neutral-package: %w"
// (formerly `materializeNeutralKit`).
Result<NeutralTree> MaterializeNeutralKit(const ctx::Context& ctx, const SourceRequest& req,
                                          const kitpackage::NeutralStore& store);

struct KitSource {
  std::shared_ptr<const kitsource::Source> source;
  std::string dir;
};
// A local source over the given kits dir, else ZOLVANE_KITS_DIR, else
// "./kits"; the dir must be an existing directory (formerly `resolveKitSource`).
Result<KitSource> ResolveKitSource(const std::string& kits_dir);

// The provenance record of one route's install manifest (formerly
// `installProvenanceForRoute`).
framework::InstallProvenance InstallProvenanceForRoute(bool global,
                                                       const std::string& current_version,
                                                       const Provenance& source,
                                                       const installtxn::InstallTargetRoute& route);

}  // namespace zv::kitprovenance
