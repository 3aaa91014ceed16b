// `zv versions`: the running executable, every installed kit destination and
// every installed skill beside the latest releases. It reads the install
// inventory of the project and the global home, asks the signed release
// check for the executable's latest release and the kit registry (with the
// signed-in session) for each installed kit's on its runtime and channel,
// merges what it learned into the registry cache (state/versions), and lets
// that cache stand in when the network or the registry is unavailable. It
// never changes an install.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "cli/cmdtree/command.h"
#include "cli/render/renderer.h"
#include "cli/term/theme.h"
#include "core/remote_registry/manifest.h"
#include "install/installtxn/inventory.h"
#include "state/binaryupdate/channel.h"
#include "state/versions/versions.h"

namespace zv::remote_registry {
struct Client;
}

namespace zv::versionscmd {

struct BinaryMeta {
  std::string Version, Commit, Date;
};

// The install inventory of a project folder (the command table fills it
// from the adapters' install paths).
using InventoryFn = std::function<installtxn::InventoryResult(const std::string& project)>;

std::unique_ptr<cmdtree::Command> NewCmd(const BinaryMeta& meta, InventoryFn inventory);

// ---- one run -------------------------------------------------------------

// One registry question of a kit on a runtime and channel.
struct LatestTuple {
  std::string kit, runtime, channel;
  std::string Key() const { return versions::KitKey(kit, runtime, channel); }
};

using ManifestLookup = std::function<Result<remote_registry::Manifest>(
    const ctx::Context&, const remote_registry::Client&, const LatestTuple&)>;

struct runOptions {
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
Result<RunResult> RunVersions(const ctx::Context& ctx, const runOptions& o);

struct LatestLookup {
  LatestMap Latest;
  OutcomeMap Outcomes;
  LookupOutcome Binary;
};
LatestLookup LookupLatest(const ctx::Context& ctx, const std::string& channel,
                          const std::vector<versions::KitInfo>& kits, const runOptions& o,
                          const versions::CacheRead& cache);
LookupOutcome LookupBinaryLatest(const ctx::Context& ctx, const std::string& channel,
                                 const runOptions& o);
std::vector<LatestTuple> UniqueKitTuples(const std::vector<versions::KitInfo>& kits);
void LookupKitLatest(const ctx::Context& ctx, const std::vector<LatestTuple>& tuples,
                     LatestMap& latest, OutcomeMap& outcomes, const runOptions& o);

// Formerly applyLookupState.
void ApplyLookupState(versions::Output& out, const OutcomeMap& outcomes,
                      const LookupOutcome& binary, const versions::CacheRead& cache);
std::string KitVersionState(const std::string& check_state, const versions::KitInfo& k);
std::string CompareVersionState(const std::string& installed, const std::string& available,
                                const std::string& check_state);
std::string CompatibilityFor(const std::string& executable, const std::string& required);
binaryupdate::ChannelChoice BinaryChannel(const runOptions& o);
// Formerly kitInfoFromRecord.
versions::KitInfo KitInfoFromRecord(const installtxn::InstallRecord& r);
std::string ResolveInstallRoot();

// ---- the view ------------------------------------------------------------

struct VersionRow {
  std::string Type, Name, Source, Installed, Available, Health, CheckState, VersionState,
      Compatibility, Channel, ChannelSource, Destination, Note, Status;
};

struct VersionsRenderer {
  term::Theme Theme;
  std::string Render(const std::vector<VersionRow>& rows, const std::string& footer) const;
  bool Narrow() const;
  std::vector<std::string> DetailLines(const VersionRow& r) const;
  std::string StatusText(const VersionRow& r) const;
};

class VersionsVM : public render::ViewModel {
 public:
  explicit VersionsVM(versions::Output out) : Out(std::move(out)) {}
  versions::Output Out;

  std::vector<VersionRow> Rows() const;
  std::string Footer() const;
  Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;
};

std::string StatusLabel(const VersionRow& r);
std::string BinaryChannelNote(const versions::BinaryInfo& b);

}  // namespace zv::versionscmd
