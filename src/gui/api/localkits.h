// The kit loader of the desktop kits page and the dashboard: the kits a
// kits source offers merged with the kits installed at user level and their
// release channels, a kit's skills with a preview of each SKILL.md, the
// skill workflow graph, and installs from the local kits directory.
//
// The catalog is loaded once per loader (a failed first load stays failed:
// the page shows one error instead of flickering); installs are detected
// again only after an invalidation, which every successful activation makes
// and which also reaches the shared kits source resolver through the hook.
// Channels are read on every list, since a preference change must show at
// once. Activations always install from a local kits directory, even when
// listing reads the verified cache.
//
// ResolveLocalKitsDir is the one search for the kits directory, shared by
// the window, the resolver, the content browsers and the dashboard.
// LookAtKitListInputs lets a server keep a built list for as long as what
// it was built from has not changed.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "kits/kitengine/service.h"
#include "core/kitsource/kitsource.h"
#include "core/skillgraph/skillgraph.h"
#include "install/installtxn/inventory.h"

namespace zv::api {

// One kit of the kits page.
struct KitDTO {
  std::string ID, Name, Version, Description;
  std::string Tier;  // the page reads it; kit.yaml carries none, so it stays empty
  int64_t SkillCount = 0;
  bool Installed = false;
  std::string InstalledVersion;
  bool UpdateAvailable = false;
  std::string Channel;
  bool operator==(const KitDTO&) const = default;
};

struct SkillDTO {
  std::string ID, Name, Kit, Summary, Path, Content;
  std::vector<std::string> Tags;
  bool operator==(const SkillDTO&) const = default;
};

json::Value KitToJSON(const KitDTO& k);
json::Value SkillToJSON(const SkillDTO& s);

// What the kits object needs of a loader.
class Loader {
 public:
  virtual ~Loader() = default;
  virtual Error ActivateKit(const ctx::Context& ctx, const std::string& kit) = 0;
  virtual Result<std::vector<KitDTO>> ListKits(const ctx::Context& ctx) = 0;
  virtual Result<std::vector<SkillDTO>> ListSkills(const ctx::Context& ctx,
                                                   const std::string& kit) = 0;
};

// Optional abilities of a loader, tested with dynamic_cast before use.
class TargetKitActivator {
 public:
  virtual ~TargetKitActivator() = default;
  virtual Result<kitengine::InstallOutcome> ActivateKitForTarget(
      const ctx::Context& ctx, const std::string& kit, const std::string& target,
      const std::string& project_dir, bool global, bool force, bool plugin_mode,
      bool transition_approved, const kitengine::SkillSelectionOptions& selection) = 0;
};
class SkillGraphLoader {
 public:
  virtual ~SkillGraphLoader() = default;
  virtual Result<skillgraph::Graph> ListSkillGraph(const ctx::Context& ctx,
                                                   const skillgraph::Options& opts) = 0;
};
class KitInstallStateInvalidator {
 public:
  virtual ~KitInstallStateInvalidator() = default;
  virtual void InvalidateListKitsInstallState() = 0;
};

// The kits directory: explicit, else ZOLVANE_KITS_DIR, else the first
// <dir>/kits holding core/kit.yaml upward from the working directory, the
// source tree the build recorded, or the running executable; else "./kits".
std::string ResolveLocalKitsDir(const std::string& explicit_dir);
// The first <dir>/kits with core/kit.yaml from start upward, or "".
std::string FindKitsDirFrom(const std::string& start);

// A look at every file a default loader's ListKits reads, costing one
// listing per folder and one stat per file: each entry of the kits folder
// and its kit.yaml, each user-level install folder the inventory scans and,
// in each of its kit folders, the folder, its receipt folder and receipt
// and the plugin manifest where the folder takes plugins, and config.yaml
// (the channel preference). Key holds their identities (device, inode,
// type, size, mtime and ctime; a missing file is a mark of its own), so an
// edit that keeps size and mtime still changes it through the ctime the
// system sets. Settled is false while any of them changed less than two
// seconds before now: a second write inside one timestamp tick would keep
// every field, so such a look must not vouch for a kept answer. nullopt
// when the kits folder is missing (the list then comes from a resolver's
// source, which this does not watch).
struct KitListLook {
  std::string Key;
  bool Settled = false;
};
std::optional<KitListLook> LookAtKitListInputs(const std::string& kits_dir,
                                               std::chrono::system_clock::time_point now);

// What the loader reads outside its kits source; unset members use the
// user-level install inventory, the user's kit.channel and the real install
// service.
struct LoaderDeps {
  std::function<std::vector<installtxn::GlobalKitInstall>()> Installs;
  std::function<std::string()> PreferredChannel;
  kitengine::ServiceDeps Service;
};

// A kit of the folder whose manifest did not load: left out of the list,
// named here so the page can say why.
struct UnreadableKit {
  std::string ID;
  std::string Error;
};

class LocalKitLoader final : public Loader,
                             public TargetKitActivator,
                             public SkillGraphLoader,
                             public KitInstallStateInvalidator {
 public:
  // override may be null: the local kits directory is read then.
  LocalKitLoader(std::string kits_dir, std::shared_ptr<const kitsource::Source> override,
                 LoaderDeps deps = {});

  Error ActivateKit(const ctx::Context& ctx, const std::string& kit) override;
  Result<std::vector<KitDTO>> ListKits(const ctx::Context& ctx) override;
  Result<std::vector<SkillDTO>> ListSkills(const ctx::Context& ctx,
                                           const std::string& kit) override;
  Result<kitengine::InstallOutcome> ActivateKitForTarget(
      const ctx::Context& ctx, const std::string& kit, const std::string& target,
      const std::string& project_dir, bool global, bool force, bool plugin_mode,
      bool transition_approved, const kitengine::SkillSelectionOptions& selection) override;
  Result<skillgraph::Graph> ListSkillGraph(const ctx::Context& ctx,
                                           const skillgraph::Options& opts) override;
  void InvalidateListKitsInstallState() override;
  // The kits the last ListKits left out because they did not load.
  std::vector<UnreadableKit> UnreadableKits();
  // Called after every invalidation, outside the loader's lock.
  void SetInstallStateInvalidatedHook(std::function<void()> fn);

 private:
  struct DetectedInstall {
    bool Installed = false;
    std::string Version;
    std::vector<std::string> Locations;
  };
  Result<std::shared_ptr<const kitsource::Source>> ResolveSource() const;
  Result<std::pair<std::shared_ptr<const kitsource::Source>, std::string>> LegacySource() const;
  Result<std::vector<KitDTO>> LoadAllKits(const ctx::Context& ctx,
                                          std::vector<UnreadableKit>* unreadable) const;

  const std::string kitsDir_;
  const std::shared_ptr<const kitsource::Source> override_;
  const LoaderDeps deps_;

  std::mutex mu_;
  bool done_ = false;
  bool installStateDirty_ = false;
  std::vector<KitDTO> catalog_;
  std::vector<UnreadableKit> unreadable_;
  std::vector<KitDTO> cache_;
  std::map<std::string, DetectedInstall> installs_;
  Error err_;
  std::function<void()> onInvalidated_;
};

}  // namespace zv::api
