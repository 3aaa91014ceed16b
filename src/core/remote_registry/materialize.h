// Materialising a kit release from the registry into the verified cache,
// for the kit install side.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/remote_registry/client.h"
#include "core/remote_registry/manifest.h"
#include "secrets/auth/session.h"

namespace zv::remote_registry {

struct MaterializeParams {
  std::string KitName;
  std::vector<std::string> Targets;
  std::string RegistryURL;       // empty: ZOLVANE_REGISTRY_URL, else the default
  std::string Channel;           // empty: "stable"
  std::string Version;           // empty: the channel's current release
  std::string CurrentVersion;    // the running program's version
  std::string InstalledVersion;  // the version installed now, if any
  bool SkipCurrent = false;
};

struct Provenance {
  std::string Origin;  // "remote"
  std::string RegistryVersion;
  std::string Channel;
  std::string RequiredCLIVersion;
  std::string SourceCommit;
  std::string ArtifactSHA256;
  std::string Runtime;
  std::string PackageFormat;
  std::string AdapterSchemaVersion;
};

struct Materialized {
  std::string Root;  // a kits directory holding <kit>/
  Provenance provenance;
  std::vector<std::string> Notices;
};

// With the stored command-line sign-in.
Result<Materialized> Materialize(const ctx::Context& ctx, const MaterializeParams& p);
// With a given session.
Result<Materialized> MaterializeWithSession(const ctx::Context& ctx, const MaterializeParams& p,
                                            const auth::Session& session);

// The requiredCliVersion of the release Materialize would resolve; with no
// session given, the stored sign-in.
Result<std::string> RequiredCLIVersion(const ctx::Context& ctx, const auth::Session* session,
                                       const MaterializeParams& p);

// Resolves the pinned version; with none pinned, a resolved release older
// than the installed one becomes an InstalledVersionNewerError.
Result<Manifest> ResolveKeepingInstalled(
    std::string_view kit, std::string_view pinned, std::string_view installed,
    const std::function<Result<Manifest>(std::string_view version)>& resolve);

// No version pinned, and candidate is a valid version below the installed one.
bool OlderThanInstalled(std::string_view pinned, std::string_view installed,
                        std::string_view candidate);

// Whether a failure may be answered from the verified cache: network
// failures and 5xx answers, never a refused manifest or artifact.
bool AllowsOfflineCacheFallback(const Error& err);

}  // namespace zv::remote_registry
