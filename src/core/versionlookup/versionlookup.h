// The versions `zv versions` reports: it reads the install inventory of the
// project and the global home, asks the signed release check for the
// executable's latest release and the kit registry (with the signed-in
// session) for each installed kit's on its runtime and channel, merges what
// it learned into the registry cache (state/versions), and lets that cache
// stand in when the network or the registry is unavailable. It never changes
// an install.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/remote_registry/manifest.h"
#include "install/installtxn/inventory.h"
#include "state/binaryupdate/channel.h"
#include "state/versions/versions.h"

namespace zv::remote_registry {
struct Client;
}

namespace zv::versionlookup {

// The install inventory of a project folder (the command table fills it
// from the adapters' install paths).
using InventoryFn = std::function<installtxn::InventoryResult(const std::string& project)>;

// One registry question of a kit on a runtime and channel.
struct LatestTuple {
  std::string Kit, Runtime, Channel;
  std::string Key() const { return versions::KitKey(Kit, Runtime, Channel); }
};

using ManifestLookup = std::function<Result<remote_registry::Manifest>(
    const ctx::Context&, const remote_registry::Client&, const LatestTuple&)>;

struct RunOptions {
  std::string Version, Commit, Date;
  std::string ProjectDir;   // "" : the working folder
  std::string InstallRoot;  // folder of kit folders with skills
  bool LocalOnly = false;
  bool RemoteOnly = false;
  std::chrono::nanoseconds CacheTTL{std::chrono::hours(1)};
  std::string CacheDir;     // "" : $ZOLVANE_HOME/cache/registry or the default
  std::string RegistryURL;  // "" : the release root and the registry's defaults
  // The install inventory; empty: no kit installs.
  InventoryFn Inventory;
  // The registry question; empty: Client::ResolveRuntimeManifest.
  ManifestLookup Lookup;
};

struct LookupOutcome {
  std::string Version, RequiredCLI, CheckState, Reason;
  bool Fresh = false;
};
using OutcomeMap = std::map<std::string, LookupOutcome>;
using LatestMap = std::map<std::string, std::string>;

struct RunResult {
  versions::Output Out;
  std::vector<std::string> Warnings;
};

// Errors carry their exit code (1: local enumeration failed).
// Formerly runVersions.
Result<RunResult> RunVersions(const ctx::Context& ctx, const RunOptions& o);

struct LatestLookup {
  LatestMap Latest;
  OutcomeMap Outcomes;
  LookupOutcome Binary;
};
LatestLookup LookupLatest(const ctx::Context& ctx, const std::string& channel,
                          const std::vector<versions::KitInfo>& kits, const RunOptions& o,
                          const versions::CacheRead& cache);
LookupOutcome LookupBinaryLatest(const ctx::Context& ctx, const std::string& channel,
                                 const RunOptions& o);
std::vector<LatestTuple> UniqueKitTuples(const std::vector<versions::KitInfo>& kits);
void LookupKitLatest(const ctx::Context& ctx, const std::vector<LatestTuple>& tuples,
                     LatestMap& latest, OutcomeMap& outcomes, const RunOptions& o);

// Formerly applyLookupState.
void ApplyLookupState(versions::Output& out, const OutcomeMap& outcomes,
                      const LookupOutcome& binary, const versions::CacheRead& cache);
std::string KitVersionState(const std::string& check_state, const versions::KitInfo& k);
std::string CompareVersionState(const std::string& installed, const std::string& available,
                                const std::string& check_state);
std::string CompatibilityFor(const std::string& executable, const std::string& required);
binaryupdate::ChannelChoice BinaryChannel(const RunOptions& o);
// Formerly kitInfoFromRecord.
versions::KitInfo KitInfoFromRecord(const installtxn::InstallRecord& r);
std::string ResolveInstallRoot();

}  // namespace zv::versionlookup
